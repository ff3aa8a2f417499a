"""The connection layer: requests in pieces, bodies, extra input, half-closing clients,
clients that go away, and a listener out of descriptors."""

import os
import resource
import select
import socket
import threading
import time
import unittest

from tpws_harness import Server, ServerTestCase, read_all, split_response, wait_until
from test_cgi import install, parse_dump


def unread_by_server(server, client):
    """Bytes the client sent that the server has not read yet: what the client still holds
    to send, and what waits in the receive queue of the server's end of the connection."""
    import fcntl
    import struct
    import termios
    unsent = struct.unpack("i", fcntl.ioctl(client, termios.TIOCOUTQ, b"\0" * 4))[0]
    client_port = client.getsockname()[1]
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local, remote = fields[1], fields[2]
                if (int(local.rsplit(":", 1)[1], 16) == server.port
                        and int(remote.rsplit(":", 1)[1], 16) == client_port):
                    return unsent + int(fields[4].split(":")[1], 16)
    raise AssertionError("no server end for client port %d" % client_port)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Connections(ServerTestCase):
    def prepare(self, server):
        server.write("page.html", "<p>page</p>")
        server.write("big.bin", os.urandom(3 * 1024 * 1024))
        server.write("huge.bin", os.urandom(8 * 1024 * 1024))
        install(server, "dump.exe", "cgi_dump")

    def test_request_in_pieces_is_answered_once_complete(self):
        with self.server.connect() as s:
            for piece in (b"GE", b"T /page.h", b"tml HTTP/1.0\r", b"\nAccept: */*\r\n", b"\r"):
                s.sendall(piece)
                time.sleep(0.05)
            s.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                s.recv(1)  # not complete yet: the last LF is missing
            s.settimeout(5)
            s.sendall(b"\n")
            status, _, body = split_response(read_all(s))
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(body, b"<p>page</p>")

    def test_body_is_gathered_across_receives_before_dispatch(self):
        with self.server.connect() as s:
            s.sendall(b"POST /page.html HTTP/1.0\r\nContent-Length: 6\r\n\r\nab")
            s.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                s.recv(1)
            s.settimeout(5)
            s.sendall(b"cd")
            time.sleep(0.05)
            s.sendall(b"ef")
            status, _, _ = split_response(read_all(s))
        # Not a program: refused, but only once the whole body was there.
        self.assertEqual(status, "HTTP/1.0 400 Bad Request")

    def test_extra_bytes_after_the_request_are_ignored_without_a_reset(self):
        # Input left unread would make a plain close a reset, which destroys whatever the
        # client has not read yet: the more, the smaller its receive buffer.
        extra = b"GET /other HTTP/1.0\r\n\r\n" + b"x" * 200000
        cases = (("3 MiB, usual receive buffer", "big.bin", None),
                 ("8 MiB, small receive buffer", "huge.bin", 4096))
        for name, target, receive_buffer in cases:
            with self.subTest(name), socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                if receive_buffer:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
                s.settimeout(20)
                s.connect(("127.0.0.1", self.server.port))
                s.sendall(b"GET /%s HTTP/1.0\r\n\r\n" % target.encode() + extra)
                data = read_all(s)
                status, headers, body = split_response(data)
                self.assertEqual(status, "HTTP/1.0 200 OK")
                with open(os.path.join(self.server.root, target), "rb") as f:
                    self.assertEqual(body, f.read())
                self.assertEqual(data.count(b"HTTP/1.0 "), 1 + body.count(b"HTTP/1.0 "))

    def test_half_closing_client_gets_the_whole_answer(self):
        data = self.server.raw(b"GET /big.bin HTTP/1.0\r\n\r\n", half_close=True)
        status, headers, body = split_response(data)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertIn("Content-length: %d" % (3 * 1024 * 1024), headers)
        with open(os.path.join(self.server.root, "big.bin"), "rb") as f:
            self.assertEqual(body, f.read())

    def test_clients_that_go_away_leave_nothing_behind(self):
        self.server.get("/page.html")
        baseline = self.server.settled_fds()
        for payload in (b"", b"GET /pa", b"GET /big.bin HTTP/1.0\r\n\r\n",
                        b"POST /x HTTP/1.0\r\nContent-Length: 100\r\n\r\nabc"):
            for _ in range(5):
                s = self.server.connect()
                if payload:
                    s.sendall(payload)
                if payload.startswith(b"GET /big"):
                    s.recv(100)
                s.close()
        # Connections are accepted in order: once a later client is answered, every one of
        # them has been seen, and all must be gone again.
        self.assertEqual(self.server.get("/page.html")[0], 200)
        self.assertEqual(self.server.settled_fds(), baseline)

    def test_bodies_announced_and_not_sent_hold_no_room(self):
        # Eight bodies of 64 MiB would fill the 512 MiB that all requests may hold at once if
        # announcing counted. Only what arrives counts: another POST is served meanwhile.
        head = b"POST /page.html HTTP/1.0\r\nContent-Length: 67108864\r\n\r\n"
        holders = []
        try:
            for _ in range(8):
                s = self.server.connect(timeout=10)
                s.sendall(head)
                holders.append(s)
            for s in holders:
                wait_until(lambda: unread_by_server(self.server, s) == 0,
                           what="the server to read the announcement")
            status, _, body = split_response(
                self.server.raw(b"POST /dump.exe HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello"))
            self.assertEqual(status, "HTTP/1.0 200 OK")
            self.assertEqual(parse_dump(body)["stdin"], ["hello"])
            # The eight are not refused either: they wait for their bodies.
            self.assertEqual(select.select(holders, [], [], 0.3)[0], [])
        finally:
            for s in holders:
                s.close()

    def test_ipv6_and_ipv4_clients_are_both_served(self):
        for family in (socket.AF_INET, socket.AF_INET6):
            with self.subTest(family=family), self.server.connect(family=family) as s:
                s.sendall(b"GET /page.html HTTP/1.0\r\n\r\n")
                self.assertEqual(split_response(read_all(s))[0], "HTTP/1.0 200 OK")


class SpentBodyBudget(ServerTestCase):
    server_args = ("--body-budget", str(1024 * 1024))

    def prepare(self, server):
        install(server, "dump.exe", "cgi_dump")

    def test_a_body_that_finds_the_budget_spent_waits_until_room_is_given_back(self):
        post = b"POST /dump.exe HTTP/1.0\r\nContent-Length: %d\r\n\r\n"
        first = self.server.connect(timeout=10)
        second = self.server.connect(timeout=30)
        try:
            # 700 KiB of the first body are held, the rest never comes.
            first.sendall(post % (900 * 1024) + b"p" * (700 * 1024))
            wait_until(lambda: unread_by_server(self.server, first) == 0,
                       what="the server to take the first body's bytes")
            # The second gets the 324 KiB left of 1 MiB; then the server stops reading it.
            sender = threading.Thread(
                target=second.sendall, args=(post % (600 * 1024) + b"q" * (600 * 1024),))
            sender.start()
            samples = []

            def stopped():
                # The same bytes left unread a moment apart: the server has stopped reading.
                samples.append(unread_by_server(self.server, second))
                time.sleep(0.2)
                return len(samples) > 1 and samples[-1] == samples[-2] > 0

            wait_until(stopped, what="the server to stop reading the second body")
            self.assertEqual(select.select([second], [], [], 0)[0], [])
            # The first client goes away: its share comes back and the second body is read on.
            first.close()
            status, _, body = split_response(read_all(second))
            sender.join()
            self.assertEqual(status, "HTTP/1.0 200 OK")
            self.assertEqual(parse_dump(body)["stdin"], ["q" * (600 * 1024)])
        finally:
            first.close()
            second.close()


class OutOfDescriptors(unittest.TestCase):
    def test_listener_does_not_spin_when_accept_fails(self):
        server = Server()
        self.addCleanup(server.cleanup)
        server.write("page.html", "ok")
        server.start()
        pid = server.proc.pid
        # Every loop serves before the limit comes down, so that what runs out of descriptors
        # is only the accepting (a sanitizer's own checks need a descriptor or two too).
        warm = [threading.Thread(target=server.get, args=("/page.html",)) for _ in range(32)]
        for t in warm:
            t.start()
        for t in warm:
            t.join()
        open_now = len(os.listdir("/proc/%d/fd" % pid))
        limit = open_now + 8
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
        clients = []
        try:
            for _ in range(16):
                c = server.connect()
                # Part of a request: the connection is accepted at once and stays open.
                c.sendall(b"GET /page.html HTTP/1.0\r\n")
                clients.append(c)
            wait_until(lambda: len(os.listdir("/proc/%d/fd" % pid)) >= limit, 5, "the limit reached")
            time.sleep(0.3)
            before = cpu_seconds(pid)
            time.sleep(1.0)
            self.assertLess(cpu_seconds(pid) - before, 0.3, "the listener spins")
        finally:
            for c in clients:
                c.close()
        # The listener takes connections again once descriptors come back (while the clients
        # it could not take yet are accepted and found gone, a page may still find none).
        wait_until(lambda: server.get("/page.html")[0] == 200, 10, "the page served again")
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()

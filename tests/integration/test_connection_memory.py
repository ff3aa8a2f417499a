"""What a connection that waits costs the server, and the bound on open connections
(--max-connections), with one loop and with eight: clients that announce a body and stall, and
clients that never read their download, each hold at most 8 KiB of the server's own memory
(what the kernel holds for their sockets aside), and past the bound no loop accepts until a
connection closes."""

import functools
import os
import resource
import socket
import time
import unittest

from tpws_harness import BINARY, Server, fd_targets, read_all, split_response, wait_until

LOOPS = (1, 8)
PER_CONNECTION = 8 * 1024
WARM_UP = 200


@functools.lru_cache(maxsize=None)
def sanitized():
    """Whether the server was built with a sanitizer, whose runtime changes time and memory."""
    with open(BINARY, "rb") as f:
        image = f.read()
    return b"__asan_init" in image or b"__tsan_init" in image


def resident(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def client_sockets(pid):
    """The server's sockets but its listener."""
    return sum(t.startswith("socket:") for t in fd_targets(pid)) - 1


def raise_descriptor_limit(test, wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        test.skipTest("the descriptor limit %d is below %d" % (hard, wanted))
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    test.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))


class ConnectionMemory(unittest.TestCase):
    def measure(self, loops, count, warm_up, parts, small_window=False):
        """The server's resident growth per connection over `count` clients that sent the
        parts, each once the server has read the one before, and then do nothing; measured
        past `warm_up` clients of the same kind."""
        raise_descriptor_limit(self, count + warm_up + 1000)
        # The bound of open connections is tested on its own below.
        server = Server(args=["--threads", str(loops), "--max-connections", "0"])
        self.addCleanup(server.cleanup)
        server.write("big.bin", b"b" * (8 << 20))
        server.start()
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])

        def open_clients(n):
            batch = []
            for _ in range(n):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                if small_window:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.settimeout(10)
                s.connect(("127.0.0.1", server.port))
                s.sendall(parts[0])
                batch.append(s)
            clients.extend(batch)
            wait_until(lambda: client_sockets(server.proc.pid) >= len(clients), timeout=60,
                       what="%d connections to be accepted" % len(clients))
            time.sleep(0.5)  # the last ones have read what they were sent
            for part in parts[1:]:
                for s in batch:
                    s.sendall(part)
                time.sleep(0.5)

        open_clients(warm_up)
        before = resident(server.proc.pid)
        open_clients(count)
        after = resident(server.proc.pid)
        self.assertEqual(client_sockets(server.proc.pid), warm_up + count)
        for c in clients:
            c.close()
        clients.clear()
        self.assertEqual(server.stop(), 0, server.stderr())
        return (after - before) / count

    def test_stalled_bodies_and_downloads_cost_at_most_8_kib_each(self):
        # A stalled body: the headers announce 1 MB, then 2 bytes come, then nothing. A stalled
        # download: a file far larger than the socket holds, and a client that reads nothing.
        # The downloads are few: what each one's socket holds in the kernel (megabytes, at its
        # grown send buffer) would put the whole machine's TCP memory under pressure long
        # before ten thousand.
        cases = (
            ("stalled bodies", 8000, WARM_UP,
             (b"POST /x HTTP/1.0\r\nContent-Length: 1000000\r\n\r\n", b"ab"), False),
            ("stalled downloads", 150, 50, (b"GET /big.bin HTTP/1.0\r\n\r\n",), True),
        )
        for loops in LOOPS:
            for name, count, warm_up, parts, small_window in cases:
                with self.subTest(loops=loops, case=name):
                    each = self.measure(loops, count, warm_up, parts, small_window)
                    print("%s, %d loops: %.0f bytes resident per connection" % (name, loops, each))
                    if not sanitized():
                        self.assertLessEqual(each, PER_CONNECTION)

    def start_limited(self, loops, limit):
        """A server on `loops` loops with --max-connections `limit`, serving one small page."""
        server = Server(args=["--threads", str(loops), "--max-connections", str(limit)])
        self.addCleanup(server.cleanup)
        server.write("index.html", "<p>here</p>")
        server.start()
        return server

    def test_max_connections_holds_over_every_loop(self):
        limit, extra = 50, 30
        for loops in LOOPS:
            with self.subTest(loops=loops):
                server = self.start_limited(loops, limit)
                pid = server.proc.pid
                # A request line without its end: each client is accepted and then waits.
                clients = []
                for _ in range(limit + extra):
                    s = server.connect(timeout=20)
                    s.sendall(b"GET /index.html HTTP/1.0\r\n")
                    clients.append(s)
                wait_until(lambda: client_sockets(pid) >= limit, what="the first to be accepted")
                most = 0
                for _ in range(25):
                    most = max(most, client_sockets(pid))
                    time.sleep(0.02)
                self.assertEqual(most, limit)
                # Ten go away: ten of those waiting in the queue are accepted in their place.
                for s in clients[:10]:
                    s.close()
                wait_until(lambda: client_sockets(pid) == limit and
                           len(fd_targets(pid)) > 0, what="the waiting ones to take their places")
                time.sleep(0.3)
                self.assertLessEqual(client_sockets(pid), limit)
                # Every one still there is answered in the end.
                for s in clients[10:]:
                    s.sendall(b"\r\n")
                for s in clients[10:]:
                    self.assertEqual(split_response(read_all(s))[0], "HTTP/1.0 200 OK")
                    s.close()
                self.assertEqual(server.stop(), 0, server.stderr())

    def test_a_draining_socket_keeps_its_place_until_it_closes(self):
        # Five clients send a line past its limit and keep their sockets open: each gets its
        # 400 and is drained, for up to 2 s, while it sends nothing more and does not close.
        limit = 5
        for loops in LOOPS:
            with self.subTest(loops=loops):
                server = self.start_limited(loops, limit)
                drained = []
                for _ in range(limit):
                    s = server.connect(timeout=10)
                    s.sendall(b"GET /" + b"x" * 9000 + b" HTTP/1.0\r\n")
                    drained.append(s)
                for s in drained:
                    self.assertIn(b"400 Bad Request", s.recv(4096))
                began = time.monotonic()
                late = server.connect(timeout=10)
                late.sendall(b"GET /index.html HTTP/1.0\r\n\r\n")
                self.assertLessEqual(client_sockets(server.proc.pid), limit)
                self.assertEqual(split_response(read_all(late))[0], "HTTP/1.0 200 OK")
                waited = time.monotonic() - began
                print("%d loops: the sixth client waited %.2f s for the drains" % (loops, waited))
                if not sanitized():
                    self.assertGreater(waited, 1.0)
                    self.assertLess(waited, 4.0)
                for s in drained + [late]:
                    s.close()
                self.assertEqual(server.stop(), 0, server.stderr())


if __name__ == "__main__":
    unittest.main()

"""The request and send time-outs: a client that does not finish its request in time, lets
its body pause too long or takes nothing of its answer is cut off without an answer; a slow
upload that keeps sending is never cut."""

import os
import socket
import threading
import time
import unittest

from tpws_harness import ServerTestCase, fd_targets, split_response, wait_until
from test_cgi import install, parse_dump

TIMEOUT = 2
GAP = 0.35  # between the pieces of a client that trickles: far below the time-out
BIG = 16 * 1024 * 1024  # more than the socket buffers on both sides hold


def talk(server, pieces):
    """Sends the pieces with a pause between them, then reads until the server ends the
    connection. (answer bytes, how it ended: "eof", "reset" or "hung")."""
    with server.connect(timeout=15) as s:
        for i, piece in enumerate(pieces):
            if i:
                time.sleep(GAP)
            try:
                s.sendall(piece)
            except OSError:
                break  # cut while still sending
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return data, "reset"
            except socket.timeout:
                return data, "hung"
            if not chunk:
                return data, "eof"
            data += chunk


class Timeouts(ServerTestCase):
    server_args = ("--request-timeout", str(TIMEOUT), "--send-timeout", str(TIMEOUT))

    def prepare(self, server):
        server.write("page.html", "<p>page</p>")
        server.write("big.bin", b"\0" * BIG)
        install(server, "dump.exe", "cgi_dump")

    def test_slow_clients_are_cut_and_slow_uploads_are_not(self):
        post = b"POST /dump.exe HTTP/1.0\r\nContent-Length: %d\r\n\r\n"
        trickle = int(2 * TIMEOUT / GAP)
        cases = [
            ("nothing sent", [], False),
            ("headers that stop", [b"GET /page.html HTTP/1.0\r\nX: y"], False),
            ("a request line without a version", [b"GET /page.html\r\n"], False),
            # The headers must be complete within the time-out of the accept, however they come.
            ("headers that trickle past the time-out",
             [b"GET /page.html HTTP/1.0\r\n"] + [b"X"] * int(2.5 * TIMEOUT / GAP), False),
            ("a body that stops", [post % 10 + b"ab"], False),
            # Each pause is short; the whole body takes twice the time-out.
            ("a body that trickles and never pauses long",
             [post % trickle] + [b"b"] * trickle, True),
        ]
        results = {}

        def run(name, pieces):
            results[name] = talk(self.server, pieces)

        threads = [threading.Thread(target=run, args=(name, pieces)) for name, pieces, _ in cases]
        for thread in threads:
            thread.start()

        # A client that asks for a large answer and reads none of it.
        reader = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        reader.settimeout(15)
        reader.connect(("127.0.0.1", self.server.port))
        reader.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")

        for thread in threads:
            thread.join()
        for name, pieces, answered in cases:
            with self.subTest(name):
                data, ended = results[name]
                if answered:
                    status, _, body = split_response(data)
                    self.assertEqual(status, "HTTP/1.0 200 OK")
                    self.assertEqual(parse_dump(body)["stdin"], ["b" * trickle])
                else:
                    self.assertNotEqual(ended, "hung", "not cut")
                    self.assertEqual(data, b"", "a cut client gets no answer")

        # The reader is cut too: the server lets go of its connection although the client still
        # holds it, and the client gets only what the buffers held.
        pid = self.server.proc.pid
        wait_until(lambda: sum(t.startswith("socket:") for t in fd_targets(pid)) == 1, timeout=30,
                   what="the server to let go of the client that reads nothing")
        received = 0
        try:
            while chunk := reader.recv(1 << 20):
                received += len(chunk)
        except ConnectionResetError:
            pass
        reader.close()
        self.assertLess(received, BIG)
        # Requests that were cut before they were complete never became hits.
        lines = self.server.wait_for_lines(2)
        time.sleep(0.2)
        self.assertEqual(len(self.server.lines), 2, lines)


if __name__ == "__main__":
    unittest.main()

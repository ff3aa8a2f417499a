"""Persistent connections (--keep-alive, the stored KeepAlive): which answers keep the
connection, pipelined requests, the idle close, a client that half-closes, one hit and log
line per request in order, and, with the option off, the bytes and closes of a server
without it."""

import os
import re
import select
import socket
import time
import unittest

from tpws_harness import Server, read_all, split_response
from test_cgi import script
from test_startup import read_values, registry_text
from test_stop import sanitized_build

LOOPS = (1, 8)
ASK = b"Connection: keep-alive\r\n"
OLD = "Sat, 01 Jan 2050 00:00:00 GMT"


# The files' time, the same for every server a test compares: two servers prepared on either
# side of a second would otherwise differ in Last-Modified.
FILE_TIME = 1767225600  # 2026-01-01 00:00:00 UTC


def prepare(server):
    for name, text in (("page.html", "<p>page</p>\n" * 40), ("empty.txt", ""),
                       ("list/a.txt", "a")):
        server.write(name, text)
        os.utime(os.path.join(server.root, name), (FILE_TIME, FILE_TIME))
    script(server, "cgi/sized.bat",
           'printf "Content-Type: text/plain\\r\\nContent-Length: 5\\r\\n\\r\\nhello"\n')
    script(server, "cgi/unsized.bat", 'printf "Content-Type: text/plain\\r\\n\\r\\nhello"\n')
    script(server, "cgi/wrong.bat",
           'printf "Content-Type: text/plain\\r\\nContent-Length: 9\\r\\n\\r\\nhello"\n')


def start(test, args=(), loops=1, values=None):
    server = Server(args=["--threads", str(loops)] + list(args))
    if values is not None:
        with open(server.registry, "w", newline="") as f:
            f.write(registry_text(values))
    prepare(server)
    test.addCleanup(server.cleanup)
    server.start()
    return server


def request(path, method="GET", extra=b""):
    return b"%s %s HTTP/1.0\r\n%s\r\n" % (method.encode(), path.encode(), extra)


class Reader:
    """Reads answers one by one off a socket that may carry several."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b""

    def _more(self):
        chunk = self.sock.recv(65536)
        self.data += chunk
        return bool(chunk)

    def answer(self, head=False):
        """(status line, {lower-case name: value}, body, raw bytes) of the next answer: the
        length its Content-length says, or everything up to the close when it has none."""
        while b"\r\n\r\n" not in self.data:
            if not self._more():
                raise AssertionError("closed inside a header block: %r" % self.data[:200])
        end = self.data.index(b"\r\n\r\n") + 4
        status, lines, _ = split_response(self.data[:end])
        headers = {}
        for line in lines:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if head:
            want = end  # no body, whatever the length says
        elif "content-length" in headers:
            want = end + int(headers["content-length"])
            while len(self.data) < want and self._more():
                pass
        else:
            while self._more():
                pass
            want = len(self.data)
        raw, self.data = self.data[:want], self.data[want:]
        return status, headers, raw[end:], raw

    def closed(self, timeout):
        """True when the server closes the connection within `timeout` seconds, having sent
        nothing more."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b"" and not self.data
        except socket.timeout:
            return False
        except ConnectionResetError:
            raise AssertionError("the connection was reset, not closed")


# (name, request, kept): whether the answer keeps the connection, and so carries the header.
CASES = [
    ("file asked", request("/page.html", extra=ASK), True),
    ("token of a list in another case",
     request("/page.html", extra=b"Connection: x, Keep-ALIVE\r\n"), True),
    ("not asked", request("/page.html"), False),
    ("asked and closed", request("/page.html", extra=b"Connection: keep-alive, close\r\n"), False),
    ("empty file", request("/empty.txt", extra=ASK), True),
    ("HEAD of a file", request("/page.html", "HEAD", ASK), True),
    ("a part", request("/page.html", extra=ASK + b"Range: bytes=2-9\r\n"), True),
    ("304 carries no length",
     request("/page.html", extra=ASK + b"If-Modified-Since: %s\r\n" % OLD.encode()), False),
    ("listing has no length", request("/list/", extra=ASK), False),
    ("HEAD of a listing", request("/list/", "HEAD", ASK), False),
    ("redirect", request("/list", extra=ASK), False),
    ("404", request("/missing.html", extra=ASK), False),
    ("501", request("/page.html", "BREW", ASK), False),
    ("program with its length", request("/cgi/sized.bat?", extra=ASK), True),
    ("program without a length", request("/cgi/unsized.bat?", extra=ASK), False),
    ("program whose length is wrong", request("/cgi/wrong.bat?", extra=ASK), False),
    ("POST to a program",
     b"POST /cgi/sized.bat HTTP/1.0\r\nContent-Length: 3\r\n" + ASK + b"\r\nabc", True),
]


def without_date(raw):
    return re.sub(rb"\r\nDate: [^\r]*", b"\r\nDate: -", raw)


class KeepAlive(unittest.TestCase):
    def test_which_answers_keep_the_connection(self):
        for loops in LOOPS:
            server = start(self, ["--keep-alive"], loops)
            for name, data, kept in CASES:
                with self.subTest(loops=loops, case=name), server.connect() as s:
                    reader = Reader(s)
                    s.sendall(data)
                    status, headers, body, _ = reader.answer(head=b"HEAD" in data[:4])
                    self.assertEqual(headers.get("connection"), "keep-alive" if kept else None,
                                     status)
                    if not kept:
                        self.assertTrue(reader.closed(5))
                        continue
                    if "content-length" in headers and not data.startswith(b"HEAD"):
                        self.assertEqual(len(body), int(headers["content-length"]))
                    # The connection reads its next request, which is answered in full.
                    s.sendall(request("/page.html"))
                    status, headers, body, _ = reader.answer()
                    self.assertIn(" 200 ", status)
                    self.assertEqual(body, b"<p>page</p>\n" * 40)
                    self.assertNotIn("connection", headers)
                    self.assertTrue(reader.closed(5))
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_pipelined_requests_are_answered_in_order_and_half_close_ends_after_them(self):
        # More than one receive holds: some of them wait in the socket, not in the server.
        # A program's run whose client ends its sending after it is cancelled, as without the
        # option, so the last is a file.
        paths = ["/page.html", "/cgi/sized.bat?", "/empty.txt", "/cgi/sized.bat?", "/page.html"] * 8
        for loops in LOOPS:
            server = start(self, ["--keep-alive"], loops)
            for half_close in (False, True):
                with self.subTest(loops=loops, half_close=half_close), server.connect() as s:
                    reader = Reader(s)
                    data = b"".join(request(p, extra=ASK) for p in paths)
                    data += request("/page.html?last")  # not asked: the connection ends after it
                    if half_close:
                        data = data[: -len(request("/page.html?last"))]
                    s.sendall(data)
                    if half_close:
                        s.shutdown(socket.SHUT_WR)
                    bodies = [reader.answer()[2] for _ in paths]
                    self.assertEqual(bodies, [b"<p>page</p>\n" * 40, b"hello", b"", b"hello",
                                              b"<p>page</p>\n" * 40] * 8)
                    if not half_close:
                        status, headers, body, _ = reader.answer()
                        self.assertNotIn("connection", headers)
                    # Ended at once: neither the idle time-out nor the request time-out.
                    self.assertTrue(reader.closed(2))
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_each_request_is_its_own_hit_and_log_line_in_order(self):
        clients, per_client = 6, 12
        for loops in LOOPS:
            with self.subTest(loops=loops):
                server = Server(args=["--threads", str(loops), "--keep-alive"])
                with open(server.registry, "w", newline="") as f:
                    f.write(registry_text({"LoggingOn": "1"}))
                for c in range(clients):
                    for n in range(per_client):
                        server.write("c%dr%d.html" % (c, n), "client %d request %d" % (c, n))
                self.addCleanup(server.cleanup)
                server.start()
                socks = [server.connect() for _ in range(clients)]
                readers = [Reader(s) for s in socks]
                for n in range(per_client):
                    for c, s in enumerate(socks):
                        # Every third request goes with the one after it, sent ahead.
                        if n % 3 == 1:
                            continue
                        data = request("/c%dr%d.html" % (c, n), extra=ASK)
                        if n % 3 == 0 and n + 1 < per_client:
                            data += request("/c%dr%d.html" % (c, n + 1), extra=ASK)
                        s.sendall(data)
                        readers[c].answer()
                        if n % 3 == 0 and n + 1 < per_client:
                            readers[c].answer()
                for s in socks:
                    s.close()
                lines = server.wait_for_lines(clients * per_client)
                self.assertEqual(server.stop(), 0, server.stderr())
                logs = [name for name in os.listdir(server.cwd) if name.endswith(".hsl")]
                with open(os.path.join(server.cwd, logs[0]), "rb") as f:
                    rows = f.read().decode().split("\r\n")[2:-1]
                hits = [line.split("\t")[4] for line in lines]
                logged = [row.split("\t")[3].rstrip(" ") for row in rows]
                self.assertEqual(len(hits), clients * per_client)
                self.assertEqual(len(logged), clients * per_client)
                for c in range(clients):
                    mine = re.compile(r"c%dr(\d+)(?:\.html)?$" % c)
                    for where, urls in (("console", hits), ("log", logged)):
                        order = [int(m.group(1)) for m in map(mine.search, urls) if m]
                        self.assertEqual(order, list(range(per_client)), (c, where))

    def test_an_idle_kept_connection_closes_and_holds_its_place_meanwhile(self):
        server = start(self, ["--keep-alive", "--keep-alive-timeout", "1",
                              "--max-connections", "1"])
        with server.connect() as kept, server.connect() as waiting:
            reader = Reader(kept)
            kept.sendall(request("/page.html", extra=ASK))
            reader.answer()
            answered = time.monotonic()
            waiting.sendall(request("/page.html"))
            # The kept connection holds the one place: the other client is not accepted.
            self.assertEqual(select.select([waiting], [], [], 0.5)[0], [])
            self.assertTrue(reader.closed(5))
            idle = time.monotonic() - answered
            self.assertIn(b" 200 ", read_all(waiting))
        if not sanitized_build():
            self.assertGreater(idle, 0.8)
            self.assertLess(idle, 2.5)
        self.assertEqual(server.stop(), 0, server.stderr())

    def test_the_idle_time_out_is_five_seconds_unless_given(self):
        server = start(self, ["--keep-alive"])
        with server.connect() as s:
            reader = Reader(s)
            s.sendall(request("/page.html", extra=ASK))
            reader.answer()
            answered = time.monotonic()
            self.assertTrue(reader.closed(10))
            idle = time.monotonic() - answered
        if not sanitized_build():
            self.assertGreater(idle, 4.5)
            self.assertLess(idle, 6.5)
        self.assertEqual(server.stop(), 0, server.stderr())

    def test_the_next_requests_time_out_runs_from_the_answer_before(self):
        server = start(self, ["--keep-alive", "--keep-alive-timeout", "0",
                              "--request-timeout", "2"])
        with server.connect() as s:
            reader = Reader(s)
            s.sendall(request("/page.html", extra=ASK))
            reader.answer()
            answered = time.monotonic()
            time.sleep(1.2)
            s.sendall(b"GET /page")  # begun, never finished
            self.assertTrue(reader.closed(5))
            cut = time.monotonic() - answered
        if not sanitized_build():
            self.assertGreater(cut, 1.8)
            self.assertLess(cut, 2.9)  # not 2 s after the first byte of the request
        self.assertEqual(server.stop(), 0, server.stderr())

    def test_the_stored_setting_turns_it_on_and_the_option_is_not_stored(self):
        for values, args, kept in (({"KeepAlive": "1"}, [], True),
                                   ({"KeepAlive": "0"}, ["--keep-alive"], True),
                                   ({}, [], False)):
            with self.subTest(values=values, args=args):
                server = start(self, args, 1, values)
                with server.connect() as s:
                    s.sendall(request("/page.html", extra=ASK))
                    headers = Reader(s).answer()[1]
                self.assertEqual(headers.get("connection"), "keep-alive" if kept else None)
                self.assertEqual(server.stop(), 0, server.stderr())
                self.assertEqual(read_values(server.registry)["KeepAlive"],
                                 values.get("KeepAlive", "0"))

    def test_off_the_bytes_and_the_close_are_those_of_a_request_that_does_not_ask(self):
        # A server without the option answers a request that asks as it answers one that does
        # not, and closes after it; so does a server with it, to a request that does not ask.
        off = start(self, [], 1)
        on = start(self, ["--keep-alive"], 1)
        for name, data, _ in CASES:
            plain = re.sub(rb"Connection: [^\r]*\r\n", b"", data)
            with self.subTest(case=name):
                asked = off.raw(data)
                self.assertEqual(without_date(asked), without_date(off.raw(plain)))
                self.assertEqual(without_date(on.raw(plain)), without_date(asked))
                self.assertNotIn(b"Connection:", asked.partition(b"\r\n\r\n")[0])
        for server in (off, on):
            self.assertEqual(server.stop(), 0, server.stderr())


if __name__ == "__main__":
    unittest.main()

"""The daily hit log and the console's hit lines, from a real headless server."""

import os
import socket
import time
import unittest

from tpws_harness import Server, read_all, split_response
from test_startup import KEY, registry_text
from test_connections import cpu_seconds

# Monday, 8 December 1997, 14:03:22 UTC: the clock the server is started with.
FAKE_NOW = 881589802


class HitLog(unittest.TestCase):
    def start(self, logging="1"):
        server = Server(env={"TPWS_FAKE_NOW": str(FAKE_NOW), "TZ": "UTC"})
        with open(server.registry, "w", newline="") as f:
            f.write(registry_text({"LoggingOn": logging}))
        server.write("index.html", "<p>home</p>")
        server.write("docs/a.html", "<p>a</p>")
        self.addCleanup(server.cleanup)
        return server.start()

    def test_logged_requests_and_console_lines(self):
        server = self.start()
        server.get("/docs/a.html")
        server.get("/docs/a.html")
        server.get("/missing")
        server.raw(b"GET /docs/a.html?q=1%0d%0aforged HTTP/1.0\r\n\r\n")
        lines = server.wait_for_lines(4)
        self.assertEqual(server.stop(), 0)

        log_path = os.path.join(server.cwd, "default Log 19971208.hsl")
        with open(log_path, "rb") as f:
            log = f.read().decode()
        rows = log.split("\r\n")
        self.assertEqual(rows[0], "Hit Log for Monday, December 08, 1997")
        self.assertEqual(rows[1], "")
        self.assertRegex(rows[2], r"^ 200  \t127\.0\.0\.1\t12/08/97 14:03:2\d\t/docs/a\.html $")
        self.assertRegex(rows[3], r"^ 200  \t127\.0\.0\.1\t12/08/97 14:03:2\d\t/docs/a\.html $")
        self.assertRegex(rows[4], r"^ 404  \t127\.0\.0\.1\t12/08/97 14:03:2\d\t/missing $")
        # The query's CR LF cannot split the log line.
        self.assertRegex(rows[5], r"\t/docs/a\.html \? q=1%0d%0aforged$")
        self.assertEqual(rows[6:], [""])

        # Console: time, name, folder, count, URL; the same target merged and counted.
        self.assertEqual(len(lines), 4, lines)
        fields = [line.split("\t") for line in lines]
        self.assertEqual(fields[0][1:], ["a.html", server.root + "/docs/", "1", "/docs/a.html"])
        self.assertEqual(fields[1][1:], ["a.html", server.root + "/docs/", "2", "/docs/a.html"])
        self.assertEqual(fields[2][1:], ["404 Not Found", "", "1", "/missing"])
        self.assertEqual(fields[3][1:4], ["400 Bad Request", "", "1"])  # a query needs a program
        self.assertRegex(fields[0][0], r"^12/08/97 14:03:2\d$")

    def test_terminal_controls_in_a_url_reach_neither_console_nor_log_raw(self):
        server = self.start()
        # A raw CSI, a C1 CSI in valid UTF-8 and a right-to-left override; "Ä" is plain text.
        server.raw(b"GET /x%9b2J%c2%9b31m%e2%80%ae HTTP/1.0\r\n\r\n")
        server.raw(b"GET /%c3%84 HTTP/1.0\r\n\r\n")
        lines = server.wait_for_lines(2)
        self.assertEqual(server.stop(), 0)
        with open(os.path.join(server.cwd, "default Log 19971208.hsl"), "rb") as f:
            log = f.read()
        escaped = "/x%9B2J%C2%9B31m%E2%80%AE"
        self.assertIn(b"\t" + escaped.encode() + b" \r\n", log)
        self.assertIn("\t/\u00c4 \r\n".encode(), log)
        self.assertEqual([line.split("\t")[-1] for line in lines], [escaped, "/\u00c4"])
        for raw in (b"\x9b", b"\xc2\x9b", b"\xe2\x80\xae"):
            self.assertNotIn(raw, log)

    def test_no_log_file_when_logging_is_off(self):
        server = self.start(logging="0")
        server.get("/index.html")
        server.wait_for_lines(1)
        self.assertEqual(server.stop(), 0)
        self.assertEqual([n for n in os.listdir(server.cwd) if n.endswith(".hsl")], [])

    def test_a_console_reader_that_stops_reading_holds_up_no_request(self):
        server = Server(env={"TPWS_FAKE_NOW": str(FAKE_NOW), "TZ": "UTC"})
        with open(server.registry, "w", newline="") as f:
            f.write(registry_text({"LoggingOn": "1"}))
        server.write("index.html", "<p>home</p>")
        self.addCleanup(server.cleanup)
        server.start(read_output=False)
        # Lines of 4 KiB: the pipe and then the printer's own queue are full long before the
        # last request.
        count = 1000
        for n in range(count):
            request = b"GET /%04d%s HTTP/1.0\r\n\r\n" % (n, b"x" * 4000)
            status, _, _ = split_response(server.raw(request))
            self.assertEqual(status, "HTTP/1.0 404 Not Found")
        self.assertEqual(server.stop(), 0, server.stderr())
        self.assertIn("Standard output is not being read", server.stderr())
        # The log is written by a writer of its own: it has every line.
        with open(os.path.join(server.cwd, "default Log 19971208.hsl"), "rb") as f:
            self.assertEqual(f.read().count(b"\r\n"), 2 + count)

    def test_idle_step_does_not_spin_while_a_download_is_in_flight(self):
        server = self.start()
        server.write("big.bin", b"\0" * (8 * 1024 * 1024))
        pid = server.proc.pid
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)  # before the handshake
            s.settimeout(10)
            s.connect(("127.0.0.1", server.port))
            s.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
            s.recv(1024)
            time.sleep(0.3)  # the server's send buffer is full now; the request is in flight
            before = cpu_seconds(pid)
            time.sleep(1.5)
            used = cpu_seconds(pid) - before
            self.assertLess(used, 0.2, "the idle step burns CPU while a request is in flight")
            data = read_all(s)
        self.assertGreater(len(data), 8 * 1024 * 1024 - 4096)
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()

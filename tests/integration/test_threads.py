"""Serving on several I/O loops (--threads): what a client, the console and the log see must
be what one loop gives."""

import os
import re
import shutil
import tempfile
import threading
import unittest

from tpws_harness import Server, read_all
from test_cgi import install, script
from test_startup import registry_text

CLIENTS = 12
REQUESTS_PER_CLIENT = 15


def run_clients(count, work):
    """Runs work(index) on `count` threads at once; re-raises the first failure."""
    errors = []

    def run(index):
        try:
            work(index)
        except BaseException as error:  # noqa: B902 - handed to the test's thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    if errors:
        raise errors[0]
    if any(t.is_alive() for t in threads):
        raise AssertionError("a client did not finish")


class ManyLoops(unittest.TestCase):
    def start(self, threads, logging="0", root=None):
        server = Server(root=root, args=["--threads", str(threads)])
        with open(server.registry, "w", newline="") as f:
            f.write(registry_text({"LoggingOn": logging}))
        self.addCleanup(server.cleanup)
        return server

    def test_hits_and_log_lines_of_concurrent_clients_are_all_there_in_each_clients_order(self):
        server = self.start(8, logging="1")
        for c in range(CLIENTS):
            for n in range(REQUESTS_PER_CLIENT):
                if n % 5 != 4:  # every fifth one is missing: a 404 takes another road
                    server.write("c%d/r%d.html" % (c, n), "client %d request %d" % (c, n))
        server.start()

        def client(c):
            for n in range(REQUESTS_PER_CLIENT):
                status = server.get("/c%d/r%d.html" % (c, n))[0]
                if status != (404 if n % 5 == 4 else 200):
                    raise AssertionError("/c%d/r%d.html answered %d" % (c, n, status))

        run_clients(CLIENTS, client)
        total = CLIENTS * REQUESTS_PER_CLIENT
        lines = server.wait_for_lines(total)
        self.assertEqual(server.stop(), 0)

        logs = [name for name in os.listdir(server.cwd) if name.endswith(".hsl")]
        self.assertEqual(len(logs), 1, logs)
        with open(os.path.join(server.cwd, logs[0]), "rb") as f:
            rows = f.read().decode().split("\r\n")[2:-1]
        hit_urls = [line.split("\t")[4] for line in lines]
        log_urls = [row.split("\t")[3].rstrip(" ") for row in rows]
        expected = sorted("/c%d/r%d.html" % (c, n)
                          for c in range(CLIENTS) for n in range(REQUESTS_PER_CLIENT))
        self.assertEqual(sorted(hit_urls), expected, "every request is one hit line")
        self.assertEqual(sorted(log_urls), expected, "every request is one log line")
        # A client sends its next request only after the answer to the one before: the queue,
        # and with it the console and the log, must have them in that order.
        for c in range(CLIENTS):
            mine = re.compile(r"^/c%d/r(\d+)\.html$" % c)
            for name, urls in (("console", hit_urls), ("log", log_urls)):
                order = [int(m.group(1)) for m in map(mine.match, urls) if m]
                self.assertEqual(order, list(range(REQUESTS_PER_CLIENT)),
                                 "client %d's requests in the %s" % (c, name))

    def test_one_loop_and_eight_loops_answer_the_same_bytes(self):
        def prepare(server):
            server.write("page.html", "<p>page</p>\n" * 50)
            server.write("folder/index.html", "default")
            server.write("list/a.txt", "a")
            server.write("list/b/c.txt", "c")
            install(server, "cgi/dump.exe", "cgi_dump")
            script(server, "cgi/echo.bat", 'echo "Content-Type: text/plain"\necho\ncat\n')
            os.utime(server.root + "/page.html", (1000000000, 1000000000))

        requests = [
            b"GET /page.html HTTP/1.0\r\n\r\n",
            b"HEAD /page.html HTTP/1.0\r\n\r\n",
            b"GET /page.html HTTP/1.0\r\nIf-Modified-Since: Sat, 01 Jan 2050 00:00:00 GMT\r\n\r\n",
            b"GET /list/ HTTP/1.0\r\n\r\n",
            b"GET /folder HTTP/1.0\r\n\r\n",
            b"GET /folder/ HTTP/1.0\r\n\r\n",
            b"GET /missing.html HTTP/1.0\r\n\r\n",
            b"BREW /page.html HTTP/1.0\r\n\r\n",
            b"GET /cgi/dump.exe?a+b HTTP/1.0\r\nUser-Agent: same/1\r\n\r\n",
            b"POST /cgi/echo.bat HTTP/1.0\r\nContent-Length: 11\r\n\r\nhello world",
        ]
        root = tempfile.mkdtemp(prefix="tpws-same-root-")
        self.addCleanup(shutil.rmtree, root, True)
        answers = {}
        for threads in (1, 8):
            # The same root for both, so that paths and listings are the same; the port is
            # each server's own.
            server = self.start(threads, root=root)
            if threads == 1:
                prepare(server)
            with server:
                port = str(server.port).encode()
                answers[threads] = [re.sub(rb"\r\nDate: [^\r]*", b"", server.raw(r)).replace(
                    port, b"PORT") for r in requests]
        for request, one, eight in zip(requests, answers[1], answers[8]):
            self.assertTrue(one.startswith(b"HTTP/1.0 "), (request, one[:80]))
            self.assertEqual(one, eight, request)

    def test_cgi_answers_come_back_to_the_connections_that_asked_on_every_loop(self):
        server = self.start(4)
        install(server, "cgi/dump.exe", "cgi_dump")
        script(server, "cgi/slow.bat",
               'sleep 0.2\necho "Content-Type: text/plain"\necho\necho "$QUERY_STRING"\n')
        server.start()

        def client(c):
            for n in range(3):
                # Each waits a while, so that runs of every loop overlap.
                for target, word in (("slow.bat", "s%d-%d" % (c, n)), ("dump.exe", "d%d-%d" % (c, n))):
                    with server.connect(timeout=20) as s:
                        s.sendall(b"GET /cgi/%s?%s HTTP/1.0\r\n\r\n" % (target.encode(), word.encode()))
                        data = read_all(s)
                    if not data.startswith(b"HTTP/1.0 200 ") or word.encode() not in data:
                        raise AssertionError("%s?%s answered %r" % (target, word, data[:200]))

        run_clients(16, client)
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()

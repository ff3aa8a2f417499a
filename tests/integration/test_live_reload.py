"""Live reload against the real binary: the watch of the root seen through the event stream
(one event per change, whatever the way a file was changed, none for the server's own files or
editors' swap files), the script in pages, the stream's bounds, and the answers of today while
live reload is off. The watch tests run with one loop and with eight."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from tpws_harness import Server, ServerTestCase, read_all, split_response, wait_until
from test_keep_alive import Reader
from test_startup import read_values, registry_text

EVENTS = "/.well-known/tpws-live-reload/events"
PAGE = b"<html><head><link rel=stylesheet href=site.css></head><body><p>one</p></body></html>\n"
# How long a quiet stream is watched for a second event that must not come: the batch of a
# change is sent at most half a second after it.
QUIET = 1.0


class EventStream:
    """One event stream, read on a thread of its own: the header block, then each event's
    data line as it comes."""

    def __init__(self, server, timeout=10):
        self.sock = server.connect(timeout=timeout)
        self.sock.sendall(("GET %s HTTP/1.0\r\n\r\n" % EVENTS).encode())
        self.sock.settimeout(60)  # longer than the 15 s between comment lines
        self.head = b""
        self.events = []
        self.comments = 0
        self.ended = threading.Event()
        self.error = None
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()
        if not self._ready.wait(timeout):
            raise AssertionError("the event stream sent no header block")

    def _read(self):
        buffer = b""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                buffer += chunk
                if not self._ready.is_set():
                    if b"\r\n\r\n" not in buffer:
                        continue
                    self.head, _, buffer = buffer.partition(b"\r\n\r\n")
                    self._ready.set()
                while b"\n\n" in buffer:
                    block, _, buffer = buffer.partition(b"\n\n")
                    for line in block.decode().split("\n"):
                        if line.startswith("data: "):
                            self.events.append(json.loads(line[6:]))
                        elif line.startswith(":"):
                            self.comments += 1
        except OSError as error:
            self.error = error
        finally:
            self._ready.set()
            self.ended.set()

    def wait_events(self, count, timeout=5):
        wait_until(lambda: len(self.events) >= count, timeout, "%d events" % count)
        return self.events

    def close(self):
        # A close alone would not end the connection while the reader waits in recv.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass


class WatchBase(ServerTestCase):
    server_args = ("--live-reload",)

    def prepare(self, server):
        server.write("index.html", PAGE)
        server.write("site.css", "p { color: red }\n")
        server.write("docs/a.html", "<p>a</p>")
        self.outside = tempfile.mkdtemp(prefix="tpws-outside-")
        self.addCleanup(shutil.rmtree, self.outside, True)
        os.symlink(self.outside, os.path.join(server.root, "linked"))
        # The hit log is written in the root, as when the program is started there.
        with open(server.registry, "w", newline="") as f:
            f.write(registry_text({"LoggingOn": "1"}))
        server.cwd = server.root

    def stream(self):
        stream = EventStream(self.server)
        self.addCleanup(stream.close)
        return stream

    def path(self, relative):
        return os.path.join(self.server.root, relative)

    def test_each_way_of_changing_a_file_gives_one_event(self):
        def rewrite():
            with open(self.path("docs/a.html"), "w") as f:
                f.write("<p>new</p>")

        def editor_rename():
            # Write a temporary file and rename it over the page, as many editors save.
            temporary = self.path("docs/.a.html.tmp1234")
            with open(temporary, "w") as f:
                f.write("<p>saved</p>")
            os.rename(temporary, self.path("docs/a.html"))

        def vim_save():
            # Vim: a probe file "4913", a backup by rename, the new file, the backup removed.
            probe = self.path("docs/4913")
            open(probe, "w").close()
            os.remove(probe)
            os.rename(self.path("docs/a.html"), self.path("docs/a.html~"))
            with open(self.path("docs/a.html"), "w") as f:
                f.write("<p>vim</p>")
            os.remove(self.path("docs/a.html~"))

        def burst():
            for i in range(20):
                with open(self.path("docs/a.html"), "a") as f:
                    f.write("<p>%d</p>" % i)
                time.sleep(0.01)

        cases = [
            ("touch", lambda: subprocess.run(["touch", self.path("docs/a.html")], check=True),
             ["/docs/a.html"]),
            ("rewrite", rewrite, ["/docs/a.html"]),
            ("delete", lambda: os.remove(self.path("docs/a.html")), ["/docs/a.html"]),
            ("rename", lambda: os.rename(self.path("docs/a.html"), self.path("docs/b c.html")),
             ["/docs/a.html", "/docs/b%20c.html"]),
            ("editor's rename", editor_rename, ["/docs/a.html"]),
            ("vim", vim_save, ["/docs/a.html"]),
            ("burst of writes", burst, ["/docs/a.html"]),
            ("through a link", lambda: open(os.path.join(self.outside, "z.html"), "w").close(),
             ["/linked/z.html"]),
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                self.server.write("docs/a.html", "<p>a</p>")
                for leftover in ("docs/b c.html",):
                    if os.path.exists(self.path(leftover)):
                        os.remove(self.path(leftover))
                time.sleep(0.3)  # the reset's own event goes before the stream opens
                stream = self.stream()
                change()
                self.assertEqual(stream.wait_events(1)[0], expected)
                time.sleep(QUIET)
                self.assertEqual(len(stream.events), 1, stream.events)
                stream.close()

    def test_a_folder_made_after_the_start_is_watched(self):
        stream = self.stream()
        os.makedirs(self.path("new/deeper"))
        # Written before the server can have watched the folder: the scan finds it.
        with open(self.path("new/deeper/early.html"), "w") as f:
            f.write("early")
        first = stream.wait_events(1)[0]
        self.assertIn("/new/deeper/early.html", first)
        time.sleep(QUIET)
        with open(self.path("new/deeper/late.html"), "w") as f:
            f.write("late")
        self.assertEqual(stream.wait_events(2)[1], ["/new/deeper/late.html"])

    def test_the_server_files_and_swap_files_give_no_event(self):
        stream = self.stream()
        self.assertEqual(self.server.get("/docs/a.html")[0], 200)
        wait_until(lambda: any(n.endswith(".hsl") for n in os.listdir(self.server.root)),
                   what="the hit log in the root")
        for name in ("docs/.a.html.swp", "docs/a.html~", "docs/4913", ".hidden/x.html",
                     "docs/#a.html#"):
            self.server.write(name, "x")
        time.sleep(QUIET)
        self.assertEqual(stream.events, [])

    def test_the_stream_is_no_hit(self):
        stream = self.stream()
        status, _, _, _ = self.server.get("/docs/a.html")
        self.assertEqual(status, 200)
        lines = self.server.wait_for_lines(1)
        time.sleep(0.3)
        self.assertEqual(len(self.server.lines), 1, self.server.lines)
        self.assertTrue(lines[0].endswith("/docs/a.html"), lines)
        self.assertIn(b"Content-type: text/event-stream", stream.head)
        self.assertIn(b"Cache-Control: no-store", stream.head)

    def test_at_most_256_streams_then_503(self):
        streams = [self.stream() for _ in range(256)]
        self.assertTrue(all(s.head.startswith(b"HTTP/1.0 200") for s in streams))
        status, _, _, _ = self.server.get(EVENTS)
        self.assertEqual(status, 503)
        # A place that is given back is taken again.
        streams[0].close()

        def another():
            s = EventStream(self.server)
            ok = s.head.startswith(b"HTTP/1.0 200")
            s.close()
            return ok

        wait_until(another, what="a place among the streams")
        # Every stream still hears of a change.
        self.server.write("docs/a.html", "<p>all</p>")
        wait_until(lambda: all(s.events for s in streams[1:]), what="every stream's event")
        # The site still answers meanwhile.
        self.assertEqual(self.server.get("/docs/a.html")[0], 200)

    def test_streams_end_in_order_at_exit(self):
        streams = [self.stream() for _ in range(4)]
        self.assertEqual(self.server.stop(), 0)
        for s in streams:
            self.assertTrue(s.ended.wait(5))
            self.assertIsNone(s.error, "the stream was reset, not closed")


class WatchOneLoop(WatchBase):
    server_args = ("--live-reload", "--threads", "1")


class WatchEightLoops(WatchBase):
    server_args = ("--live-reload", "--threads", "8")


del WatchBase  # only its subclasses run


class StreamBounds(ServerTestCase):
    """A stream outlives the send time-out, and a comment line keeps it going meanwhile; what a
    browser that reads nothing leaves unsent is bounded."""

    server_args = ("--live-reload", "--send-timeout", "1")

    def test_a_quiet_stream_gets_comments_and_outlives_the_send_timeout(self):
        stream = EventStream(self.server)
        self.addCleanup(stream.close)
        wait_until(lambda: stream.comments >= 1, 20, "a comment line")
        self.assertFalse(stream.ended.is_set())
        self.server.write("late.html", "late")
        self.assertEqual(stream.wait_events(1), [["/late.html"]])


    def test_a_stream_that_takes_nothing_is_ended(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(10)
        sock.connect(("127.0.0.1", self.server.port))
        sock.sendall(("GET %s HTTP/1.0\r\n\r\n" % EVENTS).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += sock.recv(1)
        # Events of about 14 KB each, which this client never reads.
        names = ["%03d-%s.html" % (i, "x" * 100) for i in range(120)]
        for burst in range(14):
            for name in names:
                self.server.write(name, str(burst))
            time.sleep(0.7)
        received = b""
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                received += chunk
        except socket.timeout:
            self.fail("the stream still runs after %d bytes" % len(received))
        self.assertLess(len(received), 14 * 120 * 100)
        self.assertEqual(self.server.get("/%s" % names[0])[0], 200)


class StreamSlots(ServerTestCase):
    """A stream holds one of the places of --max-connections for as long as it runs, and gives
    it back when its browser goes."""

    server_args = ("--live-reload", "--threads", "2", "--max-connections", "3")

    def test_streams_hold_their_places(self):
        self.server.write("index.html", "<p>here</p>")
        streams = [EventStream(self.server) for _ in range(3)]
        for stream in streams[1:]:
            self.addCleanup(stream.close)
        # The fourth client waits in the queue, unanswered, while all three places are held.
        waiting = self.server.connect(timeout=10)
        self.addCleanup(waiting.close)
        waiting.sendall(b"GET /index.html HTTP/1.0\r\n\r\n")
        waiting.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            waiting.recv(1)
        streams[0].close()
        waiting.settimeout(10)
        self.assertEqual(split_response(read_all(waiting))[0], "HTTP/1.0 200 OK")


class Pages(ServerTestCase):
    """What the answers are with live reload on."""

    server_args = ("--live-reload",)

    def prepare(self, server):
        server.write("index.html", PAGE)
        server.write("bare.html", "<p>no end tag")
        server.write("upper.htm", "<BODY>x</BODY >tail</body>z")
        server.write("site.css", "p { color: red }\n")

    def answer(self, path, method="GET", headers=""):
        data = self.server.raw(("%s %s HTTP/1.0\r\n%s\r\n" % (method, path, headers)).encode())
        status, lines, body = split_response(data)
        return status, dict(line.split(": ", 1) for line in lines), body

    def test_the_script_goes_before_the_last_body_end(self):
        cases = [
            ("/index.html", PAGE, PAGE.rindex(b"</body>")),
            ("/bare.html", b"<p>no end tag", len(b"<p>no end tag")),
            ("/upper.htm", b"<BODY>x</BODY >tail</body>z", len(b"<BODY>x</BODY >tail")),
        ]
        for path, original, at in cases:
            with self.subTest(path):
                status, headers, body = self.answer(path)
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertEqual(int(headers["Content-length"]), len(body))
                self.assertEqual(headers["Cache-Control"], "no-store")
                script = body[at:at + len(body) - len(original)]
                self.assertTrue(script.startswith(b"<script>"), body)
                self.assertTrue(script.endswith(b"</script>\n"), body)
                self.assertEqual(body[:at] + body[at + len(script):], original)
                _, head_headers, head_body = self.answer(path, "HEAD")
                self.assertEqual(head_body, b"")
                self.assertEqual(head_headers["Content-length"], headers["Content-length"])

    def test_files_are_never_answered_304_and_never_cached(self):
        _, headers, _ = self.answer("/site.css")
        since = "If-Modified-Since: %s\r\n" % headers["Last-Modified"]
        for path in ("/site.css", "/index.html"):
            with self.subTest(path):
                status, headers, body = self.answer(path, headers=since)
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertEqual(headers["Cache-Control"], "no-store")
                self.assertTrue(body)

    def test_a_range_gets_a_whole_page_and_a_part_of_any_other_file(self):
        status, headers, body = self.answer("/index.html", headers="Range: bytes=0-4\r\n")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertNotIn("Content-Range", headers)
        self.assertEqual(int(headers["Content-length"]), len(body))
        self.assertIn(b"<script>", body)
        status, headers, body = self.answer("/site.css", headers="Range: bytes=4-8\r\n")
        self.assertEqual(status, "HTTP/1.0 206 Partial Content")
        self.assertEqual(headers["Content-Range"], "bytes 4-8/17")
        self.assertEqual(headers["Cache-Control"], "no-store")
        self.assertEqual(body, b"color")

    def test_a_versioned_url_names_the_file(self):
        status, headers, body = self.answer("/.well-known/tpws-live-reload/v/12/site.css")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(headers["Content-type"], "text/css")
        self.assertEqual(body, b"p { color: red }\n")
        for bad in ("/.well-known/tpws-live-reload/v/x/site.css",
                    "/.well-known/tpws-live-reload/v/12/../../../site.css",
                    "/.well-known/tpws-live-reload/other"):
            with self.subTest(bad):
                self.assertIn(self.answer(bad)[0][9:12], ("400", "404"))

    def test_the_worker_script_is_served(self):
        status, headers, body = self.answer("/.well-known/tpws-live-reload/worker.js")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(headers["Content-type"], "text/javascript")
        self.assertIn(b"EventSource", body)
        self.assertEqual(int(headers["Content-length"]), len(body))


class KeptConnections(ServerTestCase):
    """With --keep-alive too, a page with its script keeps the connection, since its length
    frames it, and a stream asked for on a kept connection is a stream like any other."""

    server_args = ("--live-reload", "--keep-alive")

    def test_pages_keep_the_connection_and_a_stream_ends_it(self):
        self.server.write("index.html", PAGE)
        ask = b"Connection: keep-alive\r\n"
        with self.server.connect(timeout=10) as s:
            reader = Reader(s)
            s.sendall(b"GET /index.html HTTP/1.0\r\n%s\r\n" % ask +
                      b"HEAD /index.html HTTP/1.0\r\n%s\r\n" % ask +
                      b"GET %s HTTP/1.0\r\n%s\r\n" % (EVENTS.encode(), ask))
            _, headers, body, _ = reader.answer()
            self.assertEqual(headers.get("connection"), "keep-alive")
            self.assertEqual(int(headers["content-length"]), len(body))
            self.assertIn(b"<script>", body)
            _, head_headers, _, _ = reader.answer(head=True)
            self.assertEqual(head_headers.get("connection"), "keep-alive")
            self.assertEqual(head_headers["content-length"], headers["content-length"])
            while b"retry: 1000\n\n" not in reader.data:
                self.assertTrue(reader._more(), "the stream ended: %r" % reader.data)
            self.assertNotIn(b"Connection:", reader.data)
            self.server.write("index.html", PAGE + b" ")
            while b'data: ["/index.html"]' not in reader.data:
                self.assertTrue(reader._more(), "the stream ended: %r" % reader.data)


class Off(ServerTestCase):
    """With live reload off every answer is what it was before live reload existed."""

    def prepare(self, server):
        server.write("index.html", PAGE)
        server.write("site.css", "p { color: red }\n")

    def test_the_answers_are_those_of_today(self):
        data = self.server.raw(b"GET /index.html HTTP/1.0\r\n\r\n")
        status, lines, body = split_response(data)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual([line.split(":")[0] for line in lines],
                         ["Server", "Date", "Content-type", "Content-length", "Last-Modified"])
        self.assertEqual(body, PAGE)
        modified = [line for line in lines if line.startswith("Last-Modified")][0][15:]
        data = self.server.raw(("GET /site.css HTTP/1.0\r\nIf-Modified-Since: %s\r\n\r\n"
                                % modified).encode())
        self.assertTrue(data.startswith(b"HTTP/1.0 304"), data)
        for path in (EVENTS, "/.well-known/tpws-live-reload/v/1/site.css"):
            with self.subTest(path):
                self.assertTrue(self.server.raw(("GET %s HTTP/1.0\r\n\r\n" % path).encode())
                                .startswith(b"HTTP/1.0 404"))


class Setting(unittest.TestCase):
    """The stored value turns live reload on; the run-only option leaves the store as it was."""

    def run_server(self, stored, args=()):
        server = Server(args=args)
        self.addCleanup(server.cleanup)
        with open(server.registry, "w", newline="") as f:
            f.write(registry_text({"LiveReload": stored}))
        server.write("index.html", PAGE)
        server.start()
        _, _, _, body = server.get("/index.html")
        self.assertEqual(server.stop(), 0)
        return b"<script>" in body, read_values(server.registry).get("LiveReload")

    def test_stored_and_run_only(self):
        cases = [("0", (), False, "0"), ("1", (), True, "1"), ("0", ("--live-reload",), True, "0")]
        for stored, args, on, kept in cases:
            with self.subTest(stored=stored, args=args):
                self.assertEqual(self.run_server(stored, args), (on, kept))


if __name__ == "__main__":
    unittest.main()

"""Plain files from the real server: the header block, HEAD, conditional requests, what is
refused (hidden names, FIFOs and devices), content types, and sizes beyond 4 GiB."""

import os
import re
import subprocess
import time
import unittest

from tpws_harness import ServerTestCase, read_all, split_response, wait_until
from http_helpers import (RFC_EXAMPLE_TIME, ask, check_bare_answer, check_standard_head,
                          set_mtime, write_store)

PAGE = b"<html><body><p>A page.</p></body></html>\n"
GROWING_SIZE = 32 * 1024 * 1024  # more than the socket buffers hold, so sending stalls
# Many sendfile steps long, in a pattern whose period (251 bytes) divides no step, so that a
# step sent twice or left out shows.
LONG = bytes(range(251)) * (4 * 1024 * 1024 // 251)


class FileAnswers(ServerTestCase):
    def prepare(self, server):
        set_mtime(server.write("page.html", PAGE), RFC_EXAMPLE_TIME)
        # Written 0.9 s after the full second: the sub-second part is not part of the date.
        set_mtime(server.write("late.html", PAGE), RFC_EXAMPLE_TIME, 900_000_000)
        server.write("empty.txt", b"")
        server.write("sub/.env", "SECRET=1")
        server.write("sub/visible.html", "visible")
        server.write(".secret.html", "hidden")
        server.write(".git/config", "[core]")
        server.write(".dot/deep/page.html", "deep")
        server.write(".dot/index.html", "default of a hidden folder")
        os.mkfifo(os.path.join(server.root, "pipe"))
        os.symlink("/dev/zero", os.path.join(server.root, "zero"))
        os.symlink("/dev/null", os.path.join(server.root, "null.html"))
        with open(os.path.join(server.root, "growing.bin"), "wb") as f:
            f.truncate(GROWING_SIZE)
        server.write("long.bin", LONG)

    def test_served_file_has_its_header_block_in_order(self):
        status, headers, body = ask(self.server, "GET /page.html HTTP/1.0")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        check_standard_head(self, headers)
        self.assertEqual(headers[2:], [
            "Content-type: text/html",
            "Content-length: %d" % len(PAGE),
            "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT",
        ])
        self.assertEqual(body, PAGE)

    def test_head_has_the_same_headers_and_no_body(self):
        for url in ("/page.html", "/empty.txt", "/sub/"):
            with self.subTest(url=url):
                _, get_headers, _ = ask(self.server, "GET %s HTTP/1.0" % url)
                status, headers, body = ask(self.server, "HEAD %s HTTP/1.0" % url)
                self.assertEqual(status, "HTTP/1.0 200 OK")
                check_standard_head(self, headers)
                self.assertEqual(headers[2:], get_headers[2:])
                self.assertEqual(body, b"")

    def test_zero_byte_file_has_length_zero_and_no_body(self):
        status, headers, body = ask(self.server, "GET /empty.txt HTTP/1.0")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(headers[2:4], ["Content-type: text/plain", "Content-length: 0"])
        self.assertEqual(body, b"")

    def test_if_modified_since(self):
        # RFC 1945, 10.9: an unmodified file is answered 304 without a body; anything that is
        # not a date is ignored and the file is sent in full.
        cases = [
            ("RFC 1123 date equal to the file's", "page.html",
             "Sun, 06 Nov 1994 08:49:37 GMT", 304),
            ("RFC 850 date", "page.html", "Sunday, 06-Nov-94 08:49:37 GMT", 304),
            ("asctime date", "page.html", "Sun Nov  6 08:49:37 1994", 304),
            ("a later date", "page.html", "Mon, 07 Nov 1994 00:00:00 GMT", 304),
            ("a length parameter after the date", "page.html",
             "Sun, 06 Nov 1994 08:49:37 GMT; length=42", 304),
            ("sub-second part of the file time dropped", "late.html",
             "Sun, 06 Nov 1994 08:49:37 GMT", 304),
            ("one second before the file's", "page.html", "Sun, 06 Nov 1994 08:49:36 GMT", 200),
            ("not a date", "page.html", "yesterday", 200),
            ("minute 61 is not a date", "page.html", "Sun, 06 Nov 1994 08:61:37 GMT", 200),
            ("an empty value", "page.html", "", 200),
        ]
        for name, target, since, code in cases:
            with self.subTest(name, since=since):
                answer = ask(self.server, "GET /%s HTTP/1.0" % target,
                             ["If-Modified-Since: " + since])
                if code == 304:
                    check_bare_answer(self, answer, "304 Not Modified")
                else:
                    status, headers, body = answer
                    self.assertEqual(status, "HTTP/1.0 200 OK")
                    self.assertIn("Content-length: %d" % len(PAGE), headers)
                    self.assertEqual(body, PAGE)

    def test_hidden_targets_are_forbidden(self):
        for url in ("/.secret.html", "/.git/config", "/.git", "/.git/", "/sub/.env",
                    "/.dot/deep/page.html", "/.dot/deep/", "/.secret.html/path/info",
                    "/%2esecret.html", "/sub/../.git/config"):
            with self.subTest(url=url):
                check_bare_answer(self, ask(self.server, "GET %s HTTP/1.0" % url),
                                  "403 Forbidden")
        status, _, body = ask(self.server, "GET /sub/visible.html HTTP/1.0")
        self.assertEqual((status, body), ("HTTP/1.0 200 OK", b"visible"))

    def test_fifo_and_devices_are_forbidden_without_a_hang(self):
        for url in ("/pipe", "/zero", "/null.html"):
            with self.subTest(url=url):
                # A server stuck opening the FIFO would leave the client to time out.
                check_bare_answer(self, ask(self.server, "GET %s HTTP/1.0" % url, timeout=3),
                                  "403 Forbidden")
        # The server is still there for the next client.
        status, _, body = ask(self.server, "GET /page.html HTTP/1.0", timeout=3)
        self.assertEqual((status, body), ("HTTP/1.0 200 OK", PAGE))

    def test_a_file_that_grows_meanwhile_sends_only_the_announced_length(self):
        with self.server.connect(timeout=10) as s:
            s.sendall(b"GET /growing.bin HTTP/1.0\r\n\r\n")
            data = s.recv(4096)
            time.sleep(0.2)  # the server fills the socket buffers and waits
            with open(os.path.join(self.server.root, "growing.bin"), "ab") as f:
                f.write(b"g" * (1024 * 1024))
            data += read_all(s)
        status, headers, body = split_response(data)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertIn("Content-length: %d" % GROWING_SIZE, headers)
        self.assertEqual(len(body), GROWING_SIZE)
        self.assertEqual(body.count(b"g"), 0)

    def test_long_answer_to_a_loopback_client_goes_under_reno_and_whole(self):
        with open("/proc/sys/net/ipv4/tcp_congestion_control") as f:
            if f.read().strip() == "reno":
                self.skipTest("the system's own congestion control is reno: no change to see")

        def server_side():
            # The server's end of the connection, as the kernel reports it.
            return subprocess.run(
                ["ss", "-tinH", "state", "established", "( sport = :%d )" % self.server.port],
                capture_output=True, text=True, timeout=10, check=True).stdout

        with self.server.connect(timeout=10) as s:
            s.sendall(b"GET /long.bin HTTP/1.0\r\n\r\n")
            data = s.recv(4096)
            # The client takes nothing more for now, so the answer stays in its first steps.
            wait_until(lambda: re.search(r"\breno\b", server_side()), timeout=5,
                       what="the long answer's socket under reno")
            data += read_all(s)
        status, headers, body = split_response(data)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertIn("Content-length: %d" % len(LONG), headers)
        self.assertTrue(body == LONG, "the body differs from the file")

    @unittest.skipIf(os.geteuid() == 0, "root may read any file")
    def test_unreadable_file_is_unavailable(self):
        path = self.server.write("locked.html", "locked", mode=0)
        self.addCleanup(os.chmod, path, 0o644)
        check_bare_answer(self, ask(self.server, "GET /locked.html HTTP/1.0"),
                          "503 Service Unavailable")


class ContentTypes(ServerTestCase):
    STORE_TYPE = "application/x-tpws-from-store"

    def prepare(self, server):
        write_store(server, {
            "HKEY_CLASSES_ROOT\\.tpx": {"Content Type": self.STORE_TYPE},
            "HKEY_CLASSES_ROOT\\.html": {"Content Type": "text/x-store-wins"},
            "HKEY_CLASSES_ROOT\\.notype": {"Other": "x"},
            "HKEY_CLASSES_ROOT\\.blank": {"Content Type": ""},
        })
        for name in ("a.tpx", "B.TPX", "page.html", "style.css", "PHOTO.PNG", "INDEX.HTM",
                     "x.zzqq", "README", "old.docs/README", "a.notype", "a.blank"):
            server.write(name, "content of " + name)

    def test_content_type_comes_from_the_store_then_the_system(self):
        system = os.path.exists("/etc/mime.types")
        cases = [
            ("registered in the store", "/a.tpx", "Content-type: " + self.STORE_TYPE),
            ("extension in another case", "/B.TPX", "Content-type: " + self.STORE_TYPE),
            ("the store before the system", "/page.html", "Content-type: text/x-store-wins"),
            ("a registered empty value", "/a.blank", "Content-type: "),
            ("from the system", "/style.css", "Content-type: text/css" if system else None),
            ("system, in another case", "/PHOTO.PNG",
             "Content-type: image/png" if system else None),
            ("system .htm", "/INDEX.HTM", "Content-type: text/html" if system else None),
            ("an unknown extension", "/x.zzqq", None),
            ("no dot at all", "/README", None),
            ("a dot only in a folder name", "/old.docs/README", None),
            ("a key without the value", "/a.notype", None),
        ]
        for name, url, expected in cases:
            with self.subTest(name, url=url):
                status, headers, body = ask(self.server, "GET %s HTTP/1.0" % url)
                self.assertEqual(status, "HTTP/1.0 200 OK")
                want = ([expected] if expected is not None else []) + [
                    "Content-length: %d" % len(body)]
                self.assertEqual(headers[2:-1], want)
                self.assertTrue(headers[-1].startswith("Last-Modified: "), headers)


class HugeFiles(ServerTestCase):
    SIZE = 5 * 1024 ** 3 + 3  # above 4 GiB, so the high half of the size matters

    def prepare(self, server):
        with open(os.path.join(server.root, "huge.img"), "wb") as f:
            f.truncate(self.SIZE)

    def test_length_of_a_file_above_4_gib_is_its_real_size(self):
        status, headers, body = ask(self.server, "HEAD /huge.img HTTP/1.0")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertIn("Content-length: %d" % self.SIZE, headers)
        self.assertEqual(body, b"")


if __name__ == "__main__":
    unittest.main()

"""The cache of small file answers: never stale, whatever is done to a cached file, and bounded
in bytes. Each answer of the caching server is held against that of a server without the cache
serving the same tree at the same moment."""

import os
import socket
import unittest

from tpws_harness import Server, read_all, split_response
from test_connection_memory import resident, sanitized

LOOPS = (1, 8)
BODY = b"the first text of the page\n" * 20


def fetch(port, path, headers=()):
    """(status line, headers without Date, body) of one GET on a new connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        lines = "".join("%s\r\n" % h for h in headers)
        s.sendall(("GET %s HTTP/1.0\r\n%s\r\n" % (path, lines)).encode())
        status, head, body = split_response(read_all(s))
    return status, [h for h in head if not h.startswith("Date:")], body


def rewrite(path):
    with open(path, "r+b") as f:
        f.write(b"THE")


def truncate(path):
    os.truncate(path, 7)


def rename_over(path):
    other = path + ".new"
    with open(other, "wb") as f:
        f.write(b"another file, renamed over the first\n")
    os.rename(other, path)


def touch(path):
    os.utime(path, (1000000000, 1000000000))


def unreadable(path):
    os.chmod(path, 0)


def delete(path):
    os.remove(path)


def move_folder(path):
    # The folder above goes away, and a new one with a new file takes its name.
    folder = os.path.dirname(path)
    os.rename(folder, folder + ".old")
    os.mkdir(folder)
    with open(path, "wb") as f:
        f.write(b"a new entry in a new folder\n")


def append(path):
    with open(path, "ab") as f:
        f.write(b"one more line\n")


CHANGES = [rewrite, truncate, rename_over, touch, unreadable, delete, move_folder, append]


class NeverStale(unittest.TestCase):
    def test_every_change_is_seen_by_the_next_request(self):
        for loops in LOOPS:
            cached = Server(args=["--threads", str(loops)])
            plain = Server(root=cached.root, args=["--threads", "1", "--cache-size", "0"])
            try:
                cached.start()
                plain.start()
                for change in CHANGES:
                    with self.subTest(loops=loops, change=change.__name__):
                        folder = os.path.join(cached.root, change.__name__)
                        os.makedirs(folder)
                        path = os.path.join(folder, "page.txt")
                        with open(path, "wb") as f:
                            f.write(BODY)
                        os.utime(path, (1500000000, 1500000000))
                        url = "/%s/page.txt" % change.__name__
                        # The first request fills the cache, the second is answered from it.
                        for _ in range(3):
                            self.assertEqual(fetch(cached.port, url), fetch(plain.port, url))
                        change(path)
                        # At once, with no pause: the change is in the kernel's queue already.
                        for headers in ((), ("Range: bytes=2-5",),
                                        ("If-Modified-Since: Fri, 14 Jul 2017 02:40:00 GMT",)):
                            got = fetch(cached.port, url, headers)
                            self.assertEqual(got, fetch(plain.port, url, headers), headers)
                        # And again, now that the new file may be cached in its turn.
                        self.assertEqual(fetch(cached.port, url), fetch(plain.port, url))
                        self.assertEqual(fetch(cached.port, url), fetch(plain.port, url))
            finally:
                for server in (plain, cached):
                    server.stop()
                plain.cleanup()
                cached.cleanup()

    def test_ranges_head_and_dates_of_a_cached_file_are_as_without_the_cache(self):
        cached = Server(args=["--threads", "2"])
        plain = Server(root=cached.root, args=["--threads", "1", "--cache-size", "0"])
        try:
            with open(os.path.join(cached.root, "a.css"), "wb") as f:
                f.write(BODY)
            os.utime(os.path.join(cached.root, "a.css"), (1500000000, 1500000000))
            cached.start()
            plain.start()
            cases = [(), ("Range: bytes=0-0",), ("Range: bytes=-10",), ("Range: bytes=9999-",),
                     ("Range: bytes=3-9, 20-30",),
                     ("If-Modified-Since: Fri, 14 Jul 2017 02:40:00 GMT",),
                     ("If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT",)]
            for headers in cases * 2:
                with self.subTest(headers=headers):
                    self.assertEqual(fetch(cached.port, "/a.css", headers),
                                     fetch(plain.port, "/a.css", headers))
            for _ in range(2):
                a = cached.get("/a.css", method="HEAD")
                b = plain.get("/a.css", method="HEAD")
                drop = lambda h: [x for x in h if x[0] != "Date"]  # noqa: E731
                self.assertEqual((a[0], drop(a[2]), a[3]), (b[0], drop(b[2]), b[3]))
        finally:
            for server in (plain, cached):
                server.stop()
            plain.cleanup()
            cached.cleanup()


class Bounded(unittest.TestCase):
    FILES = 600
    SIZE = 30 * 1024

    def test_the_bytes_held_stay_within_the_bound(self):
        server = Server(args=["--threads", "4", "--cache-size", str(2 << 20)])
        for i in range(self.FILES):
            with open(os.path.join(server.root, "f%d.bin" % i), "wb") as f:
                f.write(bytes([i % 251]) * self.SIZE)
        with server:
            fetch(server.port, "/f0.bin")
            before = resident(server.proc.pid)
            for round in range(2):
                for i in range(self.FILES):
                    status, _, body = fetch(server.port, "/f%d.bin" % i)
                    self.assertEqual((status, len(body), body[:1]),
                                     ("HTTP/1.0 200 OK", self.SIZE, bytes([i % 251])))
            grown = resident(server.proc.pid) - before
            # 18 MB of files went through a cache of 2 MiB.
            if not sanitized():
                self.assertLess(grown, 8 << 20)


if __name__ == "__main__":
    unittest.main()

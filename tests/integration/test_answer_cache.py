"""The cache of small file answers: never stale, whatever is done to a cached file, and bounded
in bytes. Each answer of the caching server is held against that of a server without the cache
serving the same tree at the same moment."""

import contextlib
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


@contextlib.contextmanager
def cached_and_plain(loops):
    """A server with the cache and one without it, serving the same tree."""
    cached = Server(args=["--threads", str(loops)])
    plain = Server(root=cached.root, args=["--threads", "1", "--cache-size", "0"])
    try:
        cached.start()
        plain.start()
        yield cached, plain
    finally:
        for server in (plain, cached):
            server.stop()
        plain.cleanup()
        cached.cleanup()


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
            with cached_and_plain(loops) as (cached, plain):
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

    def test_ranges_head_and_dates_of_a_cached_file_are_as_without_the_cache(self):
        with cached_and_plain(2) as (cached, plain):
            with open(os.path.join(cached.root, "a.css"), "wb") as f:
                f.write(BODY)
            os.utime(os.path.join(cached.root, "a.css"), (1500000000, 1500000000))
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


def watched_inodes(pid):
    """The inodes of every folder the process's inotify descriptors watch (/proc's fdinfo)."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fdinfo" % pid):
        try:
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                for line in f:
                    if line.startswith("inotify "):
                        fields = dict(p.split(":", 1) for p in line.split()[1:] if ":" in p)
                        inodes.add(int(fields["ino"], 16))
        except FileNotFoundError:
            pass
    return inodes


# Changes to a listed folder: each takes the folder, which holds page.txt and sub/ (both dated
# 2017), and must show in the folder's next page.
def new_entry(folder):
    with open(os.path.join(folder, "new.txt"), "wb") as f:
        f.write(b"x" * 5000)


def inside_subfolder(folder):
    # The subfolder's time is on the page; a new name in it moves that time.
    with open(os.path.join(folder, "sub", "deep.txt"), "wb") as f:
        f.write(b"deep\n")


def touch_subfolder(folder):
    os.utime(os.path.join(folder, "sub"), (1000000000, 1000000000))


def default_document(folder):
    with open(os.path.join(folder, "index.html"), "wb") as f:
        f.write(b"<p>now a page</p>\n")


def on_page(change):
    def apply(folder):
        change(os.path.join(folder, "page.txt"))
    apply.__name__ = change.__name__
    return apply


FOLDER_CHANGES = [on_page(c) for c in (rewrite, truncate, rename_over, touch, unreadable,
                                       delete, append)]
FOLDER_CHANGES += [new_entry, inside_subfolder, touch_subfolder, default_document]


class NeverStalePages(unittest.TestCase):
    def test_every_change_to_a_listed_folder_is_seen_by_the_next_request(self):
        for loops in LOOPS:
            with cached_and_plain(loops) as (cached, plain):
                for change in FOLDER_CHANGES + [move_folder]:
                    with self.subTest(loops=loops, change=change.__name__):
                        folder = os.path.join(cached.root, "l-" + change.__name__)
                        os.makedirs(os.path.join(folder, "sub"))
                        with open(os.path.join(folder, "page.txt"), "wb") as f:
                            f.write(BODY)
                        for name in ("page.txt", "sub", ""):
                            os.utime(os.path.join(folder, name), (1500000000, 1500000000))
                        url = "/l-%s/" % change.__name__
                        for _ in range(3):
                            self.assertEqual(fetch(cached.port, url), fetch(plain.port, url))
                        # The page is kept: its subfolder is watched.
                        sub = os.stat(os.path.join(folder, "sub")).st_ino
                        self.assertIn(sub, watched_inodes(cached.proc.pid))
                        if change is move_folder:
                            change(os.path.join(folder, "page.txt"))
                        else:
                            change(folder)
                        # At once: the change is in the kernel's queue already.
                        for _ in range(2):
                            got = fetch(cached.port, url)
                            # A redirect names the server's own port.
                            want = fetch(plain.port, url)
                            want = (want[0], [h.replace(":%d/" % plain.port, ":%d/" % cached.port)
                                              for h in want[1]], want[2])
                            self.assertEqual(got, want)
                        head = "HTTP/1.0 302" if change is default_document else "HTTP/1.0 200"
                        self.assertTrue(got[0].startswith(head), got[0])

    def test_a_page_with_a_link_is_composed_each_time(self):
        with cached_and_plain(2) as (cached, plain):
            outside = os.path.join(cached.root, "outside")
            os.makedirs(outside)
            target = os.path.join(outside, "target.txt")
            with open(target, "wb") as f:
                f.write(BODY)
            linked = os.path.join(cached.root, "linked")
            os.makedirs(os.path.join(linked, "sub"))
            os.symlink(target, os.path.join(linked, "link.txt"))
            for _ in range(2):
                self.assertEqual(fetch(cached.port, "/linked/"), fetch(plain.port, "/linked/"))
            # No watch sees the link's target: a change of it shows at once all the same.
            with open(target, "ab") as f:
                f.write(b"y" * 4000)
            os.utime(target, (1000000000, 1000000000))
            self.assertEqual(fetch(cached.port, "/linked/"), fetch(plain.port, "/linked/"))
            self.assertNotIn(os.stat(os.path.join(linked, "sub")).st_ino,
                             watched_inodes(cached.proc.pid))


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

    def test_the_pages_held_stay_within_the_bound(self):
        server = Server(args=["--threads", "4", "--cache-size", str(2 << 20)])
        folders, entries = 500, 40
        for i in range(folders):
            folder = os.path.join(server.root, "d%d" % i)
            os.makedirs(folder)
            for j in range(entries):
                # Long names make a page of about 24 KB.
                open(os.path.join(folder, ("%03d" % j) + "n" * 240), "wb").close()
        with server:
            fetch(server.port, "/d0/")
            before = resident(server.proc.pid)
            for round in range(2):
                for i in range(folders):
                    status, _, body = fetch(server.port, "/d%d/" % i)
                    self.assertEqual((status, body.count(b"<a href=\"/d%d/" % i)),
                                     ("HTTP/1.0 200 OK", entries))
            grown = resident(server.proc.pid) - before
            # 12 MB of pages went through a cache of 2 MiB.
            if not sanitized():
                self.assertLess(grown, 8 << 20)


if __name__ == "__main__":
    unittest.main()

"""Byte ranges of files (RFC 9110, section 14) from the real server, on one loop and on eight:
206 with the part, 416 with the size only, the whole file for every range that is ignored,
If-Range, If-Modified-Since before the range, and what never takes a range (HEAD, listings,
programs, status answers). Sizes 0, 1, a few hundred KiB and a sparse file past 4 GiB."""

import glob
import os
import random
import unittest

from tpws_harness import ServerTestCase
from http_helpers import (RFC_EXAMPLE_TIME, SETTINGS_KEY, ask, check_bare_answer,
                          check_standard_head, set_mtime, write_store)

DATE = "Sun, 06 Nov 1994 08:49:37 GMT"  # every file's Last-Modified
# More than the first chunk the server reads behind the header block (64 KiB), so a part far
# into it goes from the file to the socket by sendfile from its offset.
DATA = random.Random(18).randbytes(300_000)
BIG_SIZE = 4 * 1024 ** 3 + 16  # past 4 GiB, so offsets do not fit 32 bits
BIG_TAIL = b"tail of the file"  # its last 16 bytes; the rest is a hole that reads as zeros
BIG_MARK_AT = 2 ** 32 - 5
BIG_MARK = b"4GiB-mark"  # across the 4 GiB line


def big_bytes(first, last):
    """What the sparse file holds from first to last."""
    out = bytearray(last - first + 1)
    for at, data in ((BIG_MARK_AT, BIG_MARK), (BIG_SIZE - len(BIG_TAIL), BIG_TAIL)):
        for i, byte in enumerate(data):
            if first <= at + i <= last:
                out[at + i - first] = byte
    return bytes(out)


CONTENT = {"data.txt": DATA, "one.txt": b"x", "empty.txt": b""}

# name, file, Range lines, extra headers, expected: (first, last) for 206, "416", or "whole".
RANGE_CASES = [
    ("first bytes", "data.txt", ["bytes=0-9"], [], (0, 9)),
    ("inside the file", "data.txt", ["bytes=1000-1999"], [], (1000, 1999)),
    ("from far into the file to its end", "data.txt", ["bytes=200000-"], [], (200000, 299999)),
    ("the last bytes", "data.txt", ["bytes=-300"], [], (299700, 299999)),
    ("last position past the end is cut", "data.txt", ["bytes=299990-999999999"], [],
     (299990, 299999)),
    ("suffix longer than the file gives all of it", "data.txt", ["bytes=-999999"], [],
     (0, 299999)),
    ("unit in capitals", "data.txt", ["Bytes=5-6"], [], (5, 6)),
    ("first position at the size", "data.txt", ["bytes=300000-"], [], "416"),
    ("first position past the size", "data.txt", ["bytes=400000-400001"], [], "416"),
    ("empty suffix", "data.txt", ["bytes=-0"], [], "416"),
    ("the byte of a file of one", "one.txt", ["bytes=0-0"], [], (0, 0)),
    ("suffix of a file of one", "one.txt", ["bytes=-5"], [], (0, 0)),
    ("past the byte of a file of one", "one.txt", ["bytes=1-"], [], "416"),
    ("range of an empty file", "empty.txt", ["bytes=0-"], [], "416"),
    ("suffix of an empty file", "empty.txt", ["bytes=-1"], [], "416"),
    ("last bytes past 4 GiB", "big.txt", ["bytes=4294967296-"], [],
     (BIG_SIZE - 16, BIG_SIZE - 1)),
    ("across the 4 GiB line", "big.txt", ["bytes=4294967290-4294967299"], [],
     (4294967290, 4294967299)),
    ("suffix of the big file", "big.txt", ["bytes=-20"], [], (BIG_SIZE - 20, BIG_SIZE - 1)),
    ("at the size of the big file", "big.txt", ["bytes=4294967312-"], [], "416"),
    ("last before first", "data.txt", ["bytes=10-5"], [], "whole"),
    ("a number that overflows", "data.txt", ["bytes=99999999999999999999-"], [], "whole"),
    ("two ranges", "data.txt", ["bytes=0-1,5-6"], [], "whole"),
    ("two Range lines", "data.txt", ["bytes=0-1", "bytes=5-6"], [], "whole"),
    ("another unit", "data.txt", ["items=0-1"], [], "whole"),
    ("no range at all", "data.txt", ["bytes=abc"], [], "whole"),
    ("malformed range of an empty file", "empty.txt", ["bytes=5-1"], [], "whole"),
    ("If-Range equal to Last-Modified", "data.txt", ["bytes=3-4"], ["If-Range: " + DATE],
     (3, 4)),
    ("If-Range of another date", "data.txt", ["bytes=3-4"],
     ["If-Range: Sun, 06 Nov 1994 08:49:38 GMT"], "whole"),
    ("If-Range of the same time in another form", "data.txt", ["bytes=3-4"],
     ["If-Range: Sunday, 06-Nov-94 08:49:37 GMT"], "whole"),
    ("If-Range holding an entity tag", "data.txt", ["bytes=3-4"], ['If-Range: "v1"'], "whole"),
    ("unsatisfiable range after another If-Range", "data.txt", ["bytes=400000-"],
     ["If-Range: yesterday"], "whole"),
    ("If-Modified-Since an earlier date", "data.txt", ["bytes=3-4"],
     ["If-Modified-Since: Sat, 05 Nov 1994 08:49:37 GMT"], (3, 4)),
]


class RangeAnswers:
    """The cases, for a server with the loops of the class that mixes this in."""

    def prepare(self, server):
        write_store(server, {SETTINGS_KEY: {"LoggingOn": "1"}})
        for name, data in CONTENT.items():
            set_mtime(server.write(name, data), RFC_EXAMPLE_TIME)
        set_mtime(server.write("sub/in-folder.txt", "listed"), RFC_EXAMPLE_TIME)
        server.write("cgi/hello.bat", "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\n"
                                      "from a program'\n", 0o755)
        big = os.path.join(server.root, "big.txt")
        with open(big, "wb") as f:
            f.truncate(BIG_SIZE)
            f.seek(BIG_MARK_AT)
            f.write(BIG_MARK)
            f.seek(BIG_SIZE - len(BIG_TAIL))
            f.write(BIG_TAIL)
        set_mtime(big, RFC_EXAMPLE_TIME)

    def expected_bytes(self, name, first, last):
        if name == "big.txt":
            return big_bytes(first, last)
        return CONTENT[name][first:last + 1]

    def test_range_table(self):
        _, whole_head, _ = ask(self.server, "GET /data.txt HTTP/1.0")
        for name, target, ranges, extra, expected in RANGE_CASES:
            headers = ["Range: " + r for r in ranges] + extra
            with self.subTest(name, target=target, headers=headers):
                status, head, body = ask(self.server, "GET /%s HTTP/1.0" % target, headers)
                check_standard_head(self, head)
                size = BIG_SIZE if target == "big.txt" else len(CONTENT[target])
                if expected == "416":
                    self.assertEqual(status, "HTTP/1.0 416 Range Not Satisfiable")
                    self.assertEqual(head[2:], ["Content-Range: bytes */%d" % size])
                    self.assertEqual(body, b"")
                elif expected == "whole":
                    self.assertEqual(status, "HTTP/1.0 200 OK")
                    self.assertEqual(head[2:], ["Content-type: text/plain",
                                                "Content-length: %d" % size,
                                                "Last-Modified: " + DATE])
                    self.assertEqual(body, CONTENT[target])
                    if target == "data.txt":
                        self.assertEqual(head[2:], whole_head[2:])
                else:
                    first, last = expected
                    self.assertEqual(status, "HTTP/1.0 206 Partial Content")
                    self.assertEqual(head[2:], [
                        "Content-type: text/plain",
                        "Content-length: %d" % (last - first + 1),
                        "Content-Range: bytes %d-%d/%d" % (first, last, size),
                        "Last-Modified: " + DATE,
                    ])
                    self.assertEqual(body, self.expected_bytes(target, first, last))

    def test_not_modified_wins_over_the_range(self):
        for headers in (["Range: bytes=0-1"],
                        ["Range: bytes=0-1", "If-Range: " + DATE],
                        ["Range: bytes=999999-"]):
            with self.subTest(headers=headers):
                answer = ask(self.server, "GET /data.txt HTTP/1.0",
                             headers + ["If-Modified-Since: " + DATE])
                check_bare_answer(self, answer, "304 Not Modified")

    def test_what_takes_no_range(self):
        cases = [
            ("HEAD of a file", "HEAD /data.txt HTTP/1.0"),
            ("HEAD of an empty file", "HEAD /empty.txt HTTP/1.0"),
            ("a listing", "GET /sub/ HTTP/1.0"),
            ("a program", "GET /cgi/hello.bat? HTTP/1.0"),
            ("not found", "GET /missing.txt HTTP/1.0"),
            ("a folder's redirect", "GET /sub HTTP/1.0"),
        ]
        # The program runs: its answer is its output, not the file.
        self.assertEqual(ask(self.server, "GET /cgi/hello.bat? HTTP/1.0")[2], b"from a program")
        for name, line in cases:
            for range_value in ("bytes=0-1", "bytes=999999-", "bytes=-0"):
                with self.subTest(name, range=range_value):
                    plain_status, plain_head, plain_body = ask(self.server, line)
                    status, head, body = ask(self.server, line, ["Range: " + range_value])
                    self.assertEqual(status, plain_status)
                    self.assertNotIn("206", status)
                    self.assertNotIn("416", status)
                    self.assertEqual(head[2:], plain_head[2:])
                    self.assertEqual(body, plain_body)

    def test_hit_list_and_log(self):
        ask(self.server, "GET /data.txt HTTP/1.0", ["Range: bytes=0-9"])
        ask(self.server, "GET /data.txt HTTP/1.0")
        ask(self.server, "GET /data.txt HTTP/1.0", ["Range: bytes=999999-"])
        lines = self.server.wait_for_lines(3)
        self.assertEqual(self.server.stop(), 0)
        # A part is a hit of its file, counted with the whole; the 416 is a status item.
        fields = [line.split("\t")[1:] for line in lines]
        self.assertEqual(fields, [
            ["data.txt", self.server.root + "/", "1", "/data.txt"],
            ["data.txt", self.server.root + "/", "2", "/data.txt"],
            ["416 Range Not Satisfiable", "", "1", "/data.txt"],
        ])
        logs = glob.glob(os.path.join(self.server.cwd, "*.hsl"))
        self.assertEqual(len(logs), 1, logs)
        with open(logs[0], "rb") as f:
            rows = f.read().decode().split("\r\n")[2:]
        self.assertEqual([row[:6] for row in rows], [" 206  ", " 200  ", " 416  ", ""])


class RangesOnOneLoop(RangeAnswers, ServerTestCase):
    server_args = ("--threads", "1")


class RangesOnEightLoops(RangeAnswers, ServerTestCase):
    server_args = ("--threads", "8")


if __name__ == "__main__":
    unittest.main()

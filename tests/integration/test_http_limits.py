"""Requests past the server's bounds are answered "400 Bad Request", and the client can read
the whole answer: the connection ends without a reset even though input was left unread."""

import unittest

from tpws_harness import ServerTestCase, split_response
from http_helpers import check_bare_answer

LINE_LIMIT = 8 * 1024
HEAD_LIMIT = 64 * 1024
BODY_LIMIT = 64 * 1024 * 1024


class Limits(ServerTestCase):
    def prepare(self, server):
        server.write("x.html", "x")

    def test_requests_past_a_limit_get_400_and_the_whole_answer(self):
        header = b"X-Filler: " + b"f" * 90 + b"\r\n"
        cases = [
            ("an over-long request line",
             b"GET /" + b"a" * (LINE_LIMIT + 10) + b" HTTP/1.0\r\n\r\n"),
            ("an over-long line that never ends", b"GET /x.html HTTP/1.0\r\nX: " + b"b" * 100000),
            ("an over-long header line",
             b"GET /x.html HTTP/1.0\r\nX-Long: " + b"c" * (LINE_LIMIT + 10) + b"\r\n\r\n"),
            ("too many header bytes",
             b"GET /x.html HTTP/1.0\r\n" + header * (HEAD_LIMIT // len(header) + 10) + b"\r\n"),
            ("a body over 64 MiB",
             b"POST /x.exe HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % (BODY_LIMIT + 1)
             + b"z" * 200000),
            ("a huge length on a GET",
             b"GET /x.html HTTP/1.0\r\nContent-Length: 99999999999999\r\n\r\n" + b"z" * 1000),
        ]
        for name, data in cases:
            with self.subTest(name):
                # read_all fails on a reset, so the answer must arrive and end in order.
                check_bare_answer(self, split_response(self.server.raw(data)), "400 Bad Request")
        # Each of them still reached the document as a hit.
        lines = self.server.wait_for_lines(len(cases))
        self.assertEqual(sum("\t400 Bad Request\t" in line for line in lines), len(cases), lines)

    def test_requests_at_the_limits_are_served(self):
        line = b"GET /x.html HTTP/1.0\r\nX: " + b"d" * (LINE_LIMIT - 3) + b"\r\n\r\n"
        status, _, body = split_response(self.server.raw(line))
        self.assertEqual((status, body), ("HTTP/1.0 200 OK", b"x"))


if __name__ == "__main__":
    unittest.main()

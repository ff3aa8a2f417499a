"""Dispatch against the real server: the method rules, redirects to default documents and
programs, and the mapping of URLs onto the root folder, which no URL may leave."""

import os
import shutil
import tempfile
import unittest

from tpws_harness import Server, ServerTestCase
from http_helpers import ask, check_bare_answer, check_standard_head


class Dispatch(ServerTestCase):
    def prepare(self, server):
        # The root has two default documents; default.htm comes first in the order of trial.
        server.write("index.html", "root index.html")
        server.write("default.htm", "root default.htm")
        server.write("x.html", "<p>x</p>")
        server.write("100%.html", "percent")
        server.write("a%zz.html", "not an escape")
        server.write("a/keep.txt", "a")
        server.write("prog.exe", "MZ not run without a query")
        server.write("lib.dll", "a library")
        server.write("docs/index.html", "i")
        server.write("docs/default.htm", "d")
        server.write("both/default.html", "document")
        server.write("both/default.exe", "program")
        server.write("apps/default.bat", "echo bat")
        server.write("apps/default.exe", "exe")
        server.write("batonly/default.bat", "echo bat")
        server.write("odd/index.htm", "a file after a folder of a default's name")
        os.makedirs(os.path.join(server.root, "odd", "default.html"))
        os.makedirs(os.path.join(server.root, "plain"))
        server.write("a\r\nSet-Cookie: x=1/index.html", "a folder whose name ends a line")
        for folder in self.ODD_FOLDERS:
            server.write(folder + "/index.html", "in " + folder)

    # Names that a URL path cannot carry as they are, each with its encoded form.
    ODD_FOLDERS = {"sp ace": "sp%20ace", "q?x": "q%3Fx", "h#sh": "h%23sh", "100%": "100%25",
                   "caf\u00e9": "caf%C3%A9"}

    def url(self, path):
        return "http://localhost:%d%s" % (self.server.port, path)

    def test_not_found_is_exactly_four_lines(self):
        # RFC 1945, 6: the status line, general and response headers, the empty line.
        for url in ("/missing", "/missing/x", "/a/missing", "/plain/missing/deeper"):
            with self.subTest(url=url):
                check_bare_answer(self, ask(self.server, "GET %s HTTP/1.0" % url), "404 Not Found")

    def test_unimplemented_requests_are_exactly_four_lines(self):
        cases = [
            ("another method", "DELETE /x.html HTTP/1.0", [], b""),
            ("PUT", "PUT /x.html HTTP/1.0", ["Content-Length: 2"], b"ab"),
            ("GET with a body", "GET /x.html HTTP/1.0", ["Content-Length: 3"], b"abc"),
            ("HEAD with a body", "HEAD /x.html HTTP/1.0", ["Content-Length: 1"], b"a"),
            ("POST without a length", "POST /prog.exe HTTP/1.0", [], b""),
            ("POST with length 0", "POST /prog.exe HTTP/1.0", ["Content-Length: 0"], b""),
            ("a negative length", "GET /x.html HTTP/1.0", ["Content-Length: -5"], b""),
            ("a library is never run", "GET /lib.dll? HTTP/1.0", [], b""),
        ]
        for name, line, headers, body in cases:
            with self.subTest(name, line=line):
                check_bare_answer(self, ask(self.server, line, headers, body),
                                  "501 Not Implemented")

    def test_methods_match_without_regard_to_case(self):
        for method in ("get", "Get", "gEt"):
            with self.subTest(method=method):
                status, _, body = ask(self.server, "%s /x.html HTTP/1.0" % method)
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertEqual(body, b"<p>x</p>")
        status, _, body = ask(self.server, "head /x.html HTTP/1.0")
        self.assertEqual((status, body), ("HTTP/1.0 200 OK", b""))

    def test_folders_redirect_to_their_default_document_or_program(self):
        cases = [
            ("first of the default documents", "GET", "/", "/default.htm"),
            ("the folder without a slash", "GET", "/docs", "/docs/default.htm"),
            ("the folder with a slash", "GET", "/docs/", "/docs/default.htm"),
            ("a document before a program", "GET", "/both", "/both/default.html"),
            ("exe before bat, run by the query", "GET", "/apps", "/apps/default.exe?"),
            ("bat alone, without a slash", "GET", "/batonly", "/batonly/default.bat?"),
            ("bat alone, with a slash", "GET", "/batonly/", "/batonly/default.bat?"),
            ("a folder named like a default is skipped", "GET", "/odd/", "/odd/index.htm"),
            ("HEAD redirects too", "HEAD", "/docs", "/docs/default.htm"),
            # The folder's CR LF must not end the Location header and start another.
            ("control bytes of a folder name are escaped", "GET",
             "/a%0D%0ASet-Cookie:%20x=1/", "/a%0D%0ASet-Cookie:%20x=1/index.html"),
        ]
        for name, method, url, target in cases:
            with self.subTest(name, url=url):
                status, headers, body = ask(self.server, "%s %s HTTP/1.0" % (method, url))
                self.assertEqual(status, "HTTP/1.0 302 Redirection")
                check_standard_head(self, headers)
                # The redirect names an absolute URL (RFC 1945, 10.11).
                self.assertEqual(headers[2:], ["Location: " + self.url(target)])
                self.assertEqual(body, b"")

    def test_redirects_to_folders_with_odd_names_lead_to_their_document(self):
        for folder, encoded in self.ODD_FOLDERS.items():
            with self.subTest(folder=folder):
                status, headers, _ = ask(self.server, "GET /%s HTTP/1.0" % encoded)
                self.assertEqual(status, "HTTP/1.0 302 Redirection")
                location = "Location: " + self.url("/%s/index.html" % encoded)
                self.assertEqual(headers[2:], [location])
                # What a browser asks for next: the path of the URL as it stands.
                target = headers[2][len("Location: " + self.url("")):]
                status, _, body = ask(self.server, "GET %s HTTP/1.0" % target)
                self.assertEqual((status, body.decode()), ("HTTP/1.0 200 OK", "in " + folder))

    def test_folder_without_defaults_is_answered_alike_with_or_without_slash(self):
        for url in ("/plain", "/plain/"):
            with self.subTest(url=url):
                status, headers, body = ask(self.server, "GET %s HTTP/1.0" % url)
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertEqual(len(headers), 2, headers)
                self.assertIn(b"<strong>empty</strong>", body)

    def test_paths_that_leave_the_root_are_bad_requests(self):
        urls = [
            "/../x.html",
            "/%2e%2e/x.html",
            "/%2E%2E/x.html",
            "/.%2e/x.html",
            "/%2e./x.html",
            "/..%2fx.html",
            "/..%2Fx.html",
            "/%2e%2e%2fx.html",
            "/a/../../x.html",
            "/a/%2e%2e/%2e%2e/x.html",
            "/a%2f..%2f..%2fx.html",
            "/./../x.html",
            "//../x.html",
            "/a/..//../x.html",
            "x.html",       # without "/": a name beside the root folder
            "..%2fx.html",
            "/" + "a" * 4200,  # longer than any full path may be
        ]
        for url in urls:
            with self.subTest(url=url):
                check_bare_answer(self, ask(self.server, "GET %s HTTP/1.0" % url),
                                  "400 Bad Request")

    def test_dot_segments_that_stay_inside_are_served(self):
        for url in ("/a/../x.html", "/a/%2e%2e/x.html", "/%2e/x.html", "//x.html", "/./a/../x.html",
                    "/x.html/extra/path"):
            with self.subTest(url=url):
                status, _, body = ask(self.server, "GET %s HTTP/1.0" % url)
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertEqual(body, b"<p>x</p>")

    def test_nul_in_the_decoded_url_is_a_bad_request(self):
        for url in ("/x.html%00", "/x%00.html", "/%00", "/x.html%00.txt", "/a/%00/../x.html"):
            with self.subTest(url=url):
                check_bare_answer(self, ask(self.server, "GET %s HTTP/1.0" % url),
                                  "400 Bad Request")

    def test_percent_without_two_hex_digits_stays_as_it_is(self):
        for url, body in (("/100%.html", b"percent"), ("/a%zz.html", b"not an escape"),
                          ("/100%25.html", b"percent")):
            with self.subTest(url=url):
                status, _, got = ask(self.server, "GET %s HTTP/1.0" % url)
                self.assertEqual((status, got), ("HTTP/1.0 200 OK", body))

    def test_program_runs_need_a_program(self):
        cases = [
            ("a query on a page", "GET /x.html?x=1 HTTP/1.0", [], b""),
            ("a bare query mark", "GET /x.html? HTTP/1.0", [], b""),
            ("POST to a page", "POST /x.html HTTP/1.0", ["Content-Length: 3"], b"a=1"),
        ]
        for name, line, headers, body in cases:
            with self.subTest(name, line=line):
                check_bare_answer(self, ask(self.server, line, headers, body), "400 Bad Request")
        # Without a query a program is just a file.
        status, _, body = ask(self.server, "GET /prog.exe HTTP/1.0")
        self.assertEqual((status, body), ("HTTP/1.0 200 OK", b"MZ not run without a query"))


class CaseSensitiveContainment(unittest.TestCase):
    """The root test compares bytes: a root ".../Web" does not contain ".../web", even on a
    file system that would find the same folder."""

    def test_a_root_spelled_in_another_case_is_outside(self):
        parent = tempfile.mkdtemp(prefix="tpws-case-")
        self.addCleanup(shutil.rmtree, parent, True)
        for folder in ("Web", "web", "Web2"):
            os.makedirs(os.path.join(parent, folder))
            with open(os.path.join(parent, folder, "x.html"), "w") as f:
                f.write(folder)
        server = Server(root=os.path.join(parent, "Web"))
        self.addCleanup(server.cleanup)
        server.start()
        for url in ("/../web/x.html", "/../WEB/x.html", "/../Web2/x.html", "2/x.html"):
            with self.subTest(url=url):
                check_bare_answer(self, ask(server, "GET %s HTTP/1.0" % url), "400 Bad Request")
        status, _, body = ask(server, "GET /../Web/x.html HTTP/1.0")
        self.assertEqual((status, body), ("HTTP/1.0 200 OK", b"Web"))
        self.assertEqual(server.stop(), 0)


class TopFolderAsRoot(unittest.TestCase):
    def test_redirect_under_the_top_folder_keeps_its_leading_slash(self):
        folder = tempfile.mkdtemp(prefix="tpws-top-")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "index.html"), "w") as f:
            f.write("top")
        server = Server(root="//")  # normalises to "/"
        self.addCleanup(server.cleanup)
        server.start()
        status, headers, _ = ask(server, "GET %s HTTP/1.0" % folder)
        self.assertEqual(status, "HTTP/1.0 302 Redirection")
        self.assertEqual(headers[2:], ["Location: http://localhost:%d%s/index.html"
                                       % (server.port, folder)])
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()

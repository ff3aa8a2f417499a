"""Folder listings from the real server: the page byte for byte with and without icons, the
root page against a subfolder's, size texts, order, hidden entries, and names that must not
turn into markup or broken links."""

import html
import os
import re
import shutil
import unittest

from tpws_harness import ServerTestCase
from http_helpers import (RFC_EXAMPLE_TIME, SETTINGS_KEY, ask, check_bare_answer,
                          listing_stamp, set_mtime, write_store)

STAMP = listing_stamp(RFC_EXAMPLE_TIME)


def image(name):
    return ('<img src="/TolvanGraphics/%s.gif" align=bottom alt="     " border=0 width=16 '
            'height=16>' % name)


EXPLANATION = ("The URL specified is a folder that does not contain a default document or "
               "application. The following is a listing of what documents and subfolders it "
               "does have; please select one:<p>\n")


def entry(size, href, name, icon=""):
    return ' %-15s %s <a href="%s">%s%s</a>\n' % (STAMP, size, href, icon, name)


def freeze_times(root):
    """Gives every entry below root the same last-write time, folders last."""
    for folder, names, files in os.walk(root, topdown=False):
        for name in names + files:
            set_mtime(os.path.join(folder, name), RFC_EXAMPLE_TIME)


def listing(server, url):
    status, headers, body = ask(server, "GET %s HTTP/1.0" % url)
    assert status == "HTTP/1.0 200 OK", (url, status)
    assert len(headers) == 2, headers  # neither "Content-type" nor "Content-length"
    return body.decode("utf-8")


class Pages(ServerTestCase):
    """A small root listed in full: icons on, as SvrAdmin exists and the store allows them."""

    icons = True
    admin_folder = True

    def prepare(self, server):
        if self.admin_folder:
            os.makedirs(os.path.join(server.root, "SvrAdmin"))
        server.write("small/f.txt", "12345")
        os.makedirs(os.path.join(server.root, "small", "inner"))
        server.write("top.txt", "t" * 2000)
        freeze_times(server.root)
        if not self.icons and self.admin_folder:
            write_store(server, {SETTINGS_KEY: {"ListIcon": "0"}})

    def icon(self, name):
        return image(name) if self.icons else ""

    def test_root_page_explains_and_has_no_parent_link(self):
        folder = self.icon("Folder")
        expected = (
            "<html><h1>http://localhost/</h1><p>\n" + EXPLANATION +
            "<pre> Last Modified       Size %sName\n<hr>\n" % self.icon("Blank") +
            entry("  Folder", "/small", "small", folder) +
            (entry("  Folder", "/SvrAdmin", "SvrAdmin", folder) if self.admin_folder else "") +
            entry("      1K", "/top.txt", "top.txt", self.icon("File")) +
            "</pre>\n\r\n")
        self.assertEqual(listing(self.server, "/"), expected)

    def test_subfolder_page_has_a_parent_link_and_no_explanation(self):
        expected = (
            "<html><h1>http://localhost/small</h1><p>\n"
            "<pre> Last Modified       Size %sName\n<hr>\n" % self.icon("Blank") +
            entry("  Folder", "/small/inner", "inner", self.icon("Folder")) +
            entry("    &lt; 1K", "/small/f.txt", "f.txt", self.icon("File")) +
            "</pre>\n"
            '<hr><h3><a href=".">%s Parent Folder</a></h3>\n\r\n' % self.icon("Prev"))
        self.assertEqual(listing(self.server, "/small"), expected)
        # With a slash the title keeps it; the links are the same.
        self.assertEqual(listing(self.server, "/small/"),
                         expected.replace("/small</h1>", "/small/</h1>"))


class PagesWithIconsSwitchedOff(Pages):
    """SvrAdmin exists, but the store's ListIcon is "0"."""

    icons = False


class PagesWithoutAdminFolder(Pages):
    """No SvrAdmin folder under the root: icons are off whatever the store says."""

    icons = False
    admin_folder = False


class Entries(ServerTestCase):
    NAMES = ['<b>bold<b> & "q".txt', "what?.txt", "100%.txt", "#hash.txt", "caf\u00e9.txt",
             "a b.txt"]

    def prepare(self, server):
        sizes = {"zero": 0, "k1023": 1023, "k1024": 1024, "k2047": 2047, "m1": 1048576}
        for name, size in sizes.items():
            server.write("sizes/" + name, b"s" * size)
        with open(os.path.join(server.root, "sizes", "g4"), "wb") as f:
            f.truncate(4 * 1024 ** 3)  # sparse; the high half of the size is 1
        os.makedirs(os.path.join(server.root, "sizes", "folder"))
        for name in self.NAMES:
            server.write("names/" + name, "content of " + name)
        server.write("my docs/a b.txt", "spaced")
        server.write("<i>dir/f", "f")
        for name in ("Zeta/", "alpha/", "Beta.txt", "alpha.txt", "beta2.txt", "_under.txt"):
            if name.endswith("/"):
                os.makedirs(os.path.join(server.root, "order", name))
            else:
                server.write("order/" + name, "o")
        server.write("hidden/.env", "x")
        server.write("hidden/.git/config", "x")
        server.write("hidden/shown.txt", "x")
        server.write("only-hidden/.x", "x")
        os.makedirs(os.path.join(server.root, "void"))
        freeze_times(server.root)

    def test_size_texts(self):
        page = listing(self.server, "/sizes")
        cases = [("zero", "    &lt; 1K"), ("k1023", "    &lt; 1K"), ("k1024", "      1K"),
                 ("k2047", "      1K"), ("m1", "   1024K"), ("g4", "   &gt; 4GB"),
                 ("folder", "  Folder")]
        for name, size in cases:
            with self.subTest(name=name, size=size):
                self.assertIn(entry(size, "/sizes/" + name, name), page)

    def test_folders_first_then_names_without_regard_to_case(self):
        names = re.findall(r'<a href="/order/[^"]*">([^<]*)</a>', listing(self.server, "/order"))
        self.assertEqual(names, ["alpha", "Zeta", "_under.txt", "alpha.txt", "Beta.txt",
                                 "beta2.txt"])

    def test_hidden_entries_are_not_listed(self):
        names = re.findall(r'<a href="/[^"]*">([^<]*)</a>', listing(self.server, "/hidden"))
        self.assertEqual(names, ["shown.txt"])
        for url in ("/only-hidden", "/void/"):
            with self.subTest(url=url):
                page = listing(self.server, url)
                self.assertIn("<hr>\n<strong>empty</strong>\n</pre>\n", page)
                self.assertNotIn("<a href=\"/", page)

    def test_names_show_as_text_and_link_to_themselves(self):
        page = listing(self.server, "/names")
        self.assertNotIn("<b>", page)
        self.assertIn('>&lt;b&gt;bold&lt;b&gt; &amp; &quot;q&quot;.txt</a>', page)
        links = dict((html.unescape(name), html.unescape(href)) for href, name in
                     re.findall(r'<a href="(/names/[^"]*)">([^<]*)</a>', page))
        self.assertEqual(sorted(links), sorted(self.NAMES))
        self.assertEqual(links["a b.txt"], "/names/a%20b.txt")
        for name, href in links.items():
            with self.subTest(name=name, href=href):
                # RFC 3986, 3.3: nothing a path may not carry stands unencoded in the link.
                self.assertRegex(href, r"^[A-Za-z0-9\-._~!$&'()*+,;=:@/%]*$")
                status, _, body = ask(self.server, "GET %s HTTP/1.0" % href)
                self.assertEqual((status, body.decode()), ("HTTP/1.0 200 OK",
                                                           "content of " + name))

    def test_folder_names_in_title_and_links_are_escaped(self):
        page = listing(self.server, "/my%20docs")
        self.assertIn("<h1>http://localhost/my docs</h1>", page)
        self.assertIn('<a href="/my%20docs/a%20b.txt">a b.txt</a>', page)
        page = listing(self.server, "/%3Ci%3Edir/")
        self.assertIn("<h1>http://localhost/&lt;i&gt;dir/</h1>", page)
        self.assertIn('<a href="/%3Ci%3Edir/f">f</a>', page)
        self.assertNotIn("<i>", page)


class LargeFolder(ServerTestCase):
    """A page many times the piece it is sent in comes through whole, in order."""

    COUNT = 2500

    def prepare(self, server):
        for i in range(self.COUNT):
            server.write("many/file-%05d.txt" % i, "x")
        freeze_times(server.root)

    def test_page_arrives_whole(self):
        expected = ("<html><h1>http://localhost/many/</h1><p>\n"
                    "<pre> Last Modified       Size Name\n<hr>\n" +
                    "".join(entry("    &lt; 1K", "/many/file-%05d.txt" % i, "file-%05d.txt" % i)
                            for i in range(self.COUNT)) +
                    "</pre>\n"
                    '<hr><h3><a href="."> Parent Folder</a></h3>\n\r\n')
        self.assertGreater(len(expected), 3 * 64 * 1024)
        self.assertEqual(listing(self.server, "/many/"), expected)


class ListingsOff(ServerTestCase):
    def prepare(self, server):
        write_store(server, {SETTINGS_KEY: {"AllowListing": "0"}})
        server.write("sub/f.txt", "f")
        server.write("docs/index.html", "still redirected")

    def test_folders_without_a_default_are_forbidden(self):
        for line in ("GET / HTTP/1.0", "GET /sub HTTP/1.0", "GET /sub/ HTTP/1.0",
                     "HEAD /sub HTTP/1.0"):
            with self.subTest(line=line):
                check_bare_answer(self, ask(self.server, line), "403 Forbidden")
        status, _, _ = ask(self.server, "GET /docs HTTP/1.0")
        self.assertEqual(status, "HTTP/1.0 302 Redirection")
        status, _, body = ask(self.server, "GET /sub/f.txt HTTP/1.0")
        self.assertEqual((status, body), ("HTTP/1.0 200 OK", b"f"))


# The superuser reads any folder; without the two capabilities that let it, it meets the
# folder's mode like anybody else.
SETPRIV = shutil.which("setpriv")
AS_PLAIN_USER = (["setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"]
                 if os.geteuid() == 0 else [])


@unittest.skipIf(os.geteuid() == 0 and not SETPRIV, "as root, needs setpriv to give up reading every folder")
class UnreadableFolder(ServerTestCase):
    """A folder the server may enter but not read is refused, not shown as an empty listing;
    a file in it can still be fetched by its name."""

    def prepare(self, server):
        server.write("locked/inside.txt", "in")
        self.locked = os.path.join(server.root, "locked")
        os.chmod(self.locked, 0o311)
        command = server.command
        server.command = lambda: AS_PLAIN_USER + command()

    def tearDown(self):
        os.chmod(self.locked, 0o755)
        super().tearDown()

    def test_listing_is_forbidden(self):
        for line in ("GET /locked HTTP/1.0", "GET /locked/ HTTP/1.0", "HEAD /locked HTTP/1.0"):
            with self.subTest(line=line):
                check_bare_answer(self, ask(self.server, line), "403 Forbidden")
        status, _, body = ask(self.server, "GET /locked/inside.txt HTTP/1.0")
        self.assertEqual((status, body), ("HTTP/1.0 200 OK", b"in"))


if __name__ == "__main__":
    unittest.main()

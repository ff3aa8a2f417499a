"""A real browser against the real server: headless Chromium loads the sample site's home
page (through the redirect to its default document), a plain text file and a folder listing,
and the test reads back the document the browser built."""

import html.parser
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from tpws_harness import ServerTestCase

SAMPLE_SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "samples",
                           "webroot")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
MARKUP_NAME = "<b>bold<b> & more.txt"


class Document(html.parser.HTMLParser):
    """What a dumped document holds: its elements, each anchor with its text, and the text."""

    def __init__(self, markup):
        super().__init__(convert_charrefs=True)
        self.tags, self.anchors, self.text = [], [], []
        self._anchor = None
        self.feed(markup)

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))
        if tag == "a":
            self._anchor = [dict(attrs).get("href"), ""]

    def handle_endtag(self, tag):
        if tag == "a" and self._anchor is not None:
            self.anchors.append(tuple(self._anchor))
            self._anchor = None

    def handle_data(self, data):
        self.text.append(data)
        if self._anchor is not None:
            self._anchor[1] += data

    def elements(self, name):
        return [attrs for tag, attrs in self.tags if tag == name]


@unittest.skipUnless(CHROMIUM, "headless Chromium is not installed (Debian package 'chromium')")
class Browser(ServerTestCase):
    def prepare(self, server):
        shutil.copytree(SAMPLE_SITE, server.root, dirs_exist_ok=True)
        server.write("docs/" + MARKUP_NAME, "a name with markup")

    def dump_dom(self, url):
        profile = tempfile.mkdtemp(prefix="tpws-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        command = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update",
                   "--disable-sync", "--disable-quic", "--user-data-dir=" + profile]
        if os.geteuid() == 0:
            command.append("--no-sandbox")  # the sandbox refuses to run as root
        result = subprocess.run(command + ["--dump-dom", url], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=90)
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        return Document(result.stdout)

    def url(self, path):
        return "http://localhost:%d%s" % (self.server.port, path)

    def wait_for_hit(self, url, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(line.endswith("\t" + url) for line in self.server.lines):
                return True
            time.sleep(0.05)
        return False

    def test_home_page_is_shown_after_the_redirect(self):
        page = self.dump_dom(self.url("/"))
        self.assertEqual("".join(text for text in page.text if text.strip()).count(
            "Tolvan Personal Web Server"), 2)  # the title and the heading
        self.assertIn(("/docs", "A folder without a default document"), page.anchors)
        self.assertIn(("/video.html", "A video"), page.anchors)
        self.assertEqual(len(page.elements("li")), 4)

    def test_text_file_is_shown_as_text(self):
        page = self.dump_dom(self.url("/docs/readme.txt"))
        with open(os.path.join(self.server.root, "docs", "readme.txt")) as f:
            self.assertIn(f.read().strip(), "".join(page.text))

    def test_listing_is_rendered_with_links_and_icons(self):
        page = self.dump_dom(self.url("/docs"))
        self.assertEqual(page.anchors, [
            ("/docs/%3Cb%3Ebold%3Cb%3E%20&%20more.txt", MARKUP_NAME),
            ("/docs/notes.txt", "notes.txt"),
            ("/docs/readme.txt", "readme.txt"),
            (".", " Parent Folder"),
        ])
        # The name with markup is text: the browser made no element of it.
        self.assertEqual(page.elements("b"), [])
        self.assertEqual(len(page.elements("pre")), 1)
        sources = [img["src"] for img in page.elements("img")]
        self.assertEqual(sources, ["/TolvanGraphics/Blank.gif"] +
                         ["/TolvanGraphics/File.gif"] * 3 + ["/TolvanGraphics/Prev.gif"])
        # The browser fetched the images from this server.
        for source in set(sources):
            with self.subTest(image=source):
                self.assertTrue(self.wait_for_hit(source), self.server.lines)


if __name__ == "__main__":
    unittest.main()

"""A real browser seeks in a video: headless Chromium, driven by puppeteer-core
(tests/browser/seek_video.js), opens a page with a video made here, tens of MB so that it does
not load it whole, seeks to its middle and plays on from there. That works only when the server
answers the browser's ranges: the test reads the ranges asked for, the Content-Range the server
answered, what the video element buffered, and the server's own hit log."""

import glob
import json
import os
import re
import shutil
import subprocess
import unittest

from tpws_harness import ServerTestCase
from http_helpers import SETTINGS_KEY, write_store

HERE = os.path.dirname(os.path.abspath(__file__))
SEEK_VIDEO = os.path.join(HERE, "..", "browser", "seek_video.js")
NODE_MODULES = os.environ.get("TPWS_NODE_MODULES", "")
SAMPLE_SITE = os.path.join(HERE, "..", "..", "samples", "webroot")
SAMPLE_VIDEO = "media/mandelbrot.mp4"
PAGE = (b"<!DOCTYPE html>\n<html><head><title>Seek</title></head><body>\n"
        b'<video src="/media/noise.webm" preload="metadata" muted></video>\n</body></html>\n')
DURATION = 12  # seconds
BYTES_PER_SECOND = 10_000_000  # what the browser may download, four times the video's rate


def run_seek(test, url, bytes_per_second=0):
    """What tests/browser/seek_video.js reports of the page's video: {"media", "answers"}."""
    result = subprocess.run(["node", SEEK_VIDEO, url, str(bytes_per_second)],
                            env=dict(os.environ, NODE_PATH=NODE_MODULES),
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    test.assertEqual(result.returncode, 0, result.stderr[-3000:])
    return json.loads(result.stdout.strip().splitlines()[-1])


def make_video(path):
    """12 s of noise over a test pattern in VP8 at 20 Mbit/s, about 30 MB, a key frame each
    second: noise does not compress, so the size is the bit rate's. The index goes to the
    front, so that the browser knows where the middle is as soon as it has the metadata."""
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
         "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=%d" % DURATION,
         "-vf", "noise=alls=60:allf=t", "-c:v", "libvpx", "-deadline", "realtime",
         "-cpu-used", "8", "-threads", "4", "-b:v", "20M", "-minrate", "20M", "-maxrate", "20M",
         "-bufsize", "4M", "-g", "25", "-an", "-cues_to_front", "1", path],
        check=True, timeout=120)


class BrowserSeeksInAVideo(ServerTestCase):
    server_args = ("--threads", "1")

    def prepare(self, server):
        self.addCleanup(server.cleanup)  # also when what follows fails before the start
        # Everything the test needs comes from scripts/deps.sh and the build: a missing piece
        # is a failure, not a reason to skip.
        for tool in ("node", "ffmpeg", "chromium"):
            self.assertTrue(shutil.which(tool), tool + " is not installed (scripts/deps.sh)")
        self.assertTrue(os.path.isdir(os.path.join(NODE_MODULES, "puppeteer-core")),
                        "puppeteer-core is not in the build (TPWS_NODE_MODULES=%r); the "
                        "build's browser_driver target installs it" % NODE_MODULES)
        write_store(server, {SETTINGS_KEY: {"LoggingOn": "1"}})
        server.write("seek.html", PAGE)
        os.makedirs(os.path.join(server.root, "media"))
        self.video = os.path.join(server.root, "media", "noise.webm")
        make_video(self.video)
        self.size = os.path.getsize(self.video)

    def test_seeks_to_the_middle_and_plays_from_there(self):
        self.assertGreater(self.size, 20_000_000)
        # Four times the video's rate: it plays on at once after the seek, but the first part
        # the browser asks for is far from the middle when it seeks.
        report = run_seek(self, "http://127.0.0.1:%d/seek.html" % self.server.port,
                          BYTES_PER_SECOND)
        media, answers = report["media"], report["answers"]

        self.assertIsNone(media.get("error"), media)
        self.assertAlmostEqual(media["duration"], DURATION, delta=0.1)
        # It played on from the middle: a second of it past the seek.
        self.assertGreaterEqual(media["currentTime"], media["seekTo"] + 1, media)
        # What it played it had from a range around the seek, not from the start of the file.
        around = [r for r in media["buffered"] if r[0] <= media["seekTo"] < r[1]]
        self.assertEqual(len(around), 1, media["buffered"])
        self.assertGreater(around[0][0], 0, report)

        # The browser asked for a range that starts in the middle of the file, and the
        # server answered exactly that part.
        middle = []
        for answer in answers:
            asked = re.fullmatch(r"bytes=(\d+)-", answer["range"] or "")
            if asked and self.size * 0.3 < int(asked.group(1)) < self.size * 0.7:
                middle.append(answer)
                self.assertEqual(answer["status"], 206, answer)
                self.assertEqual(answer["contentRange"], "bytes %s-%d/%d" % (
                    asked.group(1), self.size - 1, self.size), answer)
        self.assertTrue(middle, report)

        # The server's own record: its log has a 206 for each part it sent of the video.
        self.assertEqual(self.server.stop(), 0)
        logs = glob.glob(os.path.join(self.server.cwd, "*.hsl"))
        self.assertEqual(len(logs), 1, logs)
        with open(logs[0], "rb") as f:
            rows = f.read().decode().split("\r\n")
        parts = [row for row in rows if row.startswith(" 206 ") and
                 row.endswith("\t/media/noise.webm ")]
        self.assertGreaterEqual(len(parts), len(middle) + 1, rows)


class SampleVideoPlays(ServerTestCase):
    """The sample site's video page: the browser plays its clip from the middle."""

    def prepare(self, server):
        shutil.copytree(SAMPLE_SITE, server.root, dirs_exist_ok=True)

    def test_sample_video_plays_from_its_middle(self):
        self.assertLess(os.path.getsize(os.path.join(SAMPLE_SITE, SAMPLE_VIDEO)), 1_000_000)
        report = run_seek(self, "http://127.0.0.1:%d/video.html" % self.server.port)
        media = report["media"]
        self.assertIsNone(media.get("error"), media)
        self.assertAlmostEqual(media["duration"], 4, delta=0.1)
        self.assertGreaterEqual(media["currentTime"], media["seekTo"] + 1, media)
        self.assertTrue(report["answers"], report)
        for answer in report["answers"]:
            self.assertEqual(answer["url"], "http://127.0.0.1:%d/%s" % (self.server.port,
                                                                         SAMPLE_VIDEO))
            self.assertIn(answer["status"], (200, 206), answer)


if __name__ == "__main__":
    unittest.main()

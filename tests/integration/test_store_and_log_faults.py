"""Faults of the files the server writes: a settings store whose lock another program holds, a
temporary file left by a save that was killed, a hit log locked for longer than a moment, a
log that fills the disk, and a link planted under the log's name."""

import fcntl
import os
import re
import signal
import socket
import time
import unittest

from tpws_harness import Server, wait_until
from test_startup import registry_text

# Monday, 8 December 1997, 14:03:22 UTC, so that the hit log has a known name.
FAKE_NOW = 881589802
LOG_NAME = "default Log 19971208.hsl"
HEADING = b"Hit Log for Monday, December 08, 1997\r\n\r\n"


def locked(path):
    """An exclusive flock on the file, held by this process until the descriptor is closed."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


def log_lines(*urls):
    """A pattern of the log's heading and its lines for the URLs, each answered 404. The fake
    clock starts at FAKE_NOW and runs on, so the seconds are left open."""
    lines = [rb" 404  \t127\.0\.0\.1\t12/08/97 14:0\d:\d\d\t" + re.escape(url.encode()) + rb" \r\n"
             for url in urls]
    return re.compile(re.escape(HEADING) + b"".join(lines) + rb"\Z")


class StoreFaults(unittest.TestCase):
    def server(self):
        server = Server()
        self.addCleanup(server.cleanup)
        return server

    def test_a_held_store_lock_costs_the_save_not_the_exit(self):
        server = self.server()
        lock = locked(server.registry + ".lock")
        self.addCleanup(os.close, lock)
        server.start()
        server.proc.send_signal(signal.SIGTERM)
        began = time.monotonic()

        def refused():
            try:
                with server.connect(timeout=1) as s:
                    s.recv(1)
                return False
            except ConnectionRefusedError:
                return True
            except (ConnectionResetError, socket.timeout):
                return False  # taken before the close, or not answered yet: try again

        # The listener is closed first, while the save still waits for the lock.
        wait_until(refused, timeout=4, what="the listener to be closed")
        self.assertIsNone(server.proc.poll(), "the save did not wait for the lock")
        self.assertEqual(server.stop(timeout=15), 0)
        self.assertLess(time.monotonic() - began, 7)
        self.assertIn(server.registry, server.stderr())
        self.assertFalse(os.path.exists(server.registry), "saved without the lock")

    def test_a_save_removes_the_temporary_files_of_a_killed_save_only(self):
        server = self.server()
        folder = os.path.dirname(server.registry)
        base = os.path.basename(server.registry)
        stale = base + ".tmp.Ab12Cd"
        kept = [base + ".tmp.notes", base + ".tmp.Ab12Cd7", "other.reg.tmp.Ab12Cd"]
        for name in [stale] + kept:
            with open(os.path.join(folder, name), "w") as f:
                f.write("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Half")
        server.start()
        self.assertEqual(server.stop(), 0, server.stderr())
        names = os.listdir(folder)
        self.assertNotIn(stale, names)
        for name in kept + [base]:
            self.assertIn(name, names)


class LogFaults(unittest.TestCase):
    def start(self, wrapper=()):
        server = Server(env={"TPWS_FAKE_NOW": str(FAKE_NOW), "TZ": "UTC"}, wrapper=wrapper)
        self.addCleanup(server.cleanup)
        with open(server.registry, "w", newline="") as f:
            f.write(registry_text({"LoggingOn": "1"}))
        self.log = os.path.join(server.cwd, LOG_NAME)
        return server

    def contents(self):
        with open(self.log, "rb") as f:
            return f.read()

    def test_lines_wait_for_a_lock_held_longer_than_five_seconds(self):
        server = self.start()
        lock = locked(self.log)
        try:
            server.start()
            for url in ("/1", "/2", "/3"):
                self.assertEqual(server.get(url)[0], 404)
            wait_until(lambda: "the lines wait" in server.stderr(), timeout=15,
                       what="the wait to be told")
            time.sleep(1)  # past the old code's five seconds of trying
            self.assertEqual(self.contents(), b"")
        finally:
            os.close(lock)
        expected = log_lines("/1", "/2", "/3")
        wait_until(lambda: expected.match(self.contents()), what="the waiting lines to be written")
        self.assertEqual(server.stop(), 0, server.stderr())

    def test_a_full_disk_leaves_no_torn_line(self):
        # The file size limit stands in for a full disk: writes past it fail with EFBIG.
        server = self.start(wrapper=["prlimit", "--fsize=400", "--"])
        server.start()
        short = "/" + "s" * 100
        server.get(short)
        wait_until(lambda: os.path.exists(self.log) and self.contents().endswith(b"\r\n"),
                   what="the first line")
        server.get("/" + "l" * 400)  # it cannot fit
        wait_until(lambda: LOG_NAME in server.stderr(), what="the failure to be told")
        self.assertEqual(server.stop(), 0, server.stderr())
        self.assertRegex(self.contents(), log_lines(short))
        self.assertIn("1 line could not be written", server.stderr())

    def test_a_link_planted_under_the_log_name_is_not_written_through(self):
        server = self.start()
        victim = os.path.join(server.tmp, "victim")
        with open(victim, "wb") as f:
            f.write(b"keep\n")
        os.symlink(victim, self.log)
        server.start()
        server.get("/x")
        wait_until(lambda: "symbolic link" in server.stderr(), what="the refusal to be told")
        self.assertEqual(server.stop(), 0, server.stderr())
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"keep\n")
        self.assertTrue(os.path.islink(self.log))


if __name__ == "__main__":
    unittest.main()

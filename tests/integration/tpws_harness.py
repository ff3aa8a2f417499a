"""Runs the real tpws binary on loopback for the integration tests.

Each test gets its own server: a free port, a temporary root folder and settings store, and
a temporary working folder (where hit logs go). The server is ready when it has printed its
title on standard output.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("TPWS_BINARY", "tpws")


def free_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.bind(("::", 0))
        return s.getsockname()[1]


class Server:
    """One tpws process. Use as a context manager, or call start() and stop()."""

    def __init__(self, root=None, port=None, registry=None, args=(), env=None, cwd=None,
                 wrapper=()):
        """wrapper: a command the server is started by, e.g. ["prlimit", "--nofile=256:"]."""
        self.tmp = tempfile.mkdtemp(prefix="tpws-test-")
        self.root = root or os.path.join(self.tmp, "root")
        os.makedirs(self.root, exist_ok=True)
        self.registry = registry or os.path.join(self.tmp, "registry.reg")
        self.cwd = cwd or os.path.join(self.tmp, "work")
        os.makedirs(self.cwd, exist_ok=True)
        # Port 0 lets the server take a free port itself, read back from its title: a port
        # picked here and bound later could be taken meanwhile by a test running alongside.
        self.port = 0 if port is None else port
        self.args = list(args)
        self.wrapper = list(wrapper)
        self.env = dict(os.environ)
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env["TZ"] = self.env.get("TZ", "UTC")
        if env:
            self.env.update(env)
        self.proc = None
        self.title = None
        self.lines = []
        self._stderr = []
        self._reader = None
        self._stderr_reader = None
        self._reported = False

    # -- life --------------------------------------------------------------------------
    def command(self):
        cmd = self.wrapper + [BINARY, "--headless", "--registry", self.registry]
        if self.root is not None:
            cmd += ["--root", self.root]
        if self.port is not None:
            cmd += ["--port", str(self.port)]
        # The suite serves with a fixed number of I/O loops (TPWS_TEST_THREADS), whatever
        # the machine's processors; a test that needs a number of its own passes --threads.
        threads = self.env.get("TPWS_TEST_THREADS")
        if threads and not any(a == "--threads" or a.startswith("--threads=") for a in self.args):
            cmd += ["--threads", threads]
        return cmd + self.args

    def start(self, wait=True, timeout=10, read_output=True):
        """Starts the server and waits for its title; with read_output False, what it prints
        after the title is left unread in the pipe."""
        self.proc = subprocess.Popen(
            self.command(), cwd=self.cwd, env=self.env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._stderr_reader = threading.Thread(target=self._drain_stderr, daemon=True)
        self._stderr_reader.start()
        if wait:
            deadline = time.monotonic() + timeout
            self.title = self.proc.stdout.readline().decode("utf-8", "replace").rstrip("\n")
            if not self.title:
                self.proc.wait(timeout=max(0.1, deadline - time.monotonic()))
                raise RuntimeError("tpws did not start: " + self.stderr())
            chosen = re.search(r":(\d+)\)$", self.title)
            if self.port == 0 and chosen:
                self.port = int(chosen.group(1))
            if read_output:
                self._reader = threading.Thread(target=self._read_stdout, daemon=True)
                self._reader.start()
        return self

    def _read_stdout(self):
        for raw in self.proc.stdout:
            self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def _drain_stderr(self):
        for raw in self.proc.stderr:
            self._stderr.append(raw.decode("utf-8", "replace"))

    def stderr(self):
        return "".join(self._stderr)

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Ends the server with the signal; returns its exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("tpws did not stop on signal %d" % sig)
        # Everything the server printed is read before its status is handed back.
        for reader in (self._reader, self._stderr_reader):
            if reader:
                reader.join(timeout=5)
        return status

    def cleanup(self):
        """Ends the server if it still runs, removes its files, and fails the test when a
        sanitizer build of the server reported a fault on its standard error."""
        if self.proc:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            if self._stderr_reader:
                self._stderr_reader.join(timeout=5)
            for pipe in (self.proc.stdout, self.proc.stderr):
                try:
                    pipe.close()
                except Exception:
                    pass
        shutil.rmtree(self.tmp, ignore_errors=True)
        report = sanitizer_report(self.stderr())
        if report and not self._reported:
            self._reported = True
            raise AssertionError("the server's sanitizer reported:\n" + report)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        try:
            self.stop()
        finally:
            self.cleanup()

    # -- content -----------------------------------------------------------------------
    def write(self, relative, data, mode=None):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        if mode is not None:
            os.chmod(path, mode)
        return path

    def wait_for_lines(self, count, timeout=20):
        deadline = time.monotonic() + timeout
        while len(self.lines) < count and time.monotonic() < deadline:
            time.sleep(0.01)
        return self.lines

    # -- clients -----------------------------------------------------------------------
    def connect(self, timeout=5, family=socket.AF_INET):
        host = "127.0.0.1" if family == socket.AF_INET else "::1"
        s = socket.create_connection((host, self.port), timeout=timeout)
        return s

    def raw(self, data, timeout=5, half_close=False):
        """Sends raw bytes and returns everything the server answers before it closes."""
        with self.connect(timeout) as s:
            s.sendall(data)
            if half_close:
                s.shutdown(socket.SHUT_WR)
            return read_all(s)

    def settled_fds(self):
        """The server's descriptors once its listener is its only socket and no program is
        watched any more.

        A client that has read a whole answer may be done before the server has closed its
        end, so a count taken at once can still hold that connection.
        """
        pid = self.proc.pid
        previous = [None]

        def settled():
            # Two equal listings a moment apart: descriptors that close just after the last
            # connection (a program run's cancel event, a log file) are gone too.
            targets = sorted(fd_targets(pid))
            quiet = (sum(t.startswith("socket:") for t in targets) == 1
                     and "anon_inode:[pidfd]" not in targets)
            stable = quiet and targets == previous[0]
            previous[0] = targets if quiet else None
            if not stable:
                time.sleep(0.05)
            return stable

        wait_until(settled, what="the server's connections and programs to be done with")
        return len(previous[0])

    def get(self, path, method="GET", headers=None, body=None):
        """A request with http.client; returns (status, reason, headers list, body)."""
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            data = r.read()
            return r.status, r.reason, r.getheaders(), data
        finally:
            conn.close()


def fd_targets(pid):
    """What the descriptors of a process point to ("socket:[...]", paths, anon inodes)."""
    targets = []
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            targets.append(os.readlink("/proc/%d/fd/%s" % (pid, name)))
        except FileNotFoundError:
            pass
    return targets


# How AddressSanitizer, LeakSanitizer, ThreadSanitizer and UndefinedBehaviorSanitizer begin a
# report. A report fails the test even when the server went on and answered well: a race or a
# leak seldom shows in the bytes on the wire.
SANITIZER_REPORT = re.compile(
    r"^(?:==\d+==ERROR: \w+Sanitizer|WARNING: ThreadSanitizer|.*: runtime error: )", re.M)


def sanitizer_report(text):
    """The first sanitizer report in a process's standard error (up to 60 lines), or ""."""
    match = SANITIZER_REPORT.search(text)
    if not match:
        return ""
    return "\n".join(text[match.start():].splitlines()[:60])


def wait_until(condition, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def read_all(s):
    chunks = []
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            raise AssertionError("connection reset after %d bytes" % sum(map(len, chunks)))
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def split_response(data):
    """(status line, [header lines], body) of a raw answer; lines without CR LF."""
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        raise AssertionError("no blank line in %r" % data[:200])
    lines = head.decode("latin-1").split("\r\n")
    return lines[0], lines[1:], body


class ServerTestCase(unittest.TestCase):
    """A test case with a fresh server per test (self.server), started in setUp."""

    server_args = ()

    def setUp(self):
        self.server = Server(args=self.server_args)
        self.prepare(self.server)
        self.server.start()

    def prepare(self, server):
        """Hook: write files into server.root before the server starts."""

    def tearDown(self):
        try:
            status = self.server.stop()
            self.assertEqual(status, 0, "exit status; stderr: " + self.server.stderr())
        finally:
            self.server.cleanup()

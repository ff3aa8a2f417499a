"""How the program starts toward a desktop: the module loader's fallback to a headless run,
a headless run that maps no Qt, the hit logs' folder, and the first start of a user who may
not bind port 80."""

import glob
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from tpws_harness import BINARY, Server
from test_startup import read_values, registry_text

# A desktop module without Qt (tests/fixtures): it writes "OPEN", "BOX: <message>", "EXIT"
# and "RUN ENDED" lines to standard error and runs the engine's loop itself.
FIXTURE = os.environ.get("TPWS_DESKTOP_FIXTURE")


class DisplayServer(Server):
    """A server started as from a desktop session: a display and no --headless."""

    def command(self):
        return [part for part in super().command() if part != "--headless"]


def plugin_folder(test, *plugins):
    """A folder for QT_PLUGIN_PATH whose platforms/ holds empty files of these names: the
    program only looks whether Qt has the plugin before it loads the module."""
    folder = tempfile.TemporaryDirectory()
    test.addCleanup(folder.cleanup)
    os.mkdir(os.path.join(folder.name, "platforms"))
    for name in plugins:
        open(os.path.join(folder.name, "platforms", name), "w").close()
    return folder.name


def answering_display(test, wayland_plugin=True):
    """The environment of a display that answers: a Wayland socket that listens (and never
    accepts, which is all the program asks before it loads the module), and a Qt plugin for it
    unless told otherwise."""
    folder = tempfile.TemporaryDirectory()
    test.addCleanup(folder.cleanup)
    path = os.path.join(folder.name, "wayland-0")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    test.addCleanup(listener.close)
    listener.bind(path)
    listener.listen(8)
    plugins = ["libqwayland-generic.so"] if wayland_plugin else []
    return {"WAYLAND_DISPLAY": path, "QT_PLUGIN_PATH": plugin_folder(test, *plugins)}


def answering_x_display(test):
    """DISPLAY of an X server that answers: a socket that listens at the abstract address of
    a display number no X server uses."""
    for number in range(86, 60, -1):
        if x_display_answers(number):
            continue
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        test.addCleanup(listener.close)
        listener.bind("\0/tmp/.X11-unix/X%d" % number)
        listener.listen(8)
        return {"DISPLAY": ":%d" % number}
    test.skipTest("every display number from 61 to 86 is taken")


def qt_has_wayland_plugin():
    """Whether the Qt of this machine has a Wayland plugin (package qt6-wayland)."""
    return bool(glob.glob("/usr/lib/*/qt6/plugins/platforms/libqwayland-*.so") +
                glob.glob("/usr/lib/qt6/plugins/platforms/libqwayland-*.so"))


def x_display_answers(number):
    for family, address in [(socket.AF_UNIX, "\0/tmp/.X11-unix/X%d" % number),
                            (socket.AF_UNIX, "/tmp/.X11-unix/X%d" % number)]:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            try:
                s.connect(address)
                return True
            except OSError:
                pass
    return False


# The build's own desktop module, where the program looks for it, when Qt was there to
# build it.
BUILT_MODULE = os.path.join(os.path.dirname(os.path.abspath(BINARY)), "..", "lib", "tpws",
                            "libtpws_desktop.so")


def mapped_files(pid):
    with open("/proc/%d/maps" % pid) as f:
        return {line.split()[-1] for line in f if "/" in line}


class DesktopModuleLoading(unittest.TestCase):
    def test_a_display_without_a_usable_module_says_why_and_serves_headless(self):
        if x_display_answers(87):
            self.skipTest("an X server runs on :87")
        answering = answering_display(self)
        nobody = {"DISPLAY": ":87"}
        with tempfile.TemporaryDirectory() as tmp:
            garbage = os.path.join(tmp, "libtpws_desktop.so")
            with open(garbage, "w") as f:
                f.write("no shared object\n")
            cases = [
                ("missing", os.path.join(tmp, "none", "libtpws_desktop.so"), nobody, True,
                 "desktop is not installed"),
                ("no shared object", garbage, answering, True, "desktop cannot be loaded"),
                ("another version", FIXTURE, dict(answering, TPWS_FIXTURE_VERSION="999"), False,
                 "belongs to another version of tpws"),
                ("no display to open", FIXTURE, dict(answering, TPWS_FIXTURE_NO_OPEN="1"),
                 False, "cannot open a display"),
                # Qt would end the process when it cannot reach the display: the program asks
                # the display first.
                ("no display answers", FIXTURE, nobody, False,
                 "no display answers at display=:87"),
                ("no display answers, this build's module", BUILT_MODULE, nobody, False,
                 "no display answers at display=:87"),
                ("Qt told to use X, and only Wayland answers", FIXTURE,
                 dict(answering, DISPLAY=":87", QT_QPA_PLATFORM="xcb"), False,
                 "no display answers at display=:87"),
            ]
            for name, module, env, names_module, said in cases:
                with self.subTest(name):
                    if module == BUILT_MODULE and not os.path.exists(module):
                        self.skipTest("this build has no desktop module")
                    env = dict(env, TPWS_DESKTOP_MODULE=module or "")
                    server = DisplayServer(env=env)
                    if "QT_QPA_PLATFORM" not in env:
                        server.env.pop("QT_QPA_PLATFORM", None)
                    self.addCleanup(server.cleanup)
                    server.write("a.html", "<p>a</p>")
                    server.start()
                    self.assertRegex(server.title, r"http://.*:%d\)$" % server.port)
                    self.assertEqual(server.get("/a.html")[0], 200)
                    self.assertEqual(server.stop(), 0, server.stderr())
                    self.assertIn(said, server.stderr().lower())
                    self.assertIn("serving without a window", server.stderr().lower())
                    self.assertNotIn("OPEN", server.stderr())
                    if names_module:
                        self.assertIn(module, server.stderr())

    def test_a_headless_run_maps_neither_qt_nor_the_module(self):
        # The module of this build, when there is one, lies where the program looks for it.
        for name, env in [("--headless with a display", {"DISPLAY": ":97"}), ("no display", {})]:
            with self.subTest(name):
                server = Server(env=env)
                self.addCleanup(server.cleanup)
                server.start()
                server.get("/")
                files = mapped_files(server.proc.pid)
                self.assertFalse([f for f in files if "libQt6" in f or "tpws_desktop" in f],
                                 files)
                self.assertEqual(server.stop(), 0)
                self.assertNotIn("desktop", server.stderr())


class QtPlatformChoice(unittest.TestCase):
    """Qt ends the process when WAYLAND_DISPLAY is set and it has no Wayland plugin: the
    program looks for the plugins first and tells Qt the platform it chose."""

    def start(self, module, env):
        server = DisplayServer(env=dict(env, TPWS_DESKTOP_MODULE=module,
                                        TPWS_FIXTURE_SHOW_PLATFORM="1"))
        for name in ("QT_QPA_PLATFORM", "DISPLAY"):
            if name not in env:
                server.env.pop(name, None)
        self.addCleanup(server.cleanup)
        server.write("a.html", "<p>a</p>")
        server.start()
        self.assertEqual(server.get("/a.html")[0], 200)
        self.assertEqual(server.stop(), 0, server.stderr())
        return server.stderr()

    @unittest.skipIf(qt_has_wayland_plugin(), "this machine's Qt has its Wayland plugin")
    def test_wayland_alone_without_the_plugin_serves_headless_and_says_why(self):
        modules = [("this build's module", BUILT_MODULE), ("the fixture", FIXTURE)]
        for name, module in modules:
            with self.subTest(name):
                if not module or not os.path.exists(module):
                    self.skipTest("no %s" % name)
                stderr = self.start(module, answering_display(self, wayland_plugin=False))
                self.assertIn("qt has no wayland plugin (package qt6-wayland)", stderr.lower())
                self.assertIn("serving without a window", stderr.lower())
                self.assertNotIn("OPEN", stderr)

    @unittest.skipUnless(FIXTURE, "TPWS_DESKTOP_FIXTURE names no fixture module (ctest sets it)")
    def test_the_platform_chosen_is_one_qt_has_a_plugin_for(self):
        if qt_has_wayland_plugin():
            self.skipTest("this machine's Qt has its Wayland plugin")
        cases = [
            ("Wayland with its plugin", True, False, {}, "PLATFORM wayland"),
            ("Wayland without its plugin, X too", False, True, {}, "PLATFORM xcb"),
            ("Wayland with its plugin, X too", True, True, {}, "PLATFORM wayland"),
            ("Qt told to use X", True, True, {"QT_QPA_PLATFORM": "xcb"}, "PLATFORM xcb"),
        ]
        for name, wayland_plugin, x, extra, said in cases:
            with self.subTest(name):
                env = dict(answering_display(self, wayland_plugin), **extra)
                if x:
                    env.update(answering_x_display(self))
                stderr = self.start(FIXTURE, env)
                self.assertIn(said + "\nOPEN", stderr)


@unittest.skipUnless(FIXTURE, "TPWS_DESKTOP_FIXTURE names no fixture module (ctest sets it)")
class DesktopStart(unittest.TestCase):
    """The program's side of a desktop start, over the fixture module."""

    def desktop(self, **kw):
        server = DisplayServer(env=dict(answering_display(self), TPWS_DESKTOP_MODULE=FIXTURE),
                               **kw)
        self.addCleanup(server.cleanup)
        return server

    def test_start_up_messages_are_the_desktops_once_it_is_open(self):
        with Server() as holder:
            cases = [("malformed store", True, 0, 0, "line 3"),
                     ("port in use", False, holder.port, 1,
                      "Port %d is already in use!" % holder.port)]
            for name, broken_store, port, status, said in cases:
                with self.subTest(name):
                    server = self.desktop(port=port)
                    if broken_store:
                        with open(server.registry, "w") as f:
                            f.write("REGEDIT4\n\nno value\n")
                    if status == 0:
                        server.start()
                        self.assertEqual(server.stop(), 0)
                        stderr = server.stderr()
                    else:
                        result = subprocess.run(
                            server.command(), cwd=server.cwd, env=server.env, timeout=10,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True)
                        self.assertEqual((result.returncode, result.stdout), (1, ""))
                        stderr = result.stderr
                    lines = stderr.splitlines()
                    # Qt is given the program's name alone, before any message is shown.
                    self.assertEqual(lines[0], "OPEN 1 tpws", lines)
                    boxes = [line for line in lines if line.startswith("BOX: ")]
                    self.assertTrue([box for box in boxes if said in box], lines)
                    stray = [line for line in lines
                             if not line.startswith(("OPEN ", "BOX: ", "EXIT", "RUN ENDED"))]
                    self.assertEqual(stray, [])

    def test_stop_signals_end_the_desktop_as_exit_does(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                server = self.desktop()
                server.write("a.html", "<p>a</p>")
                server.start()
                self.assertEqual(server.get("/a.html")[0], 200)
                self.assertEqual(server.stop(sig), 0, server.stderr())
                self.assertIn("EXIT\nRUN ENDED\n", server.stderr())
                self.assertEqual(read_values(server.registry)["ServerName"], "localhost")


@unittest.skipUnless(os.path.exists(BUILT_MODULE), "this build has no desktop module")
class DesktopStopSignals(unittest.TestCase):
    """The build's own desktop module, on Qt's offscreen platform."""

    def test_sigterm_ends_the_desktop_also_while_a_start_up_message_box_is_open(self):
        # A malformed store gives a message box before the window exists; nobody answers it.
        for name, broken_store in [("start-up message box", True), ("running", False)]:
            with self.subTest(name):
                # The offscreen platform needs no display server, so nobody is asked at :87.
                server = DisplayServer(env={"QT_QPA_PLATFORM": "offscreen", "DISPLAY": ":87",
                                            "TPWS_DESKTOP_MODULE": BUILT_MODULE})
                self.addCleanup(server.cleanup)
                if broken_store:
                    with open(server.registry, "w") as f:
                        f.write("REGEDIT4\n\nno value\n")
                server.start(wait=False)
                # The stop signals are watched before the module is loaded: a signal sent
                # once it is mapped is never the default action.
                deadline = time.monotonic() + 30
                while not [f for f in mapped_files(server.proc.pid) if "tpws_desktop" in f]:
                    self.assertIsNone(server.proc.poll(), server.stderr())
                    self.assertLess(time.monotonic(), deadline, "the module was never loaded")
                    time.sleep(0.05)
                self.assertEqual(server.stop(signal.SIGTERM, timeout=30), 0, server.stderr())
                with open(server.registry) as f:
                    stored = f.read()
                # A store that could not be read is not written; a good one is saved.
                self.assertEqual("ServerName" in stored, not broken_store, stored)


class LogFolder(unittest.TestCase):
    def test_hit_logs_go_to_the_log_folder_and_not_the_current_one(self):
        with tempfile.TemporaryDirectory() as logs:
            server = Server(args=["--log-folder", logs])
            self.addCleanup(server.cleanup)
            with open(server.registry, "w", newline="") as f:
                f.write(registry_text({"LoggingOn": "1"}))
            server.write("a.html", "<p>a</p>")
            server.start()
            self.assertEqual(server.get("/a.html")[0], 200)
            self.assertEqual(server.stop(), 0)
            written = [n for n in os.listdir(logs) if n.endswith(".hsl")]
            self.assertEqual(len(written), 1, os.listdir(logs))
            self.assertRegex(written[0], r"^default Log \d{8}\.hsl$")
            with open(os.path.join(logs, written[0])) as f:
                self.assertIn("/a.html", f.read())
            self.assertEqual([n for n in os.listdir(server.cwd) if n.endswith(".hsl")], [])
            # The log folder is this run's alone: the store never hears of it.
            with open(server.registry) as f:
                self.assertNotIn(logs, f.read())


def may_bind_port_80_unprivileged():
    try:
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            return int(f.read()) <= 80
    except OSError:
        return False


def try_bind(port):
    """A socket listening on the port on every address, or None when it is taken. It binds as
    the server does, with SO_REUSEADDR, so that the TIME_WAIT of a connection just served on
    the port (a run of scripts/run a moment ago) takes it for neither; and it listens, so that
    it holds the port against the server's SO_REUSEADDR too."""
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("::", port))
        s.listen()
        return s
    except OSError:
        s.close()
        return None


@unittest.skipIf(may_bind_port_80_unprivileged(), "every user of this machine may bind port 80")
class FirstStartPort(unittest.TestCase):
    """Runs the program as a user who may not bind port 80 ("nobody" when the tests run as
    root), with no --port: only the store decides."""

    def start(self, tmp, values, args=()):
        os.chmod(tmp, 0o777)
        registry = os.path.join(tmp, "r.reg")
        with open(registry, "w", newline="") as f:
            f.write(registry_text(dict(values, WebPagesRoot=tmp)))
        os.chmod(registry, 0o666)
        prefix = []
        if os.geteuid() == 0:
            prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        command = [BINARY, "--headless", "--registry", registry] + list(args)
        proc = subprocess.Popen(prefix + command,
                                cwd=tmp, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc, registry

    def serve_and_stop(self, proc):
        title = proc.stdout.readline().rstrip("\n")
        proc.terminate()
        stdout, stderr = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0, stderr)
        return title, stderr

    def test_no_stored_port_takes_8080_or_a_free_port_and_keeps_it(self):
        for hold_8080 in (False, True):
            with self.subTest(hold_8080=hold_8080), tempfile.TemporaryDirectory() as tmp:
                # 8080 is either held here, or let go so that the server can take it (unless
                # another program holds it).
                holder = try_bind(8080)
                expect_8080 = holder is not None and not hold_8080
                if expect_8080:
                    holder.close()
                    holder = None
                try:
                    proc, registry = self.start(tmp, {"ServerName": "localhost"})
                    title, stderr = self.serve_and_stop(proc)
                finally:
                    if holder:
                        holder.close()
                port = int(title.rsplit(":", 1)[1].rstrip(")"))
                if expect_8080:
                    self.assertEqual(port, 8080)
                else:
                    self.assertNotIn(port, (80, 8080))
                self.assertEqual(stderr.count("may not open port 80"), 1, stderr)
                self.assertIn("port %d" % port, stderr)
                self.assertEqual(read_values(registry)["WebPort"], str(port))

    def test_with_root_given_the_port_taken_is_this_runs_alone(self):
        with tempfile.TemporaryDirectory() as tmp:
            proc, registry = self.start(tmp, {"ServerName": "localhost"}, ["--root", tmp])
            title, stderr = self.serve_and_stop(proc)
            self.assertNotRegex(title, r":80\)$|^$")
            self.assertIn("for this run", stderr)
            self.assertNotIn("WebPort", read_values(registry))

    def test_a_stored_port_80_that_is_refused_ends_the_start(self):
        with tempfile.TemporaryDirectory() as tmp:
            proc, registry = self.start(tmp, {"WebPort": "80"})
            stdout, stderr = proc.communicate(timeout=10)
            self.assertEqual((proc.returncode, stdout), (1, ""))
            self.assertIn("may not open port 80:", stderr)
            self.assertEqual(read_values(registry)["WebPort"], "80")


if __name__ == "__main__":
    unittest.main()

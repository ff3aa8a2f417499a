"""Start-up, settings and the orderly end of the real server."""

import os
import re
import signal
import subprocess
import tempfile
import unittest

from tpws_harness import BINARY, Server, free_port

KEY = ("HKEY_LOCAL_MACHINE\\SOFTWARE\\Brannic\\Tolvan Web Database Publisher\\"
       "Tolvan Personal Web Server\\Directories")


def registry_text(values, key=KEY):
    lines = ["REGEDIT4", "", "[%s]" % key]
    for name, value in values.items():
        lines.append('"%s"="%s"' % (name, value.replace("\\", "\\\\").replace('"', '\\"')))
    return "\r\n".join(lines + ["", ""])


def read_values(path):
    """The string values of the settings key, as {name: value}."""
    values, inside = {}, False
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("["):
                inside = line == "[%s]" % KEY
            elif inside and line.startswith('"'):
                name, _, value = line.partition("=")
                values[name.strip('"')] = value.strip('"')
    return values


def run(args, timeout=10, **kw):
    return subprocess.run([BINARY] + args, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, text=True, **kw)


class CommandLine(unittest.TestCase):
    def test_usage_errors_exit_2_and_help_and_version_exit_0(self):
        for args, status in [(["--bogus"], 2), (["--port", "65536"], 2), (["--port", "x"], 2),
                             (["--port"], 2), (["-p"], 2), (["--cgi-timeout", "-1"], 2),
                             (["--cgi-timeout", "99999999999"], 2),
                             (["--cgi-output-limit", "1k"], 2), (["--cgi-output-limit"], 2),
                             (["--threads", "0"], 2), (["--threads", "1025"], 2),
                             (["--threads", "-2"], 2), (["--threads"], 2),
                             (["--listen", "localhost"], 2), (["--listen", "127.0.0.256"], 2),
                             (["--listen", "::1%lo"], 2), (["--listen"], 2),
                             (["--request-timeout", "-1"], 2), (["--send-timeout", "1.5"], 2),
                             (["--cgi-max", "x"], 2), (["--body-budget", ""], 2),
                             (["--help"], 0), (["--version"], 0)]:
            with self.subTest(args=args):
                result = run(args)
                self.assertEqual(result.returncode, status, result.stderr)
        for option in ("--port", "--cgi-timeout", "--cgi-output-limit", "--listen",
                       "--request-timeout", "--send-timeout", "--cgi-max", "--body-budget",
                       "--log-folder", "--threads"):
            self.assertIn(option, run(["--help"]).stdout)
        self.assertIn("Version 2.5 (Build 440)", run(["--version"]).stdout)

    def test_every_option_of_the_help_is_in_the_man_page_and_the_readme(self):
        top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        # The man page may write a dash as "\-"; it names each option in a tagged paragraph of
        # its own (".B" or ".BI"), the README in a row of its options table.
        with open(os.path.join(top, "docs", "tpws.1"), encoding="utf-8") as f:
            man = f.read().replace("\\-", "-")
        with open(os.path.join(top, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        options = re.findall(r"^\s+(--[a-z-]+)", run(["--help"]).stdout, re.M)
        self.assertIn("--cgi-output-limit", options)
        for option in options:
            with self.subTest(option=option):
                self.assertTrue(re.search(r"^\.BI? %s\b" % option, man, re.M), "man page")
                self.assertTrue(re.search(r"^\|[^\n]*`%s\b" % option, readme, re.M), "README")

    def test_a_named_configuration_file_ends_the_program_with_status_1(self):
        with tempfile.TemporaryDirectory() as tmp:
            config = os.path.join(tmp, "site.hsc")
            open(config, "w").close()
            registry = os.path.join(tmp, "r.reg")
            result = run(["--headless", "--registry", registry, "--port", "0", config])
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertEqual(result.stdout, "")
            # Nothing was loaded, so nothing is saved over the store.
            self.assertFalse(os.path.exists(registry))


class PortCheck(unittest.TestCase):
    def test_second_instance_reports_port_in_use_unless_silenced(self):
        with Server() as first:
            base = ["--headless", "--registry", first.registry, "--root", first.root,
                    "--port", str(first.port)]
            result = run(base)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stdout, "")
            self.assertIn("Port %d is already in use!\n\nMake sure there is no other "
                          "applications or instances of Tolvan Personal Web Server running "
                          "that are already bound to that port.\n" % first.port, result.stderr)
            for silencer in (["/I"], ["/i"], ["C:/Inetpub/x.hsc"]):
                with self.subTest(silencer=silencer):
                    result = run(base + silencer)
                    self.assertEqual((result.returncode, result.stderr), (1, ""))
            # A path given to --root never silences the message.
            result = run(["--headless", "--registry", first.registry, "--root", "/tmp/I/",
                          "--port", str(first.port)])
            self.assertIn("already in use", result.stderr)

    def test_a_privileged_port_is_reported_in_plain_words(self):
        try:
            with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
                if int(f.read()) <= 80:
                    self.skipTest("this machine lets every user bind port 80")
        except OSError:
            pass
        prefix = []
        if os.geteuid() == 0:
            prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        with tempfile.TemporaryDirectory() as tmp:
            os.chmod(tmp, 0o777)
            result = subprocess.run(
                prefix + [BINARY, "--headless", "--registry", os.path.join(tmp, "r.reg"),
                          "--root", tmp, "--port", "80"],
                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=10)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("may not open port 80:", result.stderr)
        self.assertIn("--port", result.stderr)
        self.assertNotIn("already in use", result.stderr)


class Settings(unittest.TestCase):
    def start_with(self, values, args=(), **kw):
        server = Server(port=None, root=None, **kw)
        server.port = None
        server.root = None
        with open(server.registry, "w", newline="") as f:
            f.write(registry_text(values))
        server.args = list(args)
        self.addCleanup(server.cleanup)
        return server

    def test_title_and_saved_settings_follow_the_stored_values(self):
        port = free_port()
        with tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "SvrAdmin"))
            server = self.start_with({"ServerName": "myhost", "WebPort": " %d;x" % port,
                                      "WebPagesRoot": root + "/", "AllowListing": "1yes",
                                      "LoggingOn": "0", "ListIcon": "1", "ServerNum": "1"})
            server.start()
            self.assertEqual(server.title, "default (http://myhost:%d)" % port)
            self.assertEqual(server.stop(), 0)
            self.assertEqual(read_values(server.registry), {
                "ServerName": "myhost", "WebPagesRoot": root, "ServerNum": "1",
                "WebPort": str(port), "AllowListing": "1", "LoggingOn": "0", "ListIcon": "1",
                "KeepAlive": "0", "LiveReload": "0"})

    def test_empty_server_name_gives_the_bare_title(self):
        server = self.start_with({"ServerName": ""}, args=["--port", "0"])
        server.start()
        self.assertEqual(server.title, "default")

    def test_missing_svradmin_turns_icons_off_and_saves_it(self):
        port = free_port()
        with tempfile.TemporaryDirectory() as root:
            server = self.start_with({"WebPort": str(port), "WebPagesRoot": root, "ListIcon": "1"})
            server.start()
            self.assertEqual(server.stop(), 0)
            self.assertEqual(read_values(server.registry)["ListIcon"], "0")

    def test_overlong_root_is_not_read(self):
        port = free_port()
        server = self.start_with({"WebPort": str(port), "WebPagesRoot": "/" + "r" * 5000},
                                 env={"HOME": tempfile.gettempdir()})
        server.start()
        self.assertEqual(server.stop(), 0)
        self.assertEqual(read_values(server.registry)["WebPagesRoot"],
                         os.path.join(tempfile.gettempdir(), "public_html"))

    def test_top_folder_as_root_stays_the_top_folder(self):
        server = self.start_with({"WebPort": str(free_port()), "WebPagesRoot": "/"})
        server.start()
        self.assertEqual(server.stop(), 0)
        self.assertEqual(read_values(server.registry)["WebPagesRoot"], "/")

    def test_a_stored_port_of_0_lets_the_system_choose_on_every_start(self):
        for stored in ("0", "none"):
            with self.subTest(stored=stored), tempfile.TemporaryDirectory() as root:
                server = self.start_with({"WebPort": stored, "WebPagesRoot": root})
                server.start()
                self.assertRegex(server.title, r"^default \(http://localhost:[1-9]\d*\)$")
                self.assertEqual(server.stop(), 0)
                # The port the system chose is this run's alone.
                self.assertEqual(read_values(server.registry)["WebPort"], "0")

    def test_command_line_root_and_port_leave_the_stored_ones(self):
        stored = {"WebPort": "81", "WebPagesRoot": "/srv/www", "ListIcon": "1", "LoggingOn": "1"}
        with tempfile.TemporaryDirectory() as root:
            server = self.start_with(stored, args=["--root", root, "--port", "0"])
            server.start()
            self.assertRegex(server.title, r"^default \(http://localhost:\d+\)$")
            self.assertNotIn(":81)", server.title)
            self.assertEqual(server.stop(), 0)
        saved = read_values(server.registry)
        for name in ("WebPort", "WebPagesRoot", "ListIcon", "LoggingOn"):
            self.assertEqual(saved[name], stored[name], name)

    def test_first_start_creates_the_settings_key(self):
        server = Server()
        self.addCleanup(server.cleanup)
        server.start()
        self.assertEqual(server.stop(), 0)
        saved = read_values(server.registry)
        self.assertEqual(saved["ServerName"], "localhost")
        self.assertEqual(saved["AllowListing"], "1")

    def test_malformed_store_gives_defaults_a_message_and_is_not_written(self):
        server = Server(args=[])
        self.addCleanup(server.cleanup)
        broken = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\X]\r\nthis is no value\r\n"
        with open(server.registry, "w", newline="") as f:
            f.write(broken)
        server.start()
        self.assertEqual(server.stop(), 0)
        self.assertIn(server.registry, server.stderr())
        self.assertIn("line 4", server.stderr())
        with open(server.registry, newline="") as f:
            self.assertEqual(f.read(), broken)

    def test_sigint_and_sigterm_stop_in_order(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                server = Server()
                self.addCleanup(server.cleanup)
                server.start()
                self.assertTrue(server.title.startswith("default (http://localhost:"))
                self.assertEqual(server.stop(sig), 0)
                self.assertIn("ServerName", read_values(server.registry))
                self.assertEqual(server.lines, [])


if __name__ == "__main__":
    unittest.main()

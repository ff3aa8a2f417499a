"""The CGI gateway with real programs: "exe" targets executed directly (a compiled C program
that reports exactly what it was started with), "bat" targets run by /bin/sh, and a program
written with Perl's CGI.pm. Covers the environment, arguments, standard input, working folder,
the relay of the output, the refusals, and clients that go away while their program runs."""

import glob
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

from tpws_harness import (Server, ServerTestCase, fd_targets, read_all, split_response,
                          wait_until)
from test_startup import registry_text

# Monday, 8 December 1997, 14:03:22 UTC, so that the hit log has a known name.
FAKE_NOW = 881589802
LOG_NAME = "default Log 19971208.hsl"

_compiled = {}


def helper(name):
    """The path of a compiled test program: from the build (TPWS_HELPERS), else built here."""
    folder = os.environ.get("TPWS_HELPERS")
    if folder and os.path.exists(os.path.join(folder, name)):
        return os.path.join(folder, name)
    if name not in _compiled:
        source = os.path.join(os.path.dirname(__file__), "..", "programs", name + ".c")
        out = os.path.join(tempfile.mkdtemp(prefix="tpws-programs-"), name)
        subprocess.check_call(["cc", "-O1", "-o", out, source])
        _compiled[name] = out
    return _compiled[name]


def install(server, relative, program):
    path = os.path.join(server.root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shutil.copy(helper(program), path)
    os.chmod(path, 0o755)
    return path


def script(server, relative, text, mode=0o755):
    return server.write(relative, "#!/bin/sh\n" + text, mode)


def parse_dump(body):
    """The report of cgi_dump: {"arg": [...], "env": [...], "fd": [...], ...}."""
    report = {}
    for line in body.decode("latin-1").split("\n"):
        if line:
            key, _, value = line.partition("=")
            raw = re.sub(r"\\x([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), value)
            report.setdefault(key, []).append(raw)
    return report


def fold(entry):
    # The server's order: ASCII letters folded to lower case, then bytes compared.
    return re.sub(r"[A-Z]", lambda m: m.group(0).lower(), entry).encode("latin-1")


def open_fds(pid, pidfds=True):
    """The server's open descriptors; without the pidfds of programs it still watches."""
    return len([t for t in fd_targets(pid) if pidfds or t != "anon_inode:[pidfd]"])


def thread_count(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))


def children(pid):
    found = []
    for path in glob.glob("/proc/%d/task/*/children" % pid):
        try:
            with open(path) as f:
                found += [int(p) for p in f.read().split()]
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return found


def process_state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None  # gone; one that goes between the open and the read gives ESRCH


def assert_no_sanitizer_report(test, server):
    # A sanitizer build (TPWS_TSAN, TPWS_ASAN) reports on the server's standard error.
    test.assertNotIn("Sanitizer", server.stderr())


class CgiTestCase(ServerTestCase):
    def tearDown(self):
        try:
            super().tearDown()
        finally:
            assert_no_sanitizer_report(self, self.server)


def status_of(data):
    return split_response(data)[0]


# Waits until its release file appears, after writing its pid; never reads standard input.
# It also ends when its folder is gone, so that a failed test leaves no program behind. The
# pid file appears whole, once the shell has its own output back from the redirection.
WAIT_SCRIPT = """echo $$ > "pid.$1.part"
mv "pid.$1.part" "pid.$1"
while [ ! -e "release.$1" ] && [ -e "pid.$1" ]; do sleep 0.02; done
echo finished > "done.$1"
printf 'Content-type: text/plain\\n\\nlate\\n'
"""


class Environment(CgiTestCase):
    """What a program is started with, seen by the compiled dumper."""

    def setUp(self):
        self.server = Server()
        with open(self.server.registry, "w", newline="") as f:
            f.write(registry_text({"ServerName": "tpws.test"}))
        self.dump = install(self.server, "cgi/dump.exe", "cgi_dump")
        script(self.server, "cgi/args.bat",
               "printf 'Content-type: text/plain\\n\\n'\npwd -P\n"
               "for a in \"$0\" \"$@\"; do printf '[%s]\\n' \"$a\"; done\n")
        self.server.start()

    def run_dump(self, request):
        data = self.server.raw(request)
        status, headers, body = split_response(data)
        self.assertEqual(status, "HTTP/1.0 200 OK", data[:300])
        self.assertIn("Content-type: text/plain", headers)
        return parse_dump(body)

    def expected(self, method, script_name, query, *extra):
        entries = ["SERVER_SOFTWARE=L5-TLV-HTTPS/1.0", "SERVER_NAME=tpws.test",
                   "GATEWAY_INTERFACE=CGI/1.1", "SERVER_PROTOCOL=HTTP/1.0",
                   "SERVER_PORT=%d" % self.server.port, "REQUEST_METHOD=" + method,
                   "SCRIPT_NAME=" + script_name, "QUERY_STRING=" + query,
                   "REMOTE_ADDR=127.0.0.1"] + list(extra)
        return sorted(entries, key=fold)

    def test_environment_is_exactly_the_cgi_variables_in_sorted_order(self):
        root = self.server.root
        cases = [
            ("GET with a query and headers",
             b"GET /cgi/dump.exe?a+b%21 HTTP/1.0\r\nUser-Agent: t/1\r\nUserx: 2\r\n"
             b"Accept-Language: de\r\nX_Under: spoofed\r\nX-Under: u\r\n"
             b"Proxy: http://evil:3128\r\nBad Header: no\r\nX-Nul: a\0b\r\n\r\n",
             self.expected("GET", "/cgi/dump.exe", "a+b%21", "HTTP_USER_AGENT=t/1",
                           "HTTP_USERX=2", "HTTP_ACCEPT_LANGUAGE=de", "HTTP_X_UNDER=u"),
             b""),
            ("POST with a body",
             b"POST /cgi/dump.exe HTTP/1.0\r\nContent-Type: text/plain\r\n"
             b"Content-Length: 10\r\n\r\n0123456789",
             self.expected("POST", "/cgi/dump.exe", "", "CONTENT_LENGTH=10",
                           "CONTENT_TYPE=text/plain", "HTTP_CONTENT_LENGTH=10",
                           "HTTP_CONTENT_TYPE=text/plain"),
             b"0123456789"),
            # CONTENT_LENGTH is the number the body was read by (RFC 3875, 4.1.2).
            ("POST without a content type, its length followed by text",
             b"POST /cgi/dump.exe?x HTTP/1.0\r\nContent-Length: 3;x\r\n\r\nabc",
             self.expected("POST", "/cgi/dump.exe", "x", "CONTENT_LENGTH=3", "CONTENT_TYPE=",
                           "HTTP_CONTENT_LENGTH=3;x"),
             b"abc"),
            ("path info after the program",
             b"GET /cgi/dump.exe/x/y%20z?q HTTP/1.0\r\n\r\n",
             self.expected("GET", "/cgi/dump.exe/x/y z", "q", "PATH_INFO=/x/y z",
                           "PATH_TRANSLATED=%s/x/y z" % root),
             b""),
            ("method in lower case is passed as sent",
             b"head /cgi/dump.exe?q HTTP/1.0\r\n\r\n",
             self.expected("head", "/cgi/dump.exe", "q"), b""),
        ]
        for name, request, environment, stdin in cases:
            with self.subTest(name):
                report = self.run_dump(request)
                self.assertEqual(report["env"], environment)
                self.assertEqual(report["cwd"], [os.path.realpath(os.path.dirname(self.dump))])
                self.assertEqual(report.get("stdin", [""])[0].encode("latin-1"), stdin)

    def test_body_larger_than_a_pipe_reaches_a_program_that_reads_to_the_end(self):
        body = os.urandom(300000)
        report = self.run_dump(b"POST /cgi/dump.exe HTTP/1.0\r\nContent-Length: %d\r\n\r\n"
                               % len(body) + body)
        self.assertEqual(report["stdin"][0].encode("latin-1"), body)

    def test_program_that_leaves_its_body_unread_still_answers(self):
        # The server writes a body as the pipe takes it; a program that closes its input, or
        # ends without reading it, ends the writing, and its answer is sent as it wrote it.
        script(self.server, "cgi/closes.bat",
               "exec 0<&-\nsleep 0.2\nprintf 'Content-type: text/plain\\n\\nclosed\\n'\n")
        script(self.server, "cgi/ends.bat", "printf 'Content-type: text/plain\\n\\nended\\n'\n")
        pid = self.server.proc.pid
        baseline = self.server.settled_fds()
        body = b"b" * 1048576
        for target, answer in (("closes.bat", b"closed\n"), ("ends.bat", b"ended\n")):
            with self.subTest(target):
                data = self.server.raw(b"POST /cgi/%s?x HTTP/1.0\r\nContent-Length: %d\r\n\r\n"
                                       % (target.encode(), len(body)) + body, timeout=10)
                status, headers, got = split_response(data)
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertEqual(got, answer)
        wait_until(lambda: open_fds(pid) == baseline, what="descriptors back to where they were")
        self.assertEqual(children(pid), [])

    def test_program_gets_only_standard_descriptors_and_default_signals(self):
        # Other connections are open meanwhile, and one download is in flight.
        self.server.write("big.bin", b"\0" * (4 * 1024 * 1024))
        idle = [self.server.connect() for _ in range(3)]
        download = self.server.connect()
        download.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        download.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
        download.recv(100)
        try:
            report = self.run_dump(b"GET /cgi/dump.exe?x HTTP/1.0\r\n\r\n")
        finally:
            for s in idle + [download]:
                s.close()
        self.assertEqual(sorted(report["fd"], key=int), ["0", "1", "2"])
        # The server blocks SIGINT and SIGTERM in its threads and ignores SIGPIPE.
        self.assertEqual(report["SigBlk"], ["0000000000000000"])
        self.assertEqual(report["SigIgn"], ["0000000000000000"])

    def test_signals_ignored_when_the_server_started_are_set_back_too(self):
        # nohup ignores SIGHUP, and a shell's background job SIGINT and SIGQUIT: the server
        # keeps them so, and a program still starts with every signal at its default action.
        self.server.stop()
        inherited = (signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1)
        previous = [signal.signal(signo, signal.SIG_IGN) for signo in inherited]
        try:
            self.server.start()
        finally:
            for signo, handler in zip(inherited, previous):
                signal.signal(signo, handler)
        with open("/proc/%d/status" % self.server.proc.pid) as f:
            ignored = int(re.search(r"^SigIgn:\s*([0-9a-f]+)", f.read(), re.M).group(1), 16)
        for signo in inherited:
            self.assertTrue(ignored & (1 << (signo - 1)), signo)
        report = self.run_dump(b"GET /cgi/dump.exe?x HTTP/1.0\r\n\r\n")
        self.assertEqual(report["SigIgn"], ["0000000000000000"])
        self.assertEqual(report["SigBlk"], ["0000000000000000"])

    def test_query_is_decoded_and_split_at_runs_of_blanks(self):
        cases = [
            ("plus and escapes", "a+b%21", ["a", "b!"]),
            ("runs of blanks and a tab", "one++two%20%20three%09four", ["one", "two", "three",
                                                                        "four"]),
            ("blanks at the ends", "+lead+trail+", ["lead", "trail"]),
            ("quotes are no grouping", "%22two%20words%22", ['"two', 'words"']),
            ("empty query", "", []),
            ("percent signs", "100%25+%%+%zz", ["100%", "%", "%zz"]),
        ]
        for name, query, arguments in cases:
            with self.subTest(name):
                report = self.run_dump(b"GET /cgi/dump.exe?%s HTTP/1.0\r\n\r\n" % query.encode())
                self.assertEqual(report["arg"], [self.dump] + arguments)

    def test_shell_never_reads_the_query_of_a_batch_file(self):
        query = "a;b|c&d`touch${IFS}t1`$(touch t2)>t3 <t4 'q' \"q\" *"
        encoded = "".join("%%%02X" % ord(c) for c in query)
        data = self.server.raw(b"GET /cgi/args.bat?%s HTTP/1.0\r\n\r\n" % encoded.encode())
        status, _, body = split_response(data)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        folder = os.path.join(self.server.root, "cgi")
        self.assertEqual(body.decode().split("\n"),
                         [os.path.realpath(folder), "[%s/args.bat]" % folder]
                         + ["[%s]" % word for word in query.split(" ")] + [""])
        self.assertEqual(sorted(os.listdir(folder)), ["args.bat", "dump.exe"])

    def test_parallel_runs_each_get_their_own_answer(self):
        results = {}

        def one(n):
            data = self.server.raw(b"GET /cgi/dump.exe?run%d HTTP/1.0\r\n\r\n" % n)
            results[n] = parse_dump(split_response(data)[2])["arg"][1:]

        threads = [threading.Thread(target=one, args=(n,)) for n in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, {n: ["run%d" % n] for n in range(12)})


RELAY_CASES = [
    # name, program output, expected status line, headers after Server and Date, body
    ("status line from Status",
     b"Status: 404 Not Found\r\nContent-type: text/plain\r\n\r\ngone",
     "HTTP/1.0 404 Not Found", ["Content-type: text/plain"], b"gone"),
    ("status text trimmed", b"status:   201 Created  \r\n\r\n",
     "HTTP/1.0 201 Created", [], b""),
    ("Location redirects", b"Location: /other.html\r\n\r\n",
     "HTTP/1.0 302 Redirection", ["Location: /other.html"], b""),
    ("page with lines ended by LF alone", b"Content-type: text/html\n\n" + b"p" * 900,
     "HTTP/1.0 200 OK", ["Content-type: text/html"], b"p" * 900),
    ("output without a blank line", b"X-One: 1\nX-Two: 2\n",
     "HTTP/1.0 200 OK", ["X-One: 1", "X-Two: 2"], b""),
    ("empty output", b"", "HTTP/1.0 200 OK", [], b""),
    ("last line without its line end kept", b"hello",
     "HTTP/1.0 200 OK", ["hello"], b""),
    ("last Status line without its line end", b"X-One: 1\nStatus: 404 Not Found",
     "HTTP/1.0 404 Not Found", ["X-One: 1"], b""),
    ("Status that is no status", b"Status: garbage\r\n\r\nbody",
     "HTTP/1.0 502 Bad Gateway", [], b""),
    ("Status with control bytes", b"Status: 200 \x1b[2J\x07\r\n\r\nbody",
     "HTTP/1.0 502 Bad Gateway", [], b""),
    ("Status of four digits", b"Status: 2000 OK\r\n\r\nbody",
     "HTTP/1.0 502 Bad Gateway", [], b""),
    ("header block past 64 KiB without its blank line",
     b"".join(b"X-Line-%05d: %s\r\n" % (i, b"v" * 40) for i in range(1600)),
     "HTTP/1.0 502 Bad Gateway", [], b""),
]


class Relay(CgiTestCase):
    """The program's output relayed; relay.bat prints the file its argument names."""

    def prepare(self, server):
        script(server, "cgi/relay.bat", 'cat "$1"\n')
        script(server, "cgi/method.bat", 'printf %s "$REQUEST_METHOD" > method.txt\n'
                                         "printf 'Content-type: text/plain\\n\\npage'\n")
        for n, case in enumerate(RELAY_CASES):
            server.write("cgi/case%d.out" % n, case[1])
        self.big = os.urandom(3 * 1024 * 1024 + 17)
        server.write("cgi/big.out", b"Content-type: application/octet-stream\r\n\r\n" + self.big)

    def test_output_is_relayed_as_status_line_headers_and_body(self):
        for n, (name, _, status, headers, body) in enumerate(RELAY_CASES):
            with self.subTest(name):
                data = self.server.raw(b"GET /cgi/relay.bat?case%d.out HTTP/1.0\r\n\r\n" % n)
                got_status, got_headers, got_body = split_response(data)
                self.assertEqual(got_status, status)
                self.assertEqual(got_headers[0], "Server: L5-TLV-HTTPS/1.0")
                self.assertTrue(got_headers[1].startswith("Date: "), got_headers)
                self.assertEqual(got_headers[2:], headers)
                self.assertEqual(got_body, body)

    def test_large_body_is_streamed_from_the_first_byte_after_the_blank_line(self):
        status, headers, body = split_response(
            self.server.raw(b"GET /cgi/relay.bat?big.out HTTP/1.0\r\n\r\n"))
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(len(body), len(self.big))
        self.assertTrue(body == self.big)

    def test_outputs_around_the_read_block_keep_every_byte(self):
        # The server reads a program's output in blocks of 8 KiB while its header block lasts,
        # and sends an output that ended within the first block from memory: the cases sit on
        # either side of that block's end, with the blank line before, on and after it.
        head = b"Content-type: application/octet-stream\r\n"
        cases = []
        for total in (8191, 8192, 8193, 16385):
            cases.append(("%d bytes in all" % total, head + b"\r\n", total))
        for block in (8188, 8190, 8192, 8194, 9000):
            pad = b"X-Pad: " + b"p" * (block - len(head) - 11) + b"\r\n"
            cases.append(("header block of %d bytes" % block, head + pad + b"\r\n", block + 6))
        for n, (name, block, total) in enumerate(cases):
            body = bytes((i * 7 + n) % 251 for i in range(total - len(block)))
            self.server.write("cgi/seam%d.out" % n, block + body)
            with self.subTest(name):
                status, headers, got = split_response(
                    self.server.raw(b"GET /cgi/relay.bat?seam%d.out HTTP/1.0\r\n\r\n" % n))
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertIn("Content-type: application/octet-stream", headers)
                self.assertEqual(len(got), len(body))
                self.assertTrue(got == body)

    def test_head_gets_no_body_but_head_in_lower_case_does(self):
        method_file = os.path.join(self.server.root, "cgi", "method.txt")
        for method, body in (("HEAD", b""), ("head", b"page"), ("GET", b"page")):
            with self.subTest(method):
                data = self.server.raw(b"%s /cgi/method.bat?x HTTP/1.0\r\n\r\n" % method.encode())
                status, headers, got = split_response(data)
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertIn("Content-type: text/plain", headers)
                self.assertEqual(got, body)
                with open(method_file) as f:
                    self.assertEqual(f.read(), method)  # the program ran each time

    def test_program_requested_without_query_is_served_as_a_file(self):
        status, _, body = split_response(self.server.raw(b"GET /cgi/relay.bat HTTP/1.0\r\n\r\n"))
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(body, b'#!/bin/sh\ncat "$1"\n')


class Refusals(CgiTestCase):
    """Requests for programs that are not run, or cannot be."""

    def setUp(self):
        self.tmpdir = tempfile.mkdtemp(prefix="tpws-cgi-tmp-")
        self.addCleanup(shutil.rmtree, self.tmpdir, True)
        self.server = Server(env={"TMPDIR": self.tmpdir})
        server = self.server
        server.write("lib/x.dll", "MZ")
        server.write("cgi/plain.exe", "Content-type: text/plain\n\nno program\n", 0o644)
        server.write("cgi/text.exe", "Content-type: text/plain\n\nno #! line\n", 0o755)
        server.write("cgi/lost.exe", "#!/nonexistent/interpreter\n", 0o755)
        os.makedirs(os.path.join(server.root, "empty"))
        marker = 'touch "%s/ran"\nprintf "\\n"\n' % server.tmp
        script(server, ".hidden/run.bat", marker)
        script(server, "cgi/.run.bat", marker)
        script(server, "cgi/run.bat", marker)
        server.start()

    def test_refused_requests_get_their_status_and_run_nothing(self):
        cases = [
            ("a library is not implemented", b"GET /lib/x.dll?a HTTP/1.0\r\n\r\n",
             "HTTP/1.0 501 Not Implemented"),
            ("a hidden folder's program", b"GET /.hidden/run.bat?a HTTP/1.0\r\n\r\n",
             "HTTP/1.0 403 Forbidden"),
            ("a hidden program", b"GET /cgi/.run.bat?a HTTP/1.0\r\n\r\n",
             "HTTP/1.0 403 Forbidden"),
            ("a hidden program by POST",
             b"POST /cgi/.run.bat HTTP/1.0\r\nContent-Length: 1\r\n\r\nx",
             "HTTP/1.0 403 Forbidden"),
            ("a decoded query with a NUL", b"GET /cgi/run.bat?a%00b HTTP/1.0\r\n\r\n",
             "HTTP/1.0 400 Bad Request"),
            ("a raw NUL in the query", b"GET /cgi/run.bat?a\0b HTTP/1.0\r\n\r\n",
             "HTTP/1.0 400 Bad Request"),
        ]
        pid = self.server.proc.pid
        baseline = self.server.settled_fds()
        for name, request, status in cases:
            with self.subTest(name):
                self.assertEqual(status_of(self.server.raw(request)), status)
                self.assertFalse(os.path.exists(os.path.join(self.server.tmp, "ran")))
                self.assertEqual(os.listdir(self.tmpdir), [])
        wait_until(lambda: open_fds(pid) == baseline, what="descriptors back to where they were")
        # The same program, not hidden, runs.
        self.assertEqual(status_of(self.server.raw(b"GET /cgi/run.bat?a HTTP/1.0\r\n\r\n")),
                         "HTTP/1.0 200 OK")
        self.assertTrue(os.path.exists(os.path.join(self.server.tmp, "ran")))

    def test_program_that_cannot_be_started_gets_500_at_once(self):
        cases = [
            ("no execute bit", b"GET /cgi/plain.exe?a HTTP/1.0\r\n\r\n"),
            ("not a program", b"GET /cgi/text.exe?a HTTP/1.0\r\n\r\n"),
            ("missing interpreter", b"GET /cgi/lost.exe?a HTTP/1.0\r\n\r\n"),
            ("a folder with a query", b"GET /empty/?a HTTP/1.0\r\n\r\n"),
            ("a folder by POST", b"POST /empty/ HTTP/1.0\r\nContent-Length: 2\r\n\r\nab"),
        ]
        pid = self.server.proc.pid
        baseline = self.server.settled_fds()
        for name, request in cases:
            with self.subTest(name):
                status, headers, body = split_response(self.server.raw(request, timeout=5))
                self.assertEqual(status, "HTTP/1.0 500 Internal Server Error")
                self.assertEqual(body, b"")
        wait_until(lambda: open_fds(pid) == baseline, what="descriptors back to where they were")
        self.assertEqual(children(pid), [])


class ClientGoesAway(unittest.TestCase):
    """A client that closes while its program runs: the run ends at once, the program is
    stopped and reaped, and nothing of the request is left behind."""

    def setUp(self):
        self.tmpdir = tempfile.mkdtemp(prefix="tpws-cgi-tmp-")
        self.addCleanup(shutil.rmtree, self.tmpdir, True)
        self.server = Server(env={"TPWS_FAKE_NOW": str(FAKE_NOW), "TMPDIR": self.tmpdir})
        self.addCleanup(self.server.cleanup)
        with open(self.server.registry, "w", newline="") as f:
            f.write(registry_text({"LoggingOn": "1"}))
        script(self.server, "cgi/wait.bat", WAIT_SCRIPT)
        script(self.server, "cgi/quick.bat", "printf '\\n'\n")
        self.server.write("page.html", "page")
        self.server.start()
        self.folder = os.path.join(self.server.root, "cgi")

    def tearDown(self):
        self.server.stop()
        assert_no_sanitizer_report(self, self.server)

    def logged(self, tag):
        path = os.path.join(self.server.cwd, LOG_NAME)
        if not os.path.exists(path):
            return False
        with open(path, "rb") as f:
            return b"/cgi/wait.bat ? " + tag.encode() in f.read()

    def test_nothing_is_left_behind(self):
        cases = [
            ("GET", b"GET /cgi/wait.bat?get HTTP/1.0\r\n\r\n", "get"),
            # A body the program never reads, larger than the pipe holds.
            ("POST with an unread body",
             b"POST /cgi/wait.bat?post HTTP/1.0\r\nContent-Length: 1048576\r\n\r\n"
             + b"b" * 1048576, "post"),
        ]
        pid = self.server.proc.pid
        # One run first: a sanitizer's runtime starts a thread of its own with the first one.
        self.assertEqual(self.server.get("/cgi/quick.bat?x")[0], 200)
        fds = self.server.settled_fds()
        # A thread that has just been joined may still be counted for a moment.
        counts = [thread_count(pid)]
        while len(counts) < 2 or counts[-1] != counts[-2]:
            time.sleep(0.05)
            counts.append(thread_count(pid))
        threads = counts[-1]
        for name, request, tag in cases:
            with self.subTest(name):
                client = self.server.connect()
                client.sendall(request)
                pid_file = os.path.join(self.folder, "pid." + tag)
                wait_until(lambda: os.path.exists(pid_file) and os.path.getsize(pid_file),
                           what="the program to start")
                with open(pid_file) as f:
                    program = int(f.read())
                # The loop runs it: no thread is started for a run.
                self.assertEqual(thread_count(pid), threads)
                # The output file has no name anywhere and is the server's alone.
                self.assertEqual(os.listdir(self.tmpdir), [])
                self.assertEqual(os.stat("/proc/%d/fd/1" % program).st_mode & 0o777, 0o600)
                self.assertTrue(os.readlink("/proc/%d/fd/1" % program).endswith("(deleted)"))
                client.close()

                # Its output has no reader left: the program gets SIGTERM, ends and is
                # reaped. A thread that has just been joined may still be counted for a
                # moment when the baseline is taken, so the counts must come back to it, not
                # equal it.
                wait_until(lambda: open_fds(pid) <= fds and thread_count(pid) <= threads,
                           what="descriptors and threads back to where they were")
                wait_until(lambda: children(pid) == [], what="the program to be reaped")
                self.assertIsNone(process_state(program))
                wait_until(lambda: self.logged(tag), what="the request to be finished")
                self.assertFalse(os.path.exists(os.path.join(self.folder, "done." + tag)))
        self.assertEqual(self.server.get("/page.html")[0], 200)
        self.assertEqual(self.server.stop(), 0, self.server.stderr())

    def test_answer_comes_when_the_program_ends(self):
        with self.server.connect(timeout=10) as client:
            client.sendall(b"GET /cgi/wait.bat?late HTTP/1.0\r\n\r\n")
            wait_until(lambda: os.path.exists(os.path.join(self.folder, "pid.late")),
                       what="the program to start")
            client.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                client.recv(1)  # nothing until the program has ended
            client.settimeout(10)
            open(os.path.join(self.folder, "release.late"), "w").close()
            status, headers, body = split_response(read_all(client))
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(body, b"late\n")
        wait_until(lambda: children(self.server.proc.pid) == [], what="no child left")
        self.assertEqual(self.server.stop(), 0, self.server.stderr())

    def test_server_stops_in_order_while_a_program_runs(self):
        client = self.server.connect()
        client.sendall(b"POST /cgi/wait.bat?stop HTTP/1.0\r\nContent-Length: 1048576\r\n\r\n"
                       + b"b" * 1048576)
        wait_until(lambda: os.path.exists(os.path.join(self.folder, "pid.stop")),
                   what="the program to start")
        with open(os.path.join(self.folder, "pid.stop")) as f:
            program = int(f.read())
        try:
            self.assertEqual(self.server.stop(timeout=5), 0, self.server.stderr())
            self.assertEqual(read_all(client), b"")
        finally:
            client.close()
        # The program was stopped with the server, not left to run on.
        self.assertIsNone(process_state(program))
        self.assertFalse(os.path.exists(os.path.join(self.folder, "done.stop")))


SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "samples",
                       "webroot")


class Samples(CgiTestCase):
    """The sample site's programs work as its pages say."""

    def setUp(self):
        self.server = Server(root=os.path.realpath(SAMPLES))
        self.server.start()

    def test_environment_page_and_form_program(self):
        status, _, headers, _ = self.server.get("/env/?ignored")
        self.assertEqual(status, 302)
        self.assertTrue(dict(headers)["Location"].endswith("/env/default.bat?"), headers)
        status, _, _, page = self.server.get("/env/default.bat?one+%3Cb%3E")
        self.assertEqual(status, 200)
        self.assertIn(b"<tr><td>SERVER_SOFTWARE</td><td>L5-TLV-HTTPS/1.0</td></tr>", page)
        self.assertIn(b"<li><code>&lt;b&gt;</code></li>", page)

        status, _, _, page = self.server.get(
            "/cgi/form.bat?q=web+server", "POST",
            {"Content-Type": "application/x-www-form-urlencoded"}, b"name=Ann+Lee&r=a+%26+b")
        self.assertEqual(status, 200)
        for row in (b"<tr><td>Method</td><td>POST</td></tr>",
                    b"<tr><td>q</td><td>web server</td></tr>",
                    b"<tr><td>name</td><td>Ann Lee</td></tr>",
                    b"<tr><td>r</td><td>a &amp; b</td></tr>"):
            self.assertIn(row, page)


PERL_FORM = r"""#!/usr/bin/perl
use strict;
use warnings;
use CGI;

my $q = CGI->new;
print $q->header(-type => 'text/plain', -charset => 'utf-8');
print 'method=', $q->request_method, "\n";
for my $name (sort $q->param) {
    print "$name=", join('|', $q->multi_param($name)), "\n";
}
if (my $upload = $q->upload('file')) {
    local $/;
    print 'file=', $q->param('file'), ':', <$upload>, "\n";
}
"""


def perl_has_cgi():
    try:
        return subprocess.call(["perl", "-MCGI", "-e", "1"], stderr=subprocess.DEVNULL) == 0
    except OSError:
        return False


@unittest.skipUnless(perl_has_cgi(), "Perl's CGI.pm is missing (Debian: libcgi-pm-perl)")
class PerlCgiLibrary(CgiTestCase):
    """A program written with a CGI library nobody here wrote answers GET and POST forms."""

    def prepare(self, server):
        server.write("cgi/form.exe", PERL_FORM, 0o755)

    def test_get_and_post_forms_are_read_by_cgi_pm(self):
        multipart = (b"--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nAnn Lee\r\n"
                     b"--XyZ\r\nContent-Disposition: form-data; name=\"file\"; "
                     b"filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\nline 1\nline 2\r\n"
                     b"--XyZ--\r\n")
        cases = [
            ("GET form", "GET", "/cgi/form.exe?name=Ann+Lee&tags=a&tags=b%26c", {}, None,
             "method=GET\nname=Ann Lee\ntags=a|b&c\n"),
            ("POST form", "POST", "/cgi/form.exe",
             {"Content-Type": "application/x-www-form-urlencoded"}, b"name=Bo+Ek&n=%3D1",
             "method=POST\nn==1\nname=Bo Ek\n"),
            ("POST multipart form with a file", "POST", "/cgi/form.exe",
             {"Content-Type": "multipart/form-data; boundary=XyZ"}, multipart,
             "method=POST\nfile=a.txt\nname=Ann Lee\nfile=a.txt:line 1\nline 2\n"),
        ]
        for name, method, path, headers, body, expected in cases:
            with self.subTest(name):
                status, _, got_headers, got = self.server.get(path, method, headers, body)
                self.assertEqual(status, 200, got)
                self.assertIn(("Content-Type", "text/plain; charset=utf-8"), got_headers)
                self.assertEqual(got.decode().replace("\r\n", "\n"), expected)


if __name__ == "__main__":
    unittest.main()

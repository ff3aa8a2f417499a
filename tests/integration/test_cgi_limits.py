"""CGI programs that misbehave: run for ever, flood their output, crash, leave a child behind
that ignores SIGTERM, or are still running when the server exits; and the descriptor limit a
program is started with."""

import os
import resource
import shutil
import subprocess
import tempfile
import time
import unittest

from tpws_harness import Server, read_all, split_response, wait_until
from test_cgi import assert_no_sanitizer_report, children, process_state, script

# Writes its pid to the file its query names, then runs until it is killed. It and the child
# it forks (which keeps standard output) ignore SIGTERM, so only SIGKILL ends them. The child
# writes its pid too; "$1.part" keeps the files whole. Both also end once the pid file is
# gone with the test's folder, so that a failed test leaves nothing running.
STUBBORN = """trap '' TERM
( trap '' TERM; sh -c 'echo $PPID' > "$1.child.part"; mv "$1.child.part" "$1.child"
  while [ -e "$1.child" ]; do sleep 0.05; done ) &
echo $$ > "$1.part"
mv "$1.part" "$1"
while [ -e "$1" ]; do sleep 0.05; done
"""


def alive(pid):
    return process_state(pid) not in (None, "Z")


def group_members(group):
    """The live processes of the process group `group`. A zombie is left out: it has ended,
    and once its parent is gone it is the system's to reap."""
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            members.append(int(name))
    return members


def read_pid(path):
    wait_until(lambda: os.path.exists(path), what=path + " to be written")
    with open(path) as f:
        return int(f.read())


class CgiLimits(unittest.TestCase):
    def start(self, *args, wrapper=()):
        self.tmpdir = tempfile.mkdtemp(prefix="tpws-cgi-tmp-")
        self.addCleanup(shutil.rmtree, self.tmpdir, True)
        server = Server(args=args, env={"TMPDIR": self.tmpdir}, wrapper=wrapper)
        self.addCleanup(server.cleanup)
        self.folder = os.path.join(server.root, "cgi")
        script(server, "cgi/stubborn.bat", STUBBORN)
        script(server, "cgi/forever.bat", "echo $$ > pid.forever\nwhile [ -e pid.forever ]; do sleep 0.05; done\n")
        # Reports the size its output file had when the flood stopped; its own standard error
        # is put aside, or the shell's report of the killed "yes" would stop the shell too.
        script(server, "cgi/flood.bat",
               "exec 2>/dev/null\nprintf 'Content-type: text/plain\\n\\n'\nyes\n"
               "size=$(stat -L -c %s /proc/$$/fd/1)\necho $size > flood.size\n")
        script(server, "cgi/crash.bat",
               "printf 'Content-type: text/plain\\n\\nso far\\n'\nkill -SEGV $$\n")
        script(server, "cgi/limit.bat", "printf 'Content-type: text/plain\\n\\n'\nulimit -n\n")
        self.server = server.start()
        return self.server

    def stop(self):
        self.assertEqual(self.server.stop(), 0, self.server.stderr())
        assert_no_sanitizer_report(self, self.server)

    def test_answers_of_programs_that_run_too_long_write_too_much_or_crash(self):
        limit = 100000
        server = self.start("--cgi-timeout", "1", "--cgi-output-limit", str(limit))
        cases = [
            # name, target, status line, body
            ("runs for ever", "forever.bat", "HTTP/1.0 504 Gateway Timeout", None),
            ("floods its output", "flood.bat", "HTTP/1.0 502 Bad Gateway", None),
            ("crashes after some output", "crash.bat", "HTTP/1.0 200 OK", b"so far\n"),
        ]
        for name, target, status, body in cases:
            with self.subTest(name):
                data = server.raw(b"GET /cgi/%s?x HTTP/1.0\r\n\r\n" % target.encode(),
                                  timeout=20)
                got_status, _, got_body = split_response(data)
                self.assertEqual(got_status, status)
                if body is not None:
                    self.assertEqual(got_body, body)
                wait_until(lambda: children(server.proc.pid) == [], what="no program left")
        pid = read_pid(os.path.join(self.folder, "pid.forever"))
        wait_until(lambda: group_members(pid) == [], timeout=3, what="the group to end")
        # The flood was cut one byte past the limit, not let fill the temporary folder.
        with open(os.path.join(self.folder, "flood.size")) as f:
            self.assertEqual(int(f.read()), limit + 1)
        self.stop()

    def test_a_client_that_leaves_takes_the_program_and_its_child_with_it(self):
        server = self.start()
        client = server.connect()
        client.sendall(b"GET /cgi/stubborn.bat?left HTTP/1.0\r\n\r\n")
        program = read_pid(os.path.join(self.folder, "left"))
        child = read_pid(os.path.join(self.folder, "left.child"))
        client.close()
        # SIGTERM is ignored by both; SIGKILL comes 5 s after it.
        began = time.monotonic()
        wait_until(lambda: not alive(program) and not alive(child), timeout=15,
                   what="the program and its child to be gone")
        self.assertLess(time.monotonic() - began, 8)
        self.assertEqual(group_members(program), [])
        self.assertEqual(children(server.proc.pid), [])
        self.stop()

    def test_exit_stops_running_programs_within_two_seconds(self):
        server = self.start()
        clients, programs = [], []
        for tag in ("one", "two"):
            client = server.connect()
            self.addCleanup(client.close)
            client.sendall(b"GET /cgi/stubborn.bat?%s HTTP/1.0\r\n\r\n" % tag.encode())
            clients.append(client)
            programs.append(read_pid(os.path.join(self.folder, tag)))
            programs.append(read_pid(os.path.join(self.folder, tag + ".child")))
        began = time.monotonic()
        self.stop()
        self.assertLess(time.monotonic() - began, 4.5)
        for client in clients:
            self.assertEqual(read_all(client), b"")
        # SIGKILL was sent before the exit; what is left is at most a zombie for a moment.
        wait_until(lambda: not any(alive(pid) for pid in programs), timeout=1,
                   what="no program left running")

    def test_a_program_gets_the_descriptor_limit_the_server_was_started_with(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard == resource.RLIM_INFINITY or hard <= 256:
            self.skipTest("needs a finite hard descriptor limit above 256")
        server = self.start(wrapper=["prlimit", "--nofile=256:%d" % hard, "--"])
        with open("/proc/%d/limits" % server.proc.pid) as f:
            row = [line for line in f if line.startswith("Max open files")][0]
        self.assertEqual(row.split()[3:5], [str(hard), str(hard)])
        status, _, _, body = server.get("/cgi/limit.bat?x")
        self.assertEqual((status, body), (200, b"256\n"))
        self.stop()


if __name__ == "__main__":
    unittest.main()

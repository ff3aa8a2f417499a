"""Bounds that every I/O loop shares, with one loop and with eight: the programs running at
once (--cgi-max), counted by process group so that a program's slot is held exactly as long as
something of its group runs, and the body budget, given back as the bodies leave the server."""

import os
import shutil
import socket
import tempfile
import threading
import time
import unittest

from tpws_harness import Server, read_all, split_response, wait_until
from test_cgi import children, process_state, script
from test_cgi_limits import group_members, read_pid

LOOPS = (1, 8)

# Each run lasts long enough for 200 clients at once to find the slots taken.
SLOW = "printf 'Content-type: text/plain\\n\\n'\nsleep 0.4\necho done\n"
QUICK = "printf 'Content-type: text/plain\\n\\nquick\\n'\n"
# Its client goes away; the program ends on SIGTERM but its child, which ignores it, runs on
# for a while of its own, then ends.
LINGERING = """( trap '' TERM; sleep 1.5 ) &
echo $$ > "$1.part"; mv "$1.part" "$1"
while :; do sleep 0.05; done
"""
# Answers at once and leaves a child behind in its group; the child writes its pid first.
# With "stubborn" the child ignores SIGTERM and only SIGKILL ends it.
LEAVES_CHILD = """if [ "$2" = stubborn ]; then trap '' TERM; fi
sh -c 'echo $$ > "$1.part"; mv "$1.part" "$1"; exec sleep 600' child "$1" &
while [ ! -e "$1" ]; do sleep 0.01; done
printf 'Content-type: text/plain\\n\\nleft one\\n'
"""
# Reads its whole body, then holds its answer back until the file its query names exists.
HOLDS = """cat > /dev/null
echo read > "$1.read"
while [ ! -e "$1" ]; do sleep 0.02; done
printf 'Content-type: text/plain\\n\\nheld\\n'
"""


def alive(pid):
    return process_state(pid) not in (None, "Z")


def running_programs(server_pid):
    """The server's children that have not ended: the programs running now."""
    return sum(1 for pid in children(server_pid) if alive(pid))


def status_of(server, path, method="GET", body=None, timeout=10):
    with socket.create_connection(("127.0.0.1", server.port), timeout=timeout) as s:
        head = "%s %s HTTP/1.0\r\n" % (method, path)
        if body is not None:
            head += "Content-Length: %d\r\n" % len(body)
        s.sendall(head.encode() + b"\r\n" + (body or b""))
        answer = read_all(s)
    return int(split_response(answer)[0].split()[1])


class SharedBounds(unittest.TestCase):
    def start(self, loops, *args):
        self.tmpdir = tempfile.mkdtemp(prefix="tpws-bounds-tmp-")
        self.addCleanup(shutil.rmtree, self.tmpdir, True)
        server = Server(args=["--threads", str(loops)] + list(args), env={"TMPDIR": self.tmpdir})
        self.addCleanup(server.cleanup)
        self.folder = os.path.join(server.root, "cgi")
        for name, text in (("slow", SLOW), ("quick", QUICK), ("lingering", LINGERING),
                           ("leaves", LEAVES_CHILD), ("holds", HOLDS)):
            script(server, "cgi/%s.bat" % name, text)
        return server.start()

    def stop(self, server):
        self.assertEqual(server.stop(), 0, server.stderr())

    def test_cgi_max_is_never_overshot_by_200_clients_at_once(self):
        for loops in LOOPS:
            with self.subTest(loops=loops):
                server = self.start(loops, "--cgi-max", "5")
                most, done = [0], threading.Event()

                def watch():
                    while not done.is_set():
                        most[0] = max(most[0], running_programs(server.proc.pid))

                # Connected first and held back by the deferred accept, then all sent at once:
                # the requests reach every loop within a millisecond or so.
                clients = [server.connect(timeout=30) for _ in range(200)]
                watcher = threading.Thread(target=watch)
                watcher.start()
                try:
                    for index, client in enumerate(clients):
                        client.sendall(b"GET /cgi/slow.bat?%d HTTP/1.0\r\n\r\n" % index)
                    answers = [read_all(client) for client in clients]
                finally:
                    done.set()
                    watcher.join()
                    for client in clients:
                        client.close()
                statuses = [int(split_response(a)[0].split()[1]) for a in answers]
                print("%d loops: at most %d programs at once, %d answered 200, %d 503"
                      % (loops, most[0], statuses.count(200), statuses.count(503)))
                self.assertLessEqual(most[0], 5, "programs running at once")
                self.assertGreater(statuses.count(200), 0)
                self.assertEqual(statuses.count(200) + statuses.count(503), 200, statuses)
                self.stop(server)

    def test_a_slot_is_free_once_the_group_of_a_left_program_is_empty(self):
        for loops in LOOPS:
            with self.subTest(loops=loops):
                server = self.start(loops, "--cgi-max", "1")
                client = server.connect()
                client.sendall(b"GET /cgi/lingering.bat?gone HTTP/1.0\r\n\r\n")
                program = read_pid(os.path.join(self.folder, "gone"))
                wait_until(lambda: len(group_members(program)) >= 2, what="the child to start")
                client.close()
                # The program goes at once; its child ends on its own a second or so later, and
                # the slot is held until then.
                wait_until(lambda: not alive(program), what="the program to end")
                self.assertEqual(status_of(server, "/cgi/quick.bat?"), 503)
                wait_until(lambda: group_members(program) == [], timeout=10,
                           what="the group to be empty")
                emptied = time.monotonic()
                while status_of(server, "/cgi/quick.bat?") != 200:
                    self.assertLess(time.monotonic() - emptied, 6, "the slot is still held")
                    time.sleep(0.02)
                print("%d loops: the slot was free %.3f s after the group was empty"
                      % (loops, time.monotonic() - emptied))
                self.assertLess(time.monotonic() - emptied, 0.5)
                self.stop(server)

    def test_a_child_left_behind_by_an_answered_program_ends_and_holds_its_slot(self):
        cases = (("plain", 1.0), ("stubborn", 5.0 + 1.0))  # SIGTERM at once; SIGKILL after 5 s
        for loops in LOOPS:
            for kind, within in cases:
                with self.subTest(loops=loops, child=kind):
                    server = self.start(loops, "--cgi-max", "1")
                    tag = "%s%d" % (kind, loops)
                    self.assertEqual(status_of(server, "/cgi/leaves.bat?%s+%s" % (tag, kind)), 200)
                    answered = time.monotonic()
                    child = read_pid(os.path.join(self.folder, tag))
                    if kind == "stubborn":
                        # Something the program started still runs: the slot is still taken.
                        self.assertTrue(alive(child))
                        self.assertEqual(status_of(server, "/cgi/quick.bat?"), 503)
                    wait_until(lambda: not alive(child), timeout=within + 5,
                               what="the child to be gone")
                    print("%d loops, %s child: gone %.2f s after the answer"
                          % (loops, kind, time.monotonic() - answered))
                    self.assertLess(time.monotonic() - answered, within)
                    wait_until(lambda: status_of(server, "/cgi/quick.bat?") == 200, timeout=2,
                               what="the slot to come back")
                    self.stop(server)

    def test_the_body_budget_comes_back_once_a_program_has_its_input(self):
        # Ten bodies of 100 KiB fill a budget of 1 MiB all but 24 KiB. Their programs read them
        # and then hold their answers back, so none of the ten is logged or finished; the
        # eleventh body still finds room, since the ten left the server with their input.
        body = b"x" * (100 * 1024)
        for loops in LOOPS:
            with self.subTest(loops=loops):
                server = self.start(loops, "--body-budget", str(1 << 20))
                held = []
                try:
                    for i in range(10):
                        s = server.connect(timeout=20)
                        held.append(s)
                        s.sendall(b"POST /cgi/holds.bat?h%d HTTP/1.0\r\nContent-Length: %d\r\n\r\n"
                                  % (i, len(body)) + body)
                    for i in range(10):
                        wait_until(lambda: os.path.exists(os.path.join(self.folder, "h%d.read" % i)),
                                   what="program %d to read its body" % i)
                    began = time.monotonic()
                    self.assertEqual(status_of(server, "/cgi/quick.bat?", "POST", body), 200)
                    print("%d loops: the eleventh body answered in %.3f s"
                          % (loops, time.monotonic() - began))
                    self.assertLess(time.monotonic() - began, 1.0)
                finally:
                    for i in range(10):
                        open(os.path.join(self.folder, "h%d" % i), "w").close()
                    for s in held:
                        self.assertIn(b"held", read_all(s))
                        s.close()
                self.stop(server)


if __name__ == "__main__":
    unittest.main()

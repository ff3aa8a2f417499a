"""The end of the server with one loop and with eight: every loop is told to stop at once and
ends its programs' grace alongside the others, and the listening socket stops taking clients
the moment the signal is handled, however many wait."""

import os
import shutil
import subprocess
import time
import unittest

from tpws_harness import BINARY, Server, wait_until
from test_cgi import script

# Ignores SIGTERM and runs until SIGKILL, or until its pid file goes with the test's folder.
STUBBORN = """trap '' TERM
echo $$ > "$1.part"
mv "$1.part" "$1"
while [ -e "$1" ]; do sleep 0.05; done
"""

LOOPS = (1, 8)


def sanitized_build():
    """Whether the server under test carries a sanitizer's runtime, which changes its timing."""
    with open(shutil.which(BINARY) or BINARY, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


class Exit(unittest.TestCase):
    def test_programs_that_ignore_sigterm_end_within_one_grace_whatever_the_loops(self):
        programs = 16
        for loops in LOOPS:
            with self.subTest(loops=loops):
                server = Server(args=["--threads", str(loops)])
                self.addCleanup(server.cleanup)
                script(server, "cgi/stubborn.bat", STUBBORN)
                folder = os.path.join(server.root, "cgi")
                server.start()
                clients = []
                for n in range(programs):
                    client = server.connect()
                    self.addCleanup(client.close)
                    client.sendall(b"GET /cgi/stubborn.bat?p%d HTTP/1.0\r\n\r\n" % n)
                    clients.append(client)
                wait_until(lambda: all(os.path.exists(os.path.join(folder, "p%d" % n))
                                       for n in range(programs)),
                           what="every program to run")
                began = time.monotonic()
                status = server.stop()
                took = time.monotonic() - began
                self.assertEqual(status, 0, server.stderr())
                if not sanitized_build():
                    self.assertLessEqual(took, 2.5, "the exit took %.2f s" % took)


# A client of the flood: connects again and again, and notes for each connection when it was
# made and how it ended.
FLOOD_CLIENT = r"""
import socket, sys, time
port, until = int(sys.argv[1]), float(sys.argv[2])
out = []
while time.time() < until:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(8)
    try:
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        out.append("refused %.6f" % time.time())
        time.sleep(0.005)
        continue
    made = time.time()
    try:
        s.sendall(b"GET /page.html HTTP/1.0\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        ended = "answered" if data.endswith(b"the page") else ("cut" if not data else "partial")
    except socket.timeout:
        ended = "hung"
    except OSError:
        ended = "cut"
    s.close()
    out.append("%s %.6f" % (ended, made))
print("\n".join(out))
"""


class StopUnderFlood(unittest.TestCase):
    def test_no_client_that_connects_after_the_signal_is_served_and_none_hangs(self):
        # Fewer under a sanitizer, whose server is slower, so as not to starve the tests that
        # run alongside.
        processes = 4 if sanitized_build() else 12
        for loops in LOOPS:
            with self.subTest(loops=loops):
                server = Server(args=["--threads", str(loops)])
                self.addCleanup(server.cleanup)
                server.write("page.html", "the page")
                server.start()
                # The flood runs for at most 4 s; the signal comes after 1 s of it.
                until = time.time() + 4
                flood = [subprocess.Popen(
                    ["python3", "-c", FLOOD_CLIENT, str(server.port), "%f" % until],
                    stdout=subprocess.PIPE, text=True) for _ in range(processes)]
                time.sleep(1)
                signalled = time.time()
                status = server.stop()
                outcomes = []
                for p in flood:
                    out, _ = p.communicate(timeout=20)
                    outcomes += [line.split() for line in out.splitlines() if line]
                self.assertEqual(status, 0, server.stderr())
                kinds = [kind for kind, _ in outcomes]
                self.assertGreater(kinds.count("answered"), 100, "the flood was served before")
                self.assertEqual(kinds.count("hung"), 0, "a client waited for nothing")
                self.assertEqual(kinds.count("partial"), 0, "an answer was cut short")
                if not sanitized_build():
                    late = [float(made) for kind, made in outcomes
                            if kind == "answered" and float(made) > signalled + 0.1]
                    self.assertEqual(len(late), 0, "answered %d clients that connected later "
                                     "than 100 ms after the signal" % len(late))


if __name__ == "__main__":
    unittest.main()

"""Options that bound a run: the number of CGI programs running at once, and the one
address the server listens on."""

import os
import socket
import unittest

from tpws_harness import Server, ServerTestCase, read_all, split_response, wait_until
from test_cgi import WAIT_SCRIPT, script


class CgiMax(ServerTestCase):
    server_args = ("--cgi-max", "2")

    def prepare(self, server):
        script(server, "cgi/wait.bat", WAIT_SCRIPT)

    def test_a_program_past_the_bound_is_refused_503_until_one_ends(self):
        folder = os.path.join(self.server.root, "cgi")

        def ask(tag):
            client = self.server.connect(timeout=15)
            client.sendall(b"GET /cgi/wait.bat?%s HTTP/1.0\r\n\r\n" % tag.encode())
            return client

        def release(tag):
            open(os.path.join(folder, "release." + tag), "w").close()

        running = {tag: ask(tag) for tag in ("a", "b")}
        for tag in running:
            wait_until(lambda: os.path.exists(os.path.join(folder, "pid." + tag)),
                       what="program %s to start" % tag)
        # A third finds two running: it is refused at once, and nothing is started for it.
        release("c")
        with ask("c") as third:
            self.assertEqual(split_response(read_all(third))[0],
                             "HTTP/1.0 503 Service Unavailable")
        self.assertFalse(os.path.exists(os.path.join(folder, "pid.c")))
        # Once one has ended its place is free again.
        release("a")
        self.assertEqual(split_response(read_all(running["a"]))[2], b"late\n")
        with ask("c") as third:
            self.assertEqual(split_response(read_all(third))[2], b"late\n")
        release("b")
        self.assertEqual(split_response(read_all(running["b"]))[2], b"late\n")
        for client in running.values():
            client.close()


def reachable(server, family):
    host = "127.0.0.1" if family == socket.AF_INET else "::1"
    try:
        with socket.create_connection((host, server.port), timeout=5) as s:
            s.sendall(b"GET /page.html HTTP/1.0\r\n\r\n")
            return split_response(read_all(s))[0] == "HTTP/1.0 200 OK"
    except ConnectionRefusedError:
        return False


class Listen(unittest.TestCase):
    def test_the_server_is_reached_on_the_given_address_only(self):
        cases = [("127.0.0.1", socket.AF_INET, socket.AF_INET6),
                 ("::1", socket.AF_INET6, socket.AF_INET)]
        for address, served, refused in cases:
            with self.subTest(address), Server(args=["--listen", address]) as server:
                server.write("page.html", "page")
                self.assertTrue(reachable(server, served))
                self.assertFalse(reachable(server, refused))

    def test_the_start_up_check_tries_the_same_address(self):
        # A port taken on 127.0.0.1 is still free on ::1, where the server is to listen.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            with Server(port=port, args=["--listen", "::1"]) as server:
                server.write("page.html", "page")
                self.assertTrue(reachable(server, socket.AF_INET6))
            server = Server(port=port, args=["--listen", "127.0.0.1"])
            try:
                server.start(wait=False)
                server.proc.wait(timeout=10)
                self.assertEqual(server.stop(), 1)  # stop() has read all of standard error
                self.assertIn(str(port), server.stderr())
            finally:
                server.cleanup()


if __name__ == "__main__":
    unittest.main()

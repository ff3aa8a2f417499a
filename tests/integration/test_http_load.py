"""Load on the real server, bounded in size and time and on loopback only: a 1 GiB file is
streamed with flat memory, and hundreds of clients at once all get their correct answers."""

import os
import selectors
import socket
import threading
import time
import unittest

from tpws_harness import ServerTestCase, split_response

GIB = 1024 ** 3
MARKS = {0: b"first", GIB // 2: b"middle", GIB - 4: b"last"}


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


class LargeFile(ServerTestCase):
    def prepare(self, server):
        # Sparse but for a few marks, so the order of the bytes can be checked too.
        with open(os.path.join(server.root, "big.img"), "wb") as f:
            f.truncate(GIB)
            for offset, mark in MARKS.items():
                f.seek(offset)
                f.write(mark)

    def test_a_1_gib_file_streams_with_flat_memory(self):
        pid = self.server.proc.pid
        self.server.get("/missing")  # the first answer is behind us before the baseline
        start = resident_kib(pid)
        peak = [start]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], resident_kib(pid))
                time.sleep(0.02)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        marks_seen = {}
        received = 0
        head = b""
        deadline = time.monotonic() + 120
        with self.server.connect(timeout=30) as s:
            s.sendall(b"GET /big.img HTTP/1.0\r\n\r\n")
            while b"\r\n\r\n" not in head:
                head += s.recv(4096)
            head, _, first = head.partition(b"\r\n\r\n")
            buffer = bytearray(1 << 20)
            view = memoryview(buffer)
            chunk = bytes(first)
            while True:
                for offset, mark in MARKS.items():
                    # A mark may be split between two reads.
                    seen = marks_seen.setdefault(offset, b"")
                    begin = max(offset + len(seen), received)
                    end = min(offset + len(mark), received + len(chunk))
                    if begin < end:
                        marks_seen[offset] = seen + bytes(chunk[begin - received:end - received])
                received += len(chunk)
                self.assertLess(time.monotonic(), deadline, "download too slow")
                n = s.recv_into(buffer)
                if n == 0:
                    break
                chunk = view[:n]
        done.set()
        sampler.join()
        status, headers, _ = split_response(head + b"\r\n\r\n")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertIn("Content-length: %d" % GIB, headers)
        self.assertEqual(received, GIB)
        self.assertEqual(marks_seen, MARKS)
        grown_mib = (peak[0] - start) / 1024
        self.assertLess(grown_mib, 64, "resident memory grew by %.1f MiB" % grown_mib)


class ManyClients(ServerTestCase):
    CLIENTS = 400
    BODY = bytes(range(256)) * 256  # 64 KiB: several sends each, so the answers interleave

    def prepare(self, server):
        for i in range(8):
            server.write("f%d.bin" % i, bytes([i]) + self.BODY)
        server.write("folder/x.txt", "x")
        with open(os.path.join(server.root, "stalled.img"), "wb") as f:
            f.truncate(64 * 1024 * 1024)

    def expected(self, i):
        kind = i % 10
        if kind == 8:
            return "/missing%d" % i, "HTTP/1.0 404 Not Found", b""
        if kind == 9:
            return "/folder", "HTTP/1.0 200 OK", None  # a listing
        return "/f%d.bin" % kind, "HTTP/1.0 200 OK", bytes([kind]) + self.BODY

    def test_hundreds_of_concurrent_clients_all_get_their_answer(self):
        # A client that asks for a big file and never reads must not hold up the others.
        stalled = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
        self.addCleanup(stalled.close)
        stalled.sendall(b"GET /stalled.img HTTP/1.0\r\n\r\n")
        selector = selectors.DefaultSelector()
        sockets = []
        # All connections are open before any request is sent, so all are in flight at once.
        for i in range(self.CLIENTS):
            s = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
            sockets.append(s)
        answers = {}
        for i, s in enumerate(sockets):
            s.sendall(("GET %s HTTP/1.0\r\n\r\n" % self.expected(i)[0]).encode())
            s.setblocking(False)
            selector.register(s, selectors.EVENT_READ, i)
            answers[i] = []
        open_count = len(sockets)
        deadline = time.monotonic() + 60
        while open_count and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=1):
                data = key.fileobj.recv(65536)
                if data:
                    answers[key.data].append(data)
                else:
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
                    open_count -= 1
        for s in sockets:
            s.close()
        self.assertEqual(open_count, 0, "clients still waiting at the deadline")
        for i in range(self.CLIENTS):
            url, status, body = self.expected(i)
            got_status, _, got_body = split_response(b"".join(answers[i]))
            with self.subTest(client=i, url=url):
                self.assertEqual(got_status, status)
                if body is None:
                    self.assertIn(b'<a href="/folder/x.txt">x.txt</a>', got_body)
                else:
                    self.assertEqual(got_body, body)


if __name__ == "__main__":
    unittest.main()

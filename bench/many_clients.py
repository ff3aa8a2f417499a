#!/usr/bin/env python3
"""Many clients at once against a running server on loopback, from one process.

    bench/many_clients.py PORT answer N [PATH]   # N connections, each sends a GET for PATH at
                                                 # once; every answer must be whole (200 and
                                                 # the same length as the first)
    bench/many_clients.py PORT idle N SECONDS    # N connections that send half a request and
                                                 # wait; reports how many the server cut and
                                                 # when

Needs a descriptor limit above N (ulimit -n). Loopback only; bounded in count and time.
"""

import selectors
import socket
import sys
import time


def connect_all(port, count):
    sockets = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        sockets.append(s)
    return sockets


def answer(port, count, path):
    sel = selectors.DefaultSelector()
    sockets = connect_all(port, count)
    request = b"GET " + path.encode() + b" HTTP/1.0\r\n\r\n"
    pending = {}
    for s in sockets:
        sel.register(s, selectors.EVENT_WRITE)
        pending[s] = b""
    start = time.monotonic()
    answers, failures = [], 0
    deadline = start + 120
    while pending and time.monotonic() < deadline:
        for key, events in sel.select(timeout=1):
            s = key.fileobj
            if events & selectors.EVENT_WRITE:
                try:
                    s.send(request)
                    sel.modify(s, selectors.EVENT_READ)
                except BlockingIOError:
                    pass
                except OSError:
                    failures += 1
                    sel.unregister(s)
                    s.close()
                    del pending[s]
                continue
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = None
            if chunk:
                pending[s] += chunk
                continue
            if chunk is None:
                failures += 1
            else:
                answers.append(pending[s])
            sel.unregister(s)
            s.close()
            del pending[s]
    elapsed = time.monotonic() - start
    failures += len(pending)
    good = [a for a in answers if a.startswith(b"HTTP/1.0 200 ") and len(a) == len(answers[0])]
    failures += len(answers) - len(good)
    print("%d connections at once: %d whole answers, %d failed, %.2f s" %
          (count, len(good), failures, elapsed))
    return 0 if failures == 0 else 1


def idle(port, count, seconds):
    sel = selectors.DefaultSelector()
    sockets = connect_all(port, count)
    time.sleep(0.5)
    for s in sockets:
        try:
            s.send(b"GET /x HTTP/1.0\r\nX: y")
        except OSError:
            pass
        sel.register(s, selectors.EVENT_READ)
    start = time.monotonic()
    cut, answered, times = 0, 0, []
    while cut + answered < count and time.monotonic() < start + seconds:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                data = s.recv(100)
            except OSError:
                data = b""
            if data:
                answered += 1
            else:
                cut += 1
                times.append(time.monotonic() - start)
            sel.unregister(s)
            s.close()
    held = count - cut - answered
    span = "%.2f to %.2f s" % (min(times), max(times)) if times else "-"
    print("%d idle connections: %d cut without an answer (%s after the request began), "
          "%d answered, %d still held after %d s" % (count, cut, span, answered, held, seconds))
    for s in sockets:
        s.close()
    return 0


if __name__ == "__main__":
    port, mode, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    if mode == "answer":
        sys.exit(answer(port, n, sys.argv[4] if len(sys.argv) > 4 else "/"))
    sys.exit(idle(port, n, int(sys.argv[4]) if len(sys.argv) > 4 else 10))

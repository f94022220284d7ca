#!/usr/bin/env python3
"""Delayed answers: many scripted slow answers in flight at once, and what
they cost the other clients.

Starts a simulator of its own (the binary given, build/bin/quorvel by
default) with -noauth and a scripted entry that answers GET /account 403
after DELAY milliseconds, COUNT times. Then:

  idle     times fresh GET /session requests (an unscripted route) with
           nothing else running: the baseline;
  delayed  opens COUNT connections, sends one GET /account on each (every
           answer waits on its connection's timer, holding no thread), and
           times the same GET /session probes while they wait; then waits for
           every delayed answer.

It prints the time from the first send to the last delayed answer against the
delay (1.00 is the ideal; the target is under 1.5), and the probes' median
while the answers wait against the idle median (the target: under 5, and under
50 ms).

Standard library only. Usage:
  delayed_answers.py [--quorvel PATH] [--count N] [--delay-ms MS] [--probes N]
Exit status 1 when a delayed answer is missing or wrong.
"""

import argparse
import os
import selectors
import socket
import statistics
import tempfile
import time

import loader_support
from loader_support import HOST, raise_descriptor_limit, show

REQUEST = b"GET /account HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
PROBE = b"GET /session HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"



def start_server(binary, workdir, count, delay_ms):
    return loader_support.start_server(binary, workdir, {"get_account_responses": [
        {"response": "forbidden", "count": count, "delay_ms": delay_ms}]})


def probe(port):
    """Seconds a fresh client waits for a whole GET /session answer."""
    started = time.perf_counter()
    with socket.create_connection((HOST, port), timeout=30) as s:
        s.sendall(PROBE)
        while s.recv(65536):
            pass
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quorvel", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "bin", "quorvel"))
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--delay-ms", type=int, default=2000)
    parser.add_argument("--probes", type=int, default=20)
    args = parser.parse_args()
    count = min(args.count, raise_descriptor_limit(args.count))

    with tempfile.TemporaryDirectory() as workdir:
        process, port = start_server(os.path.abspath(args.quorvel), workdir, count,
                                     args.delay_ms)
        try:
            idle = [probe(port) for _ in range(args.probes)]
            sockets = [socket.create_connection((HOST, port), timeout=30)
                       for _ in range(count)]
            selector = selectors.DefaultSelector()
            received = {}
            began = time.perf_counter()
            for s in sockets:
                s.sendall(REQUEST)
                s.setblocking(False)
                selector.register(s, selectors.EVENT_READ)
                received[s] = b""
            sent = time.perf_counter() - began
            loaded = []
            for _ in range(args.probes):
                if time.perf_counter() - began > args.delay_ms / 1000 * 0.8:
                    break
                loaded.append(probe(port))
            waiting = set(sockets)
            while waiting and time.perf_counter() - began < args.delay_ms / 1000 + 60:
                for key, _ in selector.select(timeout=1):
                    data = key.fileobj.recv(65536)
                    if data:
                        received[key.fileobj] += data
                    else:
                        selector.unregister(key.fileobj)
                        waiting.discard(key.fileobj)
            finished = time.perf_counter() - began
            for s in sockets:
                s.close()
        finally:
            process.kill()
            process.wait()

    answered = sum(1 for r in received.values() if r.startswith(b"HTTP/1.1 403 "))
    show("delayed answers (answered / sent)", "%d / %d" % (answered, count))
    show("delay asked for", "%d ms" % args.delay_ms)
    show("sending them all took", "%.0f ms" % (sent * 1000))
    show("first send to last answer", "%.0f ms" % (finished * 1000))
    show("  against the delay (target < 1.5)", "%.2f" % (finished * 1000 / args.delay_ms))
    idle_median = statistics.median(idle)
    show("GET /session idle: median", "%.2f ms" % (idle_median * 1000))
    if loaded:
        loaded_median = statistics.median(loaded)
        show("GET /session while they wait: median", "%.2f ms (%d probes)" %
             (loaded_median * 1000, len(loaded)))
        show("  against idle (target < 5)", "%.2f" % (loaded_median / idle_median))
    return 0 if answered == count else 1


if __name__ == "__main__":
    raise SystemExit(main())

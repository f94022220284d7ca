#!/usr/bin/env python3
"""Connection loader for the HTTP server: many open connections at once.

Two measurements against a running server (pass its port and process id):

  idle  Opens N connections (10,000 by default) that send nothing and holds
        them. While they are held it times a fresh client's GET /account,
        reads the server's resident memory, thread count and open
        descriptors from /proc, and counts how many of the N connections the
        server accepted and kept (a connection that was reset or closed
        counts as refused).
  slow  Opens N connections (2,000 by default) that each send one byte of a
        request per second, a request long enough never to finish, for a
        number of seconds (15 by default). Meanwhile it times a fresh
        GET /account every second and reports the worst answer time, and it
        counts the slow connections the server closed and when (the server
        closes a request that has not arrived whole within its read time-out).

Standard library only: non-blocking sockets and selectors, so one thread holds
every connection; the probe of the slow measurement runs on a second thread so
that its wait does not hold up the slow senders. Everything is bounded in count
and in time. The loader raises its own descriptor limit (RLIMIT_NOFILE) to what
it needs, up to the hard limit, and says so when that is not enough.

Usage: connections.py idle PORT PID [--count N] [--hold SECONDS]
       connections.py slow PORT PID [--count N] [--seconds S] [--read-timeout S]
Exit status 1 when a fresh client was not answered or the server disappeared.
"""

import argparse
import collections
import errno
import http.client
import os
import selectors
import socket
import struct
import threading
import time

from loader_support import raise_descriptor_limit, show

HOST = "127.0.0.1"
API_HEADERS = {
    "X-Server-Protocol-Version": "3",
    "User-Agent": "bench-connections",
    "X-QLX-Auth-Session": "bench",
}
# Connections whose handshake is under way at once: well below the listen
# backlog, so that no SYN is dropped and retried a second later.
CONNECTS_IN_FLIGHT = 256
# How long opening the connections may take in all.
OPEN_DEADLINE_SECONDS = 30.0
PROBE_TIMEOUT_SECONDS = 10.0


def server_figures(pid):
    """VmRSS (KiB), thread count and open descriptors of `pid`; None if gone."""
    try:
        fields = {}
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                name, _, value = line.partition(":")
                fields[name] = value.split()
        return {
            "rss_kib": int(fields["VmRSS"][0]),
            "threads": int(fields["Threads"][0]),
            "fds": len(os.listdir("/proc/%d/fd" % pid)),
        }
    except (FileNotFoundError, ProcessLookupError, KeyError):
        return None


def show_server(label, figures):
    if figures is None:
        show(label, "SERVER PROCESS GONE")
    else:
        show(label, "VmRSS %.1f MiB, %d threads, %d descriptors" %
             (figures["rss_kib"] / 1024, figures["threads"], figures["fds"]))


def probe(port):
    """Times one GET /account on a fresh connection: (status or None, ms, note)."""
    started = time.monotonic()
    connection = http.client.HTTPConnection(HOST, port, timeout=PROBE_TIMEOUT_SECONDS)
    try:
        connection.request("GET", "/account", headers=API_HEADERS)
        answer = connection.getresponse()
        answer.read()
        return answer.status, (time.monotonic() - started) * 1000, ""
    except (OSError, http.client.HTTPException) as error:
        return None, (time.monotonic() - started) * 1000, "%s: %s" % (type(error).__name__, error)
    finally:
        connection.close()


def open_connections(port, count):
    """Opens up to `count` non-blocking connections, CONNECTS_IN_FLIGHT at a time.

    Returns (connected sockets with their open times, failures by reason).
    """
    selector = selectors.DefaultSelector()
    connected = []
    failures = collections.Counter()
    pending = 0
    started = 0
    deadline = time.monotonic() + OPEN_DEADLINE_SECONDS
    while (started < count or pending) and time.monotonic() < deadline:
        while started < count and pending < CONNECTS_IN_FLIGHT:
            try:
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            except OSError as error:
                # Out of descriptors or memory here: nothing more can open.
                failures["socket(): " + os.strerror(error.errno)] += count - started
                started = count
                break
            sock.setblocking(False)
            started += 1
            code = sock.connect_ex((HOST, port))
            if code in (0, errno.EINPROGRESS):
                selector.register(sock, selectors.EVENT_WRITE)
                pending += 1
            else:
                failures["connect: " + os.strerror(code)] += 1
                sock.close()
        for key, _ in selector.select(timeout=0.1):
            sock = key.fileobj
            selector.unregister(sock)
            pending -= 1
            code = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if code == 0:
                connected.append((sock, time.monotonic()))
            else:
                failures["connect: " + os.strerror(code)] += 1
                sock.close()
    for key in list(selector.get_map().values()):
        failures["connect: no handshake within %.0f s" % OPEN_DEADLINE_SECONDS] += 1
        key.fileobj.close()
    failures["not attempted (time ran out)"] += count - started
    selector.close()
    return connected, +failures


def read_ending(sock):
    """Reads what the server sent on a readable socket: 'closed', 'reset' or 'data'."""
    try:
        data = sock.recv(65536)
    except ConnectionResetError:
        return "reset"
    except BlockingIOError:
        return None
    return "data" if data else "closed"


def close_all(sockets):
    # An abortive close (RST) leaves no TIME_WAIT behind on the loader's ports.
    linger = struct.pack("ii", 1, 0)
    for sock in sockets:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        except OSError:
            pass
        sock.close()


def show_failures(failures):
    for reason, number in sorted(failures.items()):
        show("  failed to open: " + reason, number)


def run_idle(args):
    count = raise_descriptor_limit(args.count)
    before = server_figures(args.pid)
    show("connections asked for", args.count)
    show_server("server before", before)

    opening = time.monotonic()
    connected, failures = open_connections(args.port, count)
    show("connections opened (handshake done)",
         "%d in %.1f s" % (len(connected), time.monotonic() - opening))
    show_failures(failures)

    time.sleep(args.hold)
    status, ms, note = probe(args.port)
    during = server_figures(args.pid)

    # A connection the server closed or reset is readable now; one it keeps is not.
    selector = selectors.DefaultSelector()
    for sock, _ in connected:
        selector.register(sock, selectors.EVENT_READ)
    endings = collections.Counter()
    for key, _ in selector.select(timeout=0.5):
        ending = read_ending(key.fileobj)
        if ending:
            endings[ending] += 1
    selector.close()
    dropped = endings["closed"] + endings["reset"]
    kept = len(connected) - dropped

    show("fresh GET /account while held",
         "%s in %.1f ms%s" % (status if status else "NOT ANSWERED", ms,
                              " (" + note + ")" if note else ""))
    show_server("server while held", during)
    if before and during:
        added = during["fds"] - before["fds"]
        show("server descriptors added (accepted)", added)
        if kept:
            show("server memory per held connection",
                 "%.1f KiB" % ((during["rss_kib"] - before["rss_kib"]) / kept))
    show("held %.0f s: accepted and kept" % args.hold, "%d of %d" % (kept, args.count))
    show("refused (failed, closed or reset)", args.count - kept)
    show("  closed / reset by the server", "%d / %d" % (endings["closed"], endings["reset"]))
    if endings["data"]:
        show("  answered something unasked", endings["data"])
    close_all(sock for sock, _ in connected)
    return status is not None and during is not None


def run_slow(args):
    count = raise_descriptor_limit(args.count)
    # Never finished in the run: longer than one byte per second can send.
    request = ("GET /account HTTP/1.1\r\nHost: %s:%d\r\nX-Server-Protocol-Version: 3\r\n"
               "User-Agent: bench-slow\r\nX-QLX-Auth-Session: bench\r\nX-Padding: " %
               (HOST, args.port)).encode()
    request += b"a" * int(args.seconds + 16)

    before = server_figures(args.pid)
    show("slow connections asked for", args.count)
    show_server("server before", before)
    connected, failures = open_connections(args.port, count)
    show("slow connections opened", len(connected))
    show_failures(failures)

    probes = []  # (status or None, ms, note, slow connections open when it began)
    stop = threading.Event()
    sent = {}  # the slow connections still open: bytes each has sent

    def probe_every_second():
        while not stop.is_set():
            started = time.monotonic()
            still_open = len(sent)
            probes.append(probe(args.port) + (still_open,))
            stop.wait(max(0.0, 1.0 - (time.monotonic() - started)))

    # Each connection sends its next byte one second after the last; connections
    # opened in order stay in order, so a FIFO holds them sorted by due time.
    selector = selectors.DefaultSelector()
    due = collections.deque()
    for sock, opened in connected:
        selector.register(sock, selectors.EVENT_READ, opened)
        due.append((opened, sock))
        sent[sock] = 0
    prober = threading.Thread(target=probe_every_second)
    prober.start()
    closed_after = []  # seconds from a connection's opening to its end
    endings = collections.Counter()
    bytes_sent = 0
    # The server's figures are read while every slow connection should still
    # be open: halfway to the read time-out or to the end, whichever is first.
    sample_after = min(args.seconds, args.read_timeout) / 2
    sample = None
    started = time.monotonic()
    end = started + args.seconds

    def finish(sock, opened, ending):
        endings[ending] += 1
        closed_after.append(time.monotonic() - opened)
        selector.unregister(sock)
        del sent[sock]
        sock.close()

    while time.monotonic() < end:
        now = time.monotonic()
        while due and due[0][0] <= now:
            when, sock = due.popleft()
            if sock not in sent:
                continue
            try:
                sock.send(request[sent[sock]:sent[sock] + 1])
                sent[sock] += 1
                bytes_sent += 1
                due.append((when + 1.0, sock))
            except (BrokenPipeError, ConnectionResetError):
                finish(sock, selector.get_key(sock).data, "reset")
            except BlockingIOError:
                due.append((when + 1.0, sock))
        for key, _ in selector.select(timeout=0.02):
            ending = read_ending(key.fileobj)
            if ending:
                finish(key.fileobj, key.data, ending)
        if sample is None and now - started >= sample_after:
            sample = server_figures(args.pid), len(sent)
    stop.set()
    prober.join()
    after = server_figures(args.pid)

    show("slow run", "%.1f s, %d bytes sent" % (time.monotonic() - started, bytes_sent))
    if sample:
        show_server("server at %.1f s, %d slow open" % (sample_after, sample[1]), sample[0])
    show_server("server at the end", after)
    ends = len(closed_after)
    show("slow connections ended by the server",
         "%d (closed %d, reset %d, answered %d)" %
         (ends, endings["closed"], endings["reset"], endings["data"]))
    if ends:
        at_deadline = sum(1 for age in closed_after if age >= args.read_timeout - 0.5)
        show("  ended after (s from opening)",
             "first %.1f, last %.1f" % (min(closed_after), max(closed_after)))
        show("  ended at/after the %g s read time-out" % args.read_timeout,
             "%d (before it: %d)" % (at_deadline, ends - at_deadline))
    show("slow connections still open at the end", len(sent))

    answered = [ms for status, ms, _, _ in probes if status is not None]
    show("fresh GET /account during the slow run",
         "%d answered of %d (statuses %s)" %
         (len(answered), len(probes),
          dict(collections.Counter(status for status, _, _, _ in probes))))
    if answered:
        ordered = sorted(answered)
        show("  answer time median / worst",
             "%.1f ms / %.1f ms" % (ordered[len(ordered) // 2], ordered[-1]))
    crowded = [ms for status, ms, _, still_open in probes
               if status is not None and still_open >= len(connected) // 2]
    if crowded:
        show("  worst with half or more slow clients open",
             "%.1f ms (%d answers)" % (max(crowded), len(crowded)))
    for status, ms, note, still_open in probes:
        if status is None:
            show("  NOT ANSWERED", "after %.0f ms with %d slow open: %s" % (ms, still_open, note))
    close_all(sent)
    selector.close()
    return len(answered) == len(probes) and after is not None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    idle = commands.add_parser("idle")
    idle.add_argument("port", type=int)
    idle.add_argument("pid", type=int)
    idle.add_argument("--count", type=int, default=10000)
    idle.add_argument("--hold", type=float, default=2.0,
                      help="seconds to hold the connections before measuring")
    slow = commands.add_parser("slow")
    slow.add_argument("port", type=int)
    slow.add_argument("pid", type=int)
    slow.add_argument("--count", type=int, default=2000)
    slow.add_argument("--seconds", type=float, default=15.0)
    slow.add_argument("--read-timeout", type=float, default=30.0,
                      help="the server's read time-out, to tell its closes apart")
    args = parser.parse_args()
    if args.count < 0 or args.count > 100000:
        parser.error("--count must be between 0 and 100000")
    if args.command == "slow" and not 0 < args.seconds <= 120:
        parser.error("--seconds must be above 0 and at most 120")
    ok = run_idle(args) if args.command == "idle" else run_slow(args)
    raise SystemExit(0 if ok else 1)


if __name__ == "__main__":
    main()

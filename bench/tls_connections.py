#!/usr/bin/env python3
"""Connection loader for the HTTPS server: many TLS connections at once.

Two measurements against a running `quorvel start -tls_cert ... -tls_key ...`
(pass its port, process id and the CA that signed its certificate):

  idle     Opens N TLS connections (10,000 by default), each with a finished
           handshake and nothing sent after it, and holds them. While they
           are held it times a fresh client's GET /account over HTTPS and
           reads the server's resident memory, threads and open descriptors
           from /proc, and counts the connections the server kept.
  stalled  Opens N connections (2,000 by default) that send the first bytes of
           a TLS record and then nothing, so that each handshake stalls,
           times a fresh HTTPS client's GET /account while they are held, and
           reports how many the server closed within its read time-out (plus
           a margin) and when.

asyncio with the standard library's ssl module: one thread holds every
connection. Everything is bounded in count and time. The loader raises its
own descriptor limit to what it needs, up to the hard limit.

Usage: tls_connections.py idle PORT PID CA [--count N] [--hold SECONDS]
       tls_connections.py stalled PORT PID CA [--count N] [--read-timeout S]
Exit status 1 when a fresh client was not answered or the server disappeared.
"""

import argparse
import asyncio
import os
import ssl
import sys
import time

from loader_support import raise_descriptor_limit, show

HOST = "127.0.0.1"
REQUEST = (b"GET /account HTTP/1.1\r\nHost: localhost\r\nX-Server-Protocol-Version: 3\r\n"
           b"User-Agent: bench-tls\r\nX-QLX-Auth-Session: bench\r\nConnection: close\r\n\r\n")
HANDSHAKES_IN_FLIGHT = 64
OPEN_DEADLINE_SECONDS = 120.0
PROBE_TIMEOUT_SECONDS = 10.0


def server_figures(pid):
    figures = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "Threads"):
                figures[name] = value.strip()
    figures["descriptors"] = len(os.listdir("/proc/%d/fd" % pid))
    return figures


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def client_context(ca):
    return ssl.create_default_context(cafile=ca)


async def probe(port, context):
    """A fresh client's GET /account over HTTPS: (seconds, status line)."""
    started = time.monotonic()
    reader, writer = await asyncio.wait_for(
        asyncio.open_connection(HOST, port, ssl=context, server_hostname="localhost"),
        PROBE_TIMEOUT_SECONDS)
    writer.write(REQUEST)
    status = await asyncio.wait_for(reader.readline(), PROBE_TIMEOUT_SECONDS)
    await asyncio.wait_for(reader.read(), PROBE_TIMEOUT_SECONDS)
    writer.close()
    return time.monotonic() - started, status.decode().strip()


async def fresh_client_answered(port, context):
    """Times a fresh client's GET /account and shows it; whether it got 200."""
    try:
        took, status = await probe(port, context)
        show("fresh HTTPS client GET /account", "%s in %.1f ms" % (status, took * 1000))
        return status.startswith("HTTP/1.1 200")
    except (OSError, asyncio.TimeoutError, ssl.SSLError) as error:
        show("fresh HTTPS client GET /account", "FAILED: %r" % error)
        return False


async def open_tls(port, context, slots):
    async with slots:
        try:
            return await asyncio.wait_for(
                asyncio.open_connection(HOST, port, ssl=context, server_hostname="localhost"),
                PROBE_TIMEOUT_SECONDS)
        except (OSError, asyncio.TimeoutError, ssl.SSLError):
            return None


async def idle(args):
    count = min(args.count, raise_descriptor_limit(args.count))
    context = client_context(args.ca)
    slots = asyncio.Semaphore(HANDSHAKES_IN_FLIGHT)
    resident_before = resident_kib(args.pid)
    started = time.monotonic()
    tasks = [asyncio.ensure_future(open_tls(args.port, context, slots)) for _ in range(count)]
    done, pending = await asyncio.wait(tasks, timeout=OPEN_DEADLINE_SECONDS)
    for task in pending:
        task.cancel()
    opened = [t.result() for t in done if not t.cancelled() and t.result() is not None]
    show("TLS connections opened (handshake done)",
         "%d of %d in %.1f s" % (len(opened), count, time.monotonic() - started))
    await asyncio.sleep(args.hold)
    figures = server_figures(args.pid)
    show("server resident memory", figures["VmRSS"])
    if opened:
        show("server memory per held connection", "%.1f KiB" % (
            (resident_kib(args.pid) - resident_before) / len(opened)))
    show("server threads", figures["Threads"])
    show("server open descriptors", figures["descriptors"])
    failed = not await fresh_client_answered(args.port, context)
    # A connection the server closed has seen the end of its input.
    show("connections the server kept", sum(not reader.at_eof() for reader, _ in opened))
    for _, writer in opened:
        writer.close()
    return failed


async def stalled(args):
    count = min(args.count, raise_descriptor_limit(args.count))
    context = client_context(args.ca)
    started = time.monotonic()
    connections = []
    for _ in range(count):
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, args.port),
                                                    PROBE_TIMEOUT_SECONDS)
        except (OSError, asyncio.TimeoutError):
            continue
        writer.write(b"\x16\x03\x01")  # a TLS record header, then nothing
        connections.append((reader, writer))
    show("stalled handshakes opened", "%d of %d in %.1f s" % (len(connections), count,
                                                               time.monotonic() - started))
    failed = not await fresh_client_answered(args.port, context)
    figures = server_figures(args.pid)
    show("server threads while they stall", figures["Threads"])

    async def closed_at(reader):
        try:
            await asyncio.wait_for(reader.read(1), args.read_timeout + 5)
            return time.monotonic() - started
        except (OSError, asyncio.TimeoutError):
            return None
    times = await asyncio.gather(*(closed_at(reader) for reader, _ in connections))
    cut = sorted(t for t in times if t is not None)
    show("closed by the server", "%d of %d" % (len(cut), len(connections)))
    if cut:
        show("closed between", "%.1f s and %.1f s after opening began" % (cut[0], cut[-1]))
    for _, writer in connections:
        writer.close()
    return failed or len(cut) != len(connections)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["idle", "stalled"])
    parser.add_argument("port", type=int)
    parser.add_argument("pid", type=int)
    parser.add_argument("ca")
    parser.add_argument("--count", type=int)
    parser.add_argument("--hold", type=float, default=2.0)
    parser.add_argument("--read-timeout", type=float, default=10.0)
    args = parser.parse_args()
    if args.count is None:
        args.count = 10000 if args.mode == "idle" else 2000
    run = idle if args.mode == "idle" else stalled
    failed = asyncio.run(run(args))
    try:
        os.kill(args.pid, 0)
    except OSError:
        show("server", "GONE")
        failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

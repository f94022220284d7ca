#!/usr/bin/env python3
"""Request isolation: how long a fresh client's GET /account waits while other
clients send large requests.

Starts simulators of its own (the binary given, build/bin/quorvel by default)
with -noauth and a scripted entry of 20,000 devices for POST /devices, and
times a fresh connection's GET /account (connect, request, whole answer) in
three phases of one run:

  idle      nothing else runs (the baseline);
  large     8 clients send POST /devices with 7 MB bodies, one after another,
            naming 20,000 devices the script does not know (the handler goes
            through all of them);
  scripted  20 clients send POST /devices with 2.6 MB bodies that name the
            20,000 devices of the scripted entry (matched against it on every
            request).

Each phase runs on a fresh server. Serial numbers are long (126 and 346
characters) so that the bodies are large while the store answers for their
devices in seconds.

It prints each phase's median and 90th percentile, and each loaded phase's
median against the idle one's. The target: at most 5 times the idle median,
and under 50 ms, at the median.

A probe still unanswered after 30 s counts as 30 s. Standard library only.
Usage:
  request_isolation.py [--quorvel PATH] [--probes N] [--seconds S]
Exit status 1 when a probe's connection failed or the server ended.
"""

import argparse
import http.client
import json
import os
import socket
import statistics
import tempfile
import threading
import time

import loader_support
from loader_support import HOST, show

API_HEADERS = {"X-Server-Protocol-Version": "3", "User-Agent": "bench-isolation",
               "X-QLX-Auth-Session": "bench"}
BODY_HEADERS = dict(API_HEADERS, **{"Content-Type": "application/json;charset=UTF8"})
SCRIPTED_DEVICES = 20000
SCRIPTED_WIDTH = 126  # 20,000 of them quoted make 2.6 MB
LARGE_WIDTH = 346     # and 7 MB
PROBE_TIMEOUT_SECONDS = 30.0


def serial(prefix, i, width):
    """A serial number of `width` characters: long ones make large bodies of
    a count of devices the store answers for in seconds, not minutes."""
    return "%s%0*d" % (prefix, width - len(prefix), i)



def start_server(binary, workdir):
    return loader_support.start_server(binary, workdir, {"post_devices_responses": [{
        "response": "not_found", "count": 1000000000,
        "device_list": [{"serial_number": serial("SC", i, SCRIPTED_WIDTH)}
                        for i in range(SCRIPTED_DEVICES)]}]})


def probe(port):
    """Seconds a fresh client waits for GET /account; raises when unanswered."""
    started = time.perf_counter()
    connection = http.client.HTTPConnection(HOST, port, timeout=PROBE_TIMEOUT_SECONDS)
    connection.request("GET", "/account", headers=API_HEADERS)
    answer = connection.getresponse()
    answer.read()
    connection.close()
    if answer.status != 200:
        raise SystemExit("GET /account answered %d" % answer.status)
    return time.perf_counter() - started


def sender(port, body, stop, sent):
    """Sends `body` to POST /devices again and again until `stop` is set."""
    while not stop.is_set():
        try:
            connection = http.client.HTTPConnection(HOST, port, timeout=120)
            connection.request("POST", "/devices", body=body, headers=BODY_HEADERS)
            connection.getresponse().read()
            connection.close()
            sent.append(1)
        except OSError:
            time.sleep(0.1)


def measure(port, probes, spacing):
    times = []
    unanswered = 0
    for _ in range(probes):
        try:
            times.append(probe(port))
        except socket.timeout:
            # Counted at the time-out: the median then says at least that.
            times.append(PROBE_TIMEOUT_SECONDS)
            unanswered += 1
        except OSError as error:
            raise SystemExit("GET /account went unanswered: %s" % error)
        time.sleep(spacing)
    return times, unanswered


def phase(port, name, clients, body, probes, spacing, warmup):
    stop = threading.Event()
    sent = []
    threads = [threading.Thread(target=sender, args=(port, body, stop, sent), daemon=True)
               for _ in range(clients)]
    for thread in threads:
        thread.start()
    time.sleep(warmup if clients else 0)
    times, unanswered = measure(port, probes, spacing)
    stop.set()
    # Senders still waiting for an answer are left behind (daemon threads);
    # the server they talk to goes with the phase.
    median = statistics.median(times)
    p90 = sorted(times)[int(0.9 * (len(times) - 1))]
    show("%s: GET /account median / p90 (ms)" % name, "%.2f / %.2f" % (median * 1e3, p90 * 1e3))
    if unanswered:
        show("%s: probes unanswered within %d s" % (name, PROBE_TIMEOUT_SECONDS), unanswered)
    if clients:
        show("%s: large requests answered meanwhile" % name, len(sent))
    return median


def body_of(prefix, width):
    return json.dumps({"devices": [serial(prefix, i, width)
                                   for i in range(SCRIPTED_DEVICES)]}).encode()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quorvel", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "bin", "quorvel"))
    parser.add_argument("--probes", type=int, default=60)
    parser.add_argument("--spacing", type=float, default=0.05)
    parser.add_argument("--warmup", type=float, default=2.0)
    args = parser.parse_args()

    # 20,000 serial numbers each: about 7 MB of ones the script does not
    # know, and 2.6 MB of the ones it does.
    large = body_of("UN", LARGE_WIDTH)
    scripted = body_of("SC", SCRIPTED_WIDTH)
    show("bodies (bytes): large / scripted", "%d / %d" % (len(large), len(scripted)))
    results = {}
    idle = None
    # Each phase on a fresh server, so that no phase inherits the work of the
    # one before it.
    for name, clients, body in (("idle", 0, b""), ("large (8 x 7 MB)", 8, large),
                                ("scripted (20 x 2.6 MB)", 20, scripted)):
        with tempfile.TemporaryDirectory() as workdir:
            process, port = start_server(os.path.abspath(args.quorvel), workdir)
            try:
                median = phase(port, name, clients, body, args.probes, args.spacing,
                               args.warmup)
                if process.poll() is not None:
                    raise SystemExit("the server ended")
            finally:
                process.kill()
                process.wait()
        if clients:
            results[name] = median
        else:
            idle = median
    for name, median in results.items():
        verdict = "ok" if median <= 5 * idle and median < 0.050 else "MISSED"
        show("%s: median / idle median" % name,
             "%.1fx (%.2f ms; target <= 5x and < 50 ms: %s)"
             % (median / idle, median * 1e3, verdict))


if __name__ == "__main__":
    main()

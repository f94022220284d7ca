"""What the loaders under bench/ share: how they print a figure, how they
raise their own descriptor limit, and how they start a server of their own
with a configuration file."""

import json
import os
import resource
import socket
import subprocess
import time

HOST = "127.0.0.1"

# Descriptors a loader needs besides the connections (standard streams, the
# selector, the probe's socket, Python's own files).
SPARE_DESCRIPTORS = 64


def show(label, value):
    print("%-44s %s" % (label, value), flush=True)


def raise_descriptor_limit(count):
    """Raises RLIMIT_NOFILE for `count` connections; returns how many fit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = count + SPARE_DESCRIPTORS
    target = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
    if target > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    soft = max(soft, target)
    show("loader descriptor limit (soft/hard)", "%d / %s" % (soft, hard))
    if soft < needed:
        fitting = max(0, soft - SPARE_DESCRIPTORS)
        show("loader CANNOT open all connections",
             "hard limit %s: %d connections instead of %d" % (hard, fitting, count))
        return fitting
    return count


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def start_server(binary, workdir, configuration):
    """Starts `binary` on a free port with the configuration (a dict) written
    to a file in `workdir`, without sessions and debug mode; returns the
    process and the port once it accepts connections."""
    path = os.path.join(workdir, "configuration.json")
    with open(path, "w") as f:
        json.dump(configuration, f)
    port = free_port()
    process = subprocess.Popen(
        [binary, "start", "-port", str(port), "-db", os.path.join(workdir, "store"),
         "-noauth", "-debug=false", path],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            socket.create_connection((HOST, port), timeout=1).close()
            return process, port
        except OSError:
            time.sleep(0.05)
    process.kill()
    raise SystemExit("the server did not start")

#!/usr/bin/python3
"""A million devices: `quorvel createdevice -count N` through a running
server, timed, while the live view (/view/summary, /view/entries) and
/metrics are asked every 50 ms on connections of their own (their slowest and
median answer times, beside GET /clock, which reads no store, as the
baseline; answers slower than 50 ms are listed with their moment, counted
from the start of createdevice); the server's anonymous memory (RssAnon) at its peak
during the insertion and once it is done; then a complete fetch at limit 1000
(first page without a cursor, then each page's cursor until
"more_to_follow" is false), every page kept as a file, against nginx serving
those very files in the same order, both read by the same client on one
kept-alive connection each, best of --rounds.

Usage: bench/million_devices.py [build-dir] [--count N] [--store-dir DIR]
The store lives in a new directory under --store-dir (default: the system's
temporary directory, the server's own default place); the event log goes to
/dev/null as `start` without -output would print it to a terminal nobody
reads. Installs nothing: nginx must be on PATH (bench/http_load.sh installs
it)."""

import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import loader_support  # noqa: E402
from loader_support import HOST, show  # noqa: E402

API_HEADERS = {
    "X-Server-Protocol-Version": "3",
    "User-Agent": "million_devices.py",
    "X-QLX-Auth-Session": "bench",  # -noauth takes any session
    "Content-Type": "application/json;charset=UTF8",
}
# /clock reads no store: a baseline for what the machine itself adds.
PROBED_PATHS = ("/metrics", "/view/summary", "/view/entries?limit=50", "/clock")
SLOW_PROBE = 0.05  # answers slower than this are listed with their moment
PROBE_INTERVAL = 0.05


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Prober:
    """Asks each probed path in turn every PROBE_INTERVAL seconds, each on a
    connection of its own, and keeps the answer times; also samples the
    server's RssAnon."""

    def __init__(self, port, pid):
        self.port = port
        self.pid = pid
        self.times = {path: [] for path in PROBED_PATHS}
        self.failures = []
        self.slow = []  # (seconds since the prober started, path, seconds)
        self.started = time.monotonic()
        self.peak_anon_kib = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        connections = {path: http.client.HTTPConnection(HOST, self.port, timeout=30)
                       for path in PROBED_PATHS}
        while not self.stopping.is_set():
            for path, connection in connections.items():
                started = time.monotonic()
                try:
                    connection.request("GET", path)
                    answer = connection.getresponse()
                    answer.read()
                    if answer.status != 200:
                        self.failures.append("%s answered %d" % (path, answer.status))
                except (OSError, http.client.HTTPException) as error:
                    self.failures.append("%s: %s" % (path, error))
                    connection.close()
                took = time.monotonic() - started
                self.times[path].append(took)
                if took > SLOW_PROBE:
                    self.slow.append((started - self.started, path, took))
            self.peak_anon_kib = max(self.peak_anon_kib, status_kib(self.pid, "RssAnon"))
            self.stopping.wait(PROBE_INTERVAL)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join()


def post_page(connection, cursor):
    body = {"limit": 1000}
    if cursor:
        body["cursor"] = cursor
    connection.request("POST", "/server/devices", json.dumps(body), API_HEADERS)
    answer = connection.getresponse()
    data = answer.read()
    if answer.status != 200:
        raise SystemExit("fetch answered %d: %s" % (answer.status, data[:300]))
    return data


def complete_fetch(port, pages_dir=None):
    """Fetches every device at limit 1000; answers (seconds, pages, devices).
    With pages_dir, each page's bytes are kept there as 0.json, 1.json..."""
    connection = http.client.HTTPConnection(HOST, port, timeout=120)
    cursor, pages, devices, more = None, 0, 0, True
    started = time.monotonic()
    while more:
        data = post_page(connection, cursor)
        if pages_dir is not None:
            with open(os.path.join(pages_dir, "%d.json" % pages), "wb") as f:
                f.write(data)
        page = json.loads(data)  # the client's own work on every page
        cursor, more = page["cursor"], page["more_to_follow"]
        devices += len(page.get("devices") or [])
        pages += 1
    return time.monotonic() - started, pages, devices


def fetch_files(port, pages):
    """Reads the page files 0.json .. from nginx on one connection."""
    connection = http.client.HTTPConnection(HOST, port, timeout=120)
    started = time.monotonic()
    for i in range(pages):
        connection.request("GET", "/%d.json" % i)
        answer = connection.getresponse()
        data = answer.read()
        if answer.status != 200:
            raise SystemExit("nginx answered %d for page %d" % (answer.status, i))
        json.loads(data)  # the same client work as for quorvel's pages
    return time.monotonic() - started


def start_nginx(workdir, root):
    port = loader_support.free_port()
    conf = os.path.join(workdir, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""worker_processes 1;
pid %(w)s/nginx.pid;
error_log %(w)s/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen %(host)s:%(port)d;
    location / { root %(root)s; default_type application/json; }
  }
}
""" % {"w": workdir, "host": HOST, "port": port, "root": root})
    subprocess.run(["nginx", "-c", conf, "-p", workdir], check=True)
    return port


def stop_nginx(workdir):
    try:
        with open(os.path.join(workdir, "nginx.pid")) as f:
            os.kill(int(f.read()), 15)
    except (OSError, ValueError):
        pass


def summarise(times):
    if not times:
        return "no answers"
    return "median %6.1f ms, slowest %6.1f ms (%d asked)" % (
        statistics.median(times) * 1000, max(times) * 1000, len(times))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    parser.add_argument("--count", type=int, default=1000000)
    parser.add_argument("--store-dir", default=tempfile.gettempdir())
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    binary = os.path.join(args.build, "bin", "quorvel")
    workdir = tempfile.mkdtemp(prefix="quorvel-million-", dir=args.store_dir)
    process = None
    try:
        process, port = loader_support.start_server(binary, workdir, {})
        show("store directory", os.path.join(workdir, "store"))
        show("server RssAnon at start", "%d MiB" % (status_kib(process.pid, "RssAnon") // 1024))
        with Prober(port, process.pid) as prober:
            time.sleep(0.5)  # a few answers of the idle server first
            started = time.monotonic()
            created = subprocess.run([binary, "createdevice", "-count", str(args.count),
                                      "-port", str(port)], capture_output=True, text=True)
            seconds = time.monotonic() - started
            time.sleep(0.5)
        if created.returncode != 0:
            raise SystemExit("createdevice failed: " + created.stderr)
        show("createdevice -count %d" % args.count, "%.1f s" % seconds)
        show("server RssAnon, peak during the insertion",
             "%d MiB" % (prober.peak_anon_kib // 1024))
        show("server RssAnon after", "%d MiB" % (status_kib(process.pid, "RssAnon") // 1024))
        show("server RssFile after", "%d MiB" % (status_kib(process.pid, "RssFile") // 1024))
        for path in PROBED_PATHS:
            show("GET %s meanwhile" % path, summarise(prober.times[path]))
        for moment, path, took in prober.slow[:12]:
            show("  slow answer at %.1f s" % (moment - 0.5), "%s %.1f ms" % (path, took * 1000))
        for failure in prober.failures[:5]:
            show("PROBE FAILED", failure)

        pages_dir = os.path.join(workdir, "pages")
        os.mkdir(pages_dir)
        # nginx's workers read the files as another user.
        os.chmod(workdir, 0o755)
        os.chmod(pages_dir, 0o755)
        first, pages, devices = complete_fetch(port, pages_dir)
        if devices != args.count:
            raise SystemExit("the fetch listed %d devices, not %d" % (devices, args.count))
        quorvel_best = min([first] + [complete_fetch(port)[0] for _ in range(args.rounds - 1)])
        nginx_port = start_nginx(workdir, pages_dir)
        try:
            nginx_best = min(fetch_files(nginx_port, pages) for _ in range(args.rounds))
        finally:
            stop_nginx(workdir)
        page_bytes = sum(os.path.getsize(os.path.join(pages_dir, name))
                         for name in os.listdir(pages_dir))
        show("complete fetch, limit 1000",
             "%d pages, %d MiB: quorvel %.2f s, nginx (files) %.2f s, ratio %.2f" % (
                 pages, page_bytes >> 20, quorvel_best, nginx_best, quorvel_best / nginx_best))
    finally:
        if process is not None:
            process.kill()
            process.wait()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()

"""A bounded soak (`make soak` runs it against the Release build, the
ThreadSanitizer build and the AddressSanitizer build; not part of `make
test`). For SOAK_SECONDS (default 60) SOAK_CLIENTS (default 100) MDM-style
clients, each with its own OAuth session, go through the API (account, fetch
pages, sync, device details, profile define/fetch/assign/remove) and wait
out every 429 as its Retry-After asks, while:

- a random insertion and a random deletion churn devices every second;
- the scripts answer GET /account 403 for its first SCRIPTED_COUNT requests
  and open a 3 s Retry-After period on GET /session (the one API with a 429
  answer) after every SESSION_BLOCK sessions, SESSION_PERIODS times; each
  client opens a new session every RENEW_EVERY rounds of work;
- IDLE_CONNECTIONS kept-alive connections sit idle after one request, and
  SLOW_CLIENTS send a request one byte a second, which the server must cut
  off at -read_timeout.

Checks, once the actions are finished:

- every insertion and deletion that the event log reports is in the change
  history exactly once, paged through sync from before the start, and the
  history holds nothing else; the scripted 403 was answered exactly its
  count, each scripted 429 exactly once when its turn came (its Retry-After,
  "3", is one a running period never sends: those give the whole seconds
  left, fewer, or the end time);
- every API request the clients made is logged exactly once with the status
  the client got: each carries a unique `probe` query parameter, and the
  event log is read from the -output file, where every entry is appended as
  it is logged (it scales: one streaming pass), compared per route and
  status and per probe; the final log file written at the stop holds as
  many entries;
- idle connections are still served at the end, and slow ones were closed
  after about -read_timeout, never earlier;
- memory: the server's VmRSS, RssAnon and RssFile are sampled every few
  seconds and printed; after the warm-up (the first WARMUP_SHARE of the run)
  anonymous memory stays flat: the last sample at most 1.25 times the one at
  the end of the warm-up plus 8 MiB. File-backed memory grows with the
  stored log, which is expected (printed only). Skipped under sanitizers
  (SOAK_SANITIZER names the one in use), whose figures mean nothing;
- the server stops cleanly (status 0); `make soak` also fails on any
  sanitizer report the server wrote.

Its figures (requests by kind, entries logged, the memory series, slow and
idle connections, duration) are printed at the end."""
import base64
import collections
import json
import os
import select
import socket
import sys
import threading
import time
import traceback

import requests

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from conftest import RunningServer, quorvel_bin  # noqa: E402,F401 - fixture
from test_crash_recovery import (  # noqa: E402
    CREDENTIALS, MdmClient, probe_of, seed_devices)

SECONDS = int(os.environ.get("SOAK_SECONDS", "60"))
CLIENTS = int(os.environ.get("SOAK_CLIENTS", "100"))
SANITIZER = os.environ.get("SOAK_SANITIZER", "")
IDLE_CONNECTIONS = 300
SLOW_CLIENTS = 8
READ_TIMEOUT = 10
INSERT_BATCH, DELETE_BATCH = 4, 2
INSERT_EVENTS, DELETE_EVENTS = max(1, SECONDS - 6), max(1, SECONDS - 9)
SCRIPTED_COUNT = 60
SESSION_BLOCK, SESSION_PERIODS = 40, 6
RENEW_EVERY = 8  # cycles between two sessions of one client
SAMPLE_SECONDS = 3
WARMUP_SHARE = 0.3
API_TYPES = {"Session", "Device details", "Sync", "Account", "Fetch", "Disown",
             "Define/Fetch profile", "Assign/Delete profile"}


def cursor(timestamp, offset=0):
    return base64.b64encode(f"{timestamp}-{offset}".encode()).decode()


def soak_configuration():
    sessions = []
    for _ in range(SESSION_PERIODS):
        sessions += [{"response": "expected_response", "count": SESSION_BLOCK},
                     {"response": "too_many_requests", "count": 1, "retry_after": "3"}]
    return {
        "server_token": dict(CREDENTIALS, access_token_expiry="2099-01-01T00:00:00Z"),
        "device_insertions": {"interval_in_seconds": 1, "devices_per_event": INSERT_BATCH,
                              "max_event_count": INSERT_EVENTS},
        "device_deletions": {"interval_in_seconds": 1, "initial_delay_in_seconds": 2,
                             "devices_per_event": DELETE_BATCH, "max_event_count": DELETE_EVENTS},
        "get_account_responses": [{"response": "forbidden", "count": SCRIPTED_COUNT}],
        "get_session_responses": sessions,
    }


ALLOWED = {
    "/session": {200, 401, 429},  # 401: signed before a later-stamped one was accepted
    "/account": {200, 403},
    "/server/devices": {200, 400},  # 400: EXHAUSTED_CURSOR, the page's devices went
    "/devices/sync": {200},
    "/devices": {200},
    "/profile": {200},
    "/profile/devices": {200},
}


def client(server, name, stop, exchanges, errors, nulls):
    mdm = MdmClient(server, name, exchanges, honour_retry_after=True, timeout=120,
                    fetch_limit=50)
    try:
        cycles = 0
        while not stop.is_set():
            if cycles % RENEW_EVERY == 0:
                mdm.open_session()
            mdm.cycle()
            cycles += 1
    except Exception as error:  # noqa: BLE001 - reported by the test
        errors.append(f"{name}: {error!r} {traceback.format_exc(limit=-2)}")
    finally:
        nulls += mdm.null_answers
        mdm.close()


def memory_of(pid):
    """VmRSS, RssAnon and RssFile of a process, in KiB."""
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile"):
                values[key] = int(rest.split()[0])
    return values


def sample_memory(pid, stop, samples, began):
    while not stop.wait(SAMPLE_SECONDS):
        try:
            samples.append((time.monotonic() - began, memory_of(pid)))
        except OSError:
            return


def open_idle_connections(server, count):
    """Connections that sent one request, read its answer and stay open."""
    idle = []
    for _ in range(count):
        connection = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        idle.append(connection)
        ask(connection)
    return idle


def ask(connection):
    """One kept-alive request that no log records (an unknown path: 404)."""
    connection.sendall(b"GET /idle-check HTTP/1.1\r\nHost: soak\r\n\r\n")
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = connection.recv(4096)
        if not chunk:
            raise ConnectionError("closed")
        answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    length = int([line.split(b":")[1] for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:")][0])
    while len(body) < length:
        body += connection.recv(4096)
    assert head.startswith(b"HTTP/1.1 404"), head


def slow_client(server, stop, lifetimes):
    """Sends a request a byte a second; records how long each connection
    lasted until the server closed it."""
    request = (b"GET /account HTTP/1.1\r\nHost: soak\r\nUser-Agent: slow\r\n"
               b"X-Server-Protocol-Version: 3\r\nX-QLX-Auth-Session: none\r\n\r\n")
    while not stop.is_set():
        connection = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        opened = time.monotonic()
        try:
            for byte in request:
                readable, _, _ = select.select([connection], [], [], 1.0)
                if readable or stop.is_set():
                    break  # closed by the server (or the run is over)
                connection.sendall(bytes([byte]))
            else:
                lifetimes.append(("completed", time.monotonic() - opened))
                continue
            if not stop.is_set():
                lifetimes.append(("closed", time.monotonic() - opened))
        except OSError:
            lifetimes.append(("closed", time.monotonic() - opened))
        finally:
            connection.close()


def read_appended_log(path):
    """The entries a server appended to its -output file, one by one."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    decoder, at = json.JSONDecoder(), 0
    while True:
        at = text.find("{", at)
        if at < 0:
            return
        entry, at = decoder.raw_decode(text, at)
        yield entry


def wait_until_written(path, settle=1.0, limit=120):
    """Waits until the file stopped growing for `settle` seconds."""
    deadline, size, since = time.monotonic() + limit, -1, time.monotonic()
    while time.monotonic() < deadline:
        now = os.path.getsize(path)
        if now != size:
            size, since = now, time.monotonic()
        elif time.monotonic() - since >= settle:
            return
        time.sleep(0.2)


def history(server, start_cursor, exchanges):
    """Every change since `start_cursor`, paged through sync."""
    mdm = MdmClient(server, "history", exchanges, honour_retry_after=True, timeout=300)
    mdm.open_session()
    changes, body = [], {"cursor": start_cursor, "limit": 1000}
    while True:
        answer = mdm.send("POST", "/devices/sync", body)
        assert answer.status_code == 200, answer.text
        page = answer.json()
        changes += [(d["op_type"], d["serial_number"]) for d in page["devices"] or []]
        if not page["more_to_follow"]:
            mdm.close()
            return changes
        body = {"cursor": page["cursor"], "limit": 1000}


def test_mdm_clients_with_sessions_while_devices_churn(quorvel_bin, tmp_path):  # noqa: F811
    path = tmp_path / "soak.json"
    path.write_text(json.dumps(soak_configuration()))
    output = tmp_path / "events.json"
    begun = time.time()
    server = RunningServer(quorvel_bin, str(tmp_path), [str(path)], [
        "-debug=false", "-output", str(output), "-read_timeout", str(READ_TIMEOUT),
        "-idle_timeout", str(SECONDS + 600)])
    start_cursor = cursor(int(begun) - 2)
    exchanges, errors, lifetimes, samples, nulls = [], [], [], [], []
    try:
        seed_devices(server, 50, "5A")
        idle = open_idle_connections(server, IDLE_CONNECTIONS)
        stop, stop_sampling = threading.Event(), threading.Event()
        sampler = threading.Thread(target=sample_memory, args=(
            server.process.pid, stop_sampling, samples, time.monotonic()))
        sampler.start()
        slow = [threading.Thread(target=slow_client, args=(server, stop, lifetimes))
                for _ in range(SLOW_CLIENTS)]
        threads = [threading.Thread(target=client, args=(server, f"c{n}", stop, exchanges,
                                                         errors, nulls)) for n in range(CLIENTS)]
        for thread in slow + threads:
            thread.start()
        time.sleep(SECONDS)
        stop.set()
        for thread in threads + slow:
            thread.join(timeout=300)
        stop_sampling.set()
        sampler.join()
        assert not errors, errors[:5]
        for connection in idle:  # still open, still served
            ask(connection)
            connection.close()

        changes = history(server, start_cursor, exchanges)
        wait_until_written(str(output))
        entries = list(read_appended_log(str(output)))
        stopped = requests.get(server.url("/stop"), timeout=60)
        assert stopped.status_code == 200
        assert server.process.wait(timeout=600) == 0
        with open(output, encoding="utf-8") as f:
            final = json.load(f)["entries"] or []
    finally:
        server.stop()
    duration = time.time() - begun

    # The change history.
    events = collections.Counter(e["type"] for e in entries)
    inserted = [d["serial_number"] for e in entries if e["type"] == "Insert generated devices"
                for d in e["info"] or []]
    deleted = [d["serial_number"] for e in entries if e["type"] == "Delete random devices"
               for d in e["info"] or []]
    added = [d["serial_number"] for e in entries if e["type"] == "Add devices"
             for d in e["info"]["devices"] or []]
    assert events["Insert generated devices"] == INSERT_EVENTS
    assert events["Delete random devices"] == DELETE_EVENTS
    api_entries = [e for e in entries if e["type"] in API_TYPES]
    modified = [s for e in api_entries if e["type"] == "Assign/Delete profile"
                for s in _changed_serials(e)]
    expected = ([("added", s) for s in inserted + added] + [("deleted", s) for s in deleted])
    seen = collections.Counter(c for c in changes if c[0] != "modified")
    assert seen == collections.Counter(expected)

    # Every API request logged exactly once, with the status answered.
    made = collections.Counter((x.method, x.route, x.status) for x in exchanges)
    logged = collections.Counter((e["info"]["request"]["method"],
                                  e["info"]["request"]["url"].split("?")[0],
                                  e["info"]["response"]["status"]) for e in api_entries)
    assert logged == made, (logged - made, made - logged)
    probes = collections.Counter(probe_of(e) for e in api_entries)
    assert len(probes) == len(exchanges) and max(probes.values()) == 1
    assert set(probes) == {x.probe for x in exchanges}
    # The final file holds the same entries and the "Stop Server" logged after them.
    assert len(final) == len(entries) + 1, "the final log file differs from what was appended"
    assert [e["type"] for e in final].count("Stop Server") == 1
    unexpected = [(k, n) for k, n in made.items() if k[2] not in ALLOWED[k[1]]]
    assert not unexpected, unexpected

    # Scripted answers.
    statuses = collections.Counter((x.route, x.status) for x in exchanges)
    assert statuses[("/account", 403)] == SCRIPTED_COUNT
    scripted_429 = collections.Counter(
        (e["info"]["request"]["url"].split("?")[0], e["info"]["response"]["headers"]
         .get("Retry-After")) for e in api_entries if e["info"]["response"]["status"] == 429)
    assert set(scripted_429) <= {"/session"} or all(k[0] == "/session" for k in scripted_429)
    # An "expected_response" repetition is used before the OAuth check, so a
    # session refused for its timestamp (401) used one too.
    used = statuses[("/session", 200)] + statuses[("/session", 401)]
    reached = min(SESSION_PERIODS, used // SESSION_BLOCK)
    assert scripted_429[("/session", "3")] in (reached, reached - 1)
    if used > SESSION_PERIODS * SESSION_BLOCK:
        assert scripted_429[("/session", "3")] == SESSION_PERIODS

    # Slow connections: cut off at the read timeout, never earlier (later by
    # at most the timer's lag, which a sanitizer under load lengthens).
    closed = [t for kind, t in lifetimes if kind == "closed"]
    lag = 20 if SANITIZER else 5
    assert not [t for kind, t in lifetimes if kind == "completed"]
    assert closed and all(READ_TIMEOUT - 1 <= t <= READ_TIMEOUT + lag for t in closed), \
        sorted(round(t, 1) for t in closed)

    # Memory.
    kinds = ("VmRSS", "RssAnon", "RssFile")
    series = "\n".join(f"  {t:6.1f} s  " + "  ".join(f"{k} {m[k] / 1024:7.1f} MiB" for k in kinds)
                       for t, m in samples)
    warm = [m for t, m in samples if t <= SECONDS * WARMUP_SHARE]
    print(f"\nsoak memory (every {SAMPLE_SECONDS} s; warm-up until "
          f"{SECONDS * WARMUP_SHARE:.0f} s):\n{series}")
    bound = None
    if warm and samples:
        bound = 1.25 * warm[-1]["RssAnon"] + 8 * 1024
        print(f"RssAnon at the end of warm-up {warm[-1]['RssAnon'] / 1024:.1f} MiB, last "
              f"{samples[-1][1]['RssAnon'] / 1024:.1f} MiB, bound {bound / 1024:.1f} MiB; "
              f"RssFile {warm[-1]['RssFile'] / 1024:.1f} -> "
              f"{samples[-1][1]['RssFile'] / 1024:.1f} MiB (the stored log)")

    by_route = collections.Counter((x.method + " " + x.route, x.status) for x in exchanges)
    print(f"soak{' under ' + SANITIZER if SANITIZER else ''}: {CLIENTS} clients with sessions, "
          f"{SECONDS} s of load, {len(exchanges)} API requests, {len(api_entries)} logged "
          f"exactly once ({len(entries)} entries in all, {len(final)} in the final log); "
          f"by route and status: {dict(sorted(by_route.items()))}; {len(inserted)} insertions, "
          f"{len(deleted)} deletions and {len(modified)} profile changes; history of "
          f"{len(changes)} changes; scripted 429s {dict(scripted_429)}; "
          f"{IDLE_CONNECTIONS} idle connections served at the end; {len(closed)} slow "
          f"connections cut off after {min(closed):.1f}-{max(closed):.1f} s; {duration:.1f} s")
    if SANITIZER:
        print(f"memory check skipped under {SANITIZER}: figures printed only")
    else:
        assert samples[-1][1]["RssAnon"] <= bound, "anonymous memory grew after the warm-up"
    assert not nulls, f"{len(nulls)} writes answered 200 null, e.g. {nulls[:3]}"


def _changed_serials(entry):
    body = entry["info"]["request"].get("body") or {}
    return body.get("devices") or []

"""Rounds of kill -9 under load, then the crashed store read with the
`docstore` shell (and the store's own document-file format, read here
independently), then a restart on the same directory.

Each round starts quorvel on one store directory with devices churned every
second and 32 MDM-style clients (each with its own OAuth session: account,
fetch pages, sync, device details, profile define/fetch/assign/remove), kills
the server with SIGKILL after 1-2 s of load and checks the store it left:

- every collection opens (`docstore DIR cols` lists the store's schema);
- every record of every document file is well formed and every live
  document is a JSON object (read here after docs/STORE_FORMAT.md), and the
  shell reads every document back: an "eq" lookup reads each candidate back
  to compare its value, so the indexed query below reads them all;
- `scrub` succeeds on every collection and keeps every document;
- afterwards every index agrees with the documents: for every indexed field
  (`docstore indexes`), the union of "eq" lookups over the values the
  documents hold finds exactly the IDs of "all";
- the event log: Server::LogEvent stores an exchange's entry (one document
  of "event_log", its JSON text as logged with a "sequence" member added)
  before the answer is written, and the store's files are shared mappings,
  so every exchange a client saw answered before the kill is in the crashed
  store, once, with the status the client got. Each request carries a
  `probe` query parameter, which the entry keeps in "info.request.url".

The next round starts the server on the crashed directory again (start
clears it) and it must serve; after the last round a final start is stopped
in order. Per round figures are printed (run with -s).

The shell opens every collection of a directory, each costing a scan of its
hash tables' head buckets (about 0.1 s); so the per-collection commands run
on a sparse copy of that one collection, which keeps the rounds short."""
import collections
import concurrent.futures
import datetime
import json
import mmap
import os
import random
import shutil
import signal
import subprocess
import threading
import time
import urllib.parse

import oauthlib.oauth1
import pytest
import requests

from conftest import RunningServer, docstore_path

CREDENTIALS = {
    "consumer_key": "CK_crash_consumer_0007",
    "consumer_secret": "CS_crash secret/+0007",
    "access_token": "AT_crash_access_0007",
    "access_secret": "AS_crash_secret=0007",
}
API_HEADERS = {"X-Server-Protocol-Version": "3", "User-Agent": "quorvel-mdm-probe",
               "Content-Type": "application/json;charset=UTF8"}
PROFILE = {"profile_name": "Cart 7", "url": "https://mdm.quorvel.test/enroll",
           "org_magic": "magic-7", "is_supervised": True}
# A profile write (POST /profile, PUT or DELETE /profile/devices) reads its
# devices and then updates them, and a scheduled deletion may come in between.
# The servers here run with -debug=false, where a store failure inside a
# handler would be answered 200 with the body null instead of abandoning the
# request: such answers are collected and must not occur.
ROUNDS = 3
CLIENTS = 32
KILL_MARGIN = 0.1  # seconds; answers this close to the kill are counted apart


def configuration(insert_per_event=4, delete_per_event=2, **extra):
    """Credentials, and devices inserted and deleted every second."""
    return {
        "server_token": dict(CREDENTIALS, access_token_expiry="2099-01-01T00:00:00Z"),
        "device_insertions": {"interval_in_seconds": 1, "devices_per_event": insert_per_event,
                              "device_types": ["Vexa", "Corla"]},
        "device_deletions": {"interval_in_seconds": 1, "initial_delay_in_seconds": 1,
                             "devices_per_event": delete_per_event},
        **extra,
    }


def seed_devices(server, count, prefix):
    devices = [{"serial_number": "%s%014X" % (prefix, n), "device_family": "Vexa",
                "model": "Vexa Slate", "color": "WHITE"} for n in range(count)]
    answer = requests.post(server.url("/devices/add"), data=json.dumps({"devices": devices}),
                           timeout=30)
    assert answer.status_code == 200, answer.text


class Exchange:
    """What a client saw of one request."""
    __slots__ = ("probe", "method", "route", "status", "answered_at")

    def __init__(self, probe, method, route, status, answered_at):
        self.probe, self.method, self.route = probe, method, route
        self.status, self.answered_at = status, answered_at


class MdmClient:
    """One MDM server: opens an OAuth session and goes through the API the way
    an MDM server does. Every request carries a unique `probe` query
    parameter and is recorded in `exchanges` with the status answered."""

    def __init__(self, server, name, exchanges, honour_retry_after=False, timeout=60,
                 fetch_limit=10):
        self.server, self.name, self.exchanges = server, name, exchanges
        self.fetch_limit = fetch_limit
        self.honour_retry_after = honour_retry_after
        self.timeout = timeout
        self.http = requests.Session()
        self.token = None
        self.serials = []
        self.sequence = 0
        self.blocked_until = {}  # route -> monotonic time its Retry-After ends
        self.null_answers = []  # writes answered 200 null: a store failure in a handler

    def close(self):
        self.http.close()

    def _probe(self):
        self.sequence += 1
        return f"{self.name}.{self.sequence}"

    def send(self, method, route, body=None, query=None, auth=None):
        """One request; its answer, after any Retry-After period it was told
        to wait (the client sleeps then asks again, as asked)."""
        while True:
            wait = self.blocked_until.get(route, 0) - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            probe = self._probe()
            params = dict(query or {}, probe=probe)
            url = self.server.url(route) + "?" + urllib.parse.urlencode(params)
            headers = dict(API_HEADERS)
            if route != "/session":
                headers["X-QLX-Auth-Session"] = self.token or ""
            if auth is not None:
                # The server signs the URL without its query (the service's
                # GET /session has none), so the probe is left out of it.
                headers["Authorization"] = auth(self.server.url(route))
            answer = self.http.request(method, url, headers=headers, timeout=self.timeout,
                                       data=None if body is None else json.dumps(body))
            self.exchanges.append(Exchange(probe, method, route, answer.status_code,
                                           time.monotonic()))
            if answer.status_code != 429 or not self.honour_retry_after:
                return answer
            self.blocked_until[route] = time.monotonic() + retry_after_seconds(answer)

    def open_session(self, attempts=20):
        """GET /session signed with HMAC-SHA1. Clients signing at the same
        moment may reach the server out of timestamp order; the one whose
        timestamp is older than the last accepted one is refused (401) and
        signs again."""
        def sign(url):
            client = oauthlib.oauth1.Client(
                CREDENTIALS["consumer_key"], client_secret=CREDENTIALS["consumer_secret"],
                resource_owner_key=CREDENTIALS["access_token"],
                resource_owner_secret=CREDENTIALS["access_secret"],
                signature_method=oauthlib.oauth1.SIGNATURE_HMAC)
            return client.sign(url, http_method="GET")[1]["Authorization"]

        for _ in range(attempts):
            answer = self.send("GET", "/session", body=None, auth=sign)
            if answer.status_code == 200:
                self.token = answer.json()["auth_session_token"]
                return answer
            assert answer.status_code in (401, 429), answer.text
        raise AssertionError(f"{self.name}: no session after {attempts} attempts")

    def fetch_all(self):
        """One complete fetch; the last cursor (None when the first page failed)."""
        limit = self.fetch_limit
        body, cursor = {"limit": limit}, None
        while True:
            answer = self.send("POST", "/server/devices", body)
            if answer.status_code != 200:
                return cursor  # EXHAUSTED_CURSOR when the page's devices went meanwhile
            page = answer.json()
            cursor = page["cursor"]
            self.serials = [d["serial_number"] for d in page["devices"] or []] or self.serials
            if not page["more_to_follow"]:
                return cursor
            body = {"limit": limit, "cursor": cursor}

    def cycle(self):
        """One round of an MDM server's work."""
        self.send("GET", "/account")
        cursor = self.fetch_all()
        if cursor:
            self.send("POST", "/devices/sync", {"cursor": cursor, "limit": 50})
        serials = self.serials[:3] or ["0000NOTSTORED0000"]
        self.send("POST", "/devices", {"devices": serials})
        defined = self.note_null(self.send("POST", "/profile", dict(PROFILE, devices=serials[:2])))
        if defined.status_code == 200 and defined.json() is not None:
            uuid = defined.json()["profile_uuid"]
            self.send("GET", "/profile", query={"profile_uuid": uuid})
            self.note_null(self.send("PUT", "/profile/devices",
                                     {"profile_uuid": uuid, "devices": serials[:2]}))
            self.note_null(self.send("DELETE", "/profile/devices", {"devices": serials[:1]}))

    def note_null(self, answer):
        if answer.status_code == 200 and answer.text.strip() == "null":
            self.null_answers.append(answer.request.method + " " + answer.request.path_url)
        return answer


def retry_after_seconds(answer):
    """The wait a Retry-After header asks for: whole seconds, or the end time
    (a time string, as the server writes times)."""
    value = answer.headers.get("Retry-After", "")
    if value.lstrip("-").isdigit():
        return max(0, int(value))
    end = datetime.datetime.fromisoformat(value.replace("Z", "+00:00"))
    return max(0.0, end.timestamp() - time.time())


def probe_of(entry):
    """The probe parameter of a logged API exchange, or None."""
    info = entry.get("info")
    request = (info.get("request") if isinstance(info, dict) else None) or {}
    query = urllib.parse.urlparse(request.get("url", "")).query
    return (urllib.parse.parse_qs(query).get("probe") or [None])[0]


# --- The store's files, read after docs/STORE_FORMAT.md ---------------------

def read_varint(data, at):
    """A signed varint field at `at`: its value, or None when damaged."""
    value, shift = 0, 0
    for i in range(10):
        byte = data[at + i]
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            if i == 9 and byte > 1:
                return None
            return (value >> 1) ^ -(value & 1)
    return None


def zero_from(fd, at, size):
    """Whether the file holds only zero bytes from `at` on; the holes of the
    sparse file are skipped, not read."""
    while at < size:
        try:
            start = os.lseek(fd, at, os.SEEK_DATA)
        except OSError:  # ENXIO: nothing but a hole up to the end
            return True
        end = os.lseek(fd, start, os.SEEK_HOLE)
        if os.pread(fd, end - start, start).count(0) != end - start:
            return False
        at = end
    return True


def read_document_file(path):
    """The live documents of one document file, parsed; fails on damage."""
    documents, at = [], 0
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ) as data:
        while at + 11 <= len(data):
            validity, room = data[at], read_varint(data, at + 1)
            if validity == 0 and room == 0:
                break  # the zero tail
            assert validity in (0, 1), f"{path}: validity byte {validity} at {at}"
            assert room is not None and 0 < room <= 10 << 20, f"{path}: room {room} at {at}"
            if validity == 1:
                text = data[at + 11: at + 11 + room]
                try:
                    document = json.loads(text.rstrip(b" "))
                except ValueError:
                    # An insert writes the record's header, then its text,
                    # then its ID: a kill in between leaves this, the file's
                    # last record, with its text (partly) unwritten and no ID
                    # naming it. Anything else is damage.
                    assert text.endswith(b"\0") and zero_from(f.fileno(), at + 11 + room,
                                                               len(data)), \
                        f"{path}: unreadable record at {at}"
                    at += 11 + room
                    break
                assert isinstance(document, dict), f"{path}: not an object at {at}"
                documents.append(document)
            at += 11 + room
        assert zero_from(f.fileno(), at, len(data)), f"{path}: bytes after the used part ({at})"
    return documents


def read_collection(directory):
    documents = []
    for name in sorted(os.listdir(directory)):
        if name.startswith("dat_"):
            documents += read_document_file(os.path.join(directory, name))
    return documents


# --- The docstore shell -------------------------------------------------------

def shell(directory, *args, read_only=False):
    command = [docstore_path()] + (["-r"] if read_only else []) + [directory, *args]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"{' '.join(args)}: {done.stderr}"
    return done.stdout.splitlines()


def ids(directory, name, query):
    return {int(line) for line in shell(directory, "query", name, json.dumps(query),
                                        read_only=True)}


def indexed_query(fields, documents):
    """"all" intersected, per indexed field, with the union of "eq" lookups
    over every value the documents hold there."""
    unions = []
    for field in fields:
        path = field.split("!")
        values = set()
        for document in documents:
            value = document
            for segment in path:
                value = value.get(segment) if isinstance(value, dict) else None
            if value is not None:
                values.add(json.dumps(value))
        unions.append([{"eq": json.loads(v), "in": path} for v in sorted(values)])
    return {"n": ["all", *unions]}


def check_collection(store, name, view):
    """The checks of one collection, on a sparse copy of it in `view`; its
    documents as read from the files of the crashed store."""
    os.makedirs(view)
    shutil.copy(os.path.join(store, "number_of_partitions"), view)
    subprocess.run(["cp", "-r", "--sparse=always", os.path.join(store, name), view], check=True)
    directory = os.path.join(view, name)
    documents = read_collection(directory)
    # Each index is a directory of the collection, named by its path.
    fields = sorted(e.name for e in os.scandir(directory) if e.is_dir())
    assert fields, f"{name} has no index"
    before = ids(view, name, "all")
    # A record and its ID-table entry are two writes, so a kill between them
    # (an insert, a moving update or a deletion under way, never answered)
    # leaves one live record that no ID names or one ID whose record is gone:
    # at most one per partition, whose lock lets one write in at a time.
    with open(os.path.join(view, "number_of_partitions")) as count:
        partitions = int(count.read())
    assert abs(len(before) - len(documents)) <= partitions, \
        f"{name}: {len(before)} document IDs for {len(documents)} live documents"

    shell(view, "scrub", name)
    after = read_collection(directory)
    kept = collections.Counter(json.dumps(d, sort_keys=True) for d in after)
    had = collections.Counter(json.dumps(d, sort_keys=True) for d in documents)
    assert not kept - had, f"scrub of {name} made documents that were not there"
    assert len(after) >= len(before) - partitions, f"scrub of {name} lost documents"
    # Every document found under its own value through every index, and
    # nothing else: the same IDs as the collection holds after the scrub.
    now = ids(view, name, "all")
    assert len(now) == len(after), f"{name}: {len(now)} IDs for {len(after)} documents after scrub"
    indexed = ids(view, name, indexed_query(fields, after))
    assert indexed == now, (f"{name}: through the indexes {fields} "
                            f"{len(now - indexed)} documents are not found after scrub "
                            f"({sorted(now - indexed)[:5]}), {len(indexed - now)} new")
    return documents


def check_crashed_store(store, workdir, exchanges, killed_at):
    """Every check of one crashed store; the round's figures."""
    names = shell(store, "cols")
    assert names == sorted(["devices", "changes", "profiles", "last_timestamp",
                            "initial_timestamp", "nonces", "accounts", "consumers", "auth",
                            "event_log"])
    views = os.path.join(workdir, "views")
    shutil.rmtree(views, ignore_errors=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        found = dict(zip(names, pool.map(
            lambda name: check_collection(store, name, os.path.join(views, name)), names)))
    shutil.rmtree(views)
    log = found["event_log"]

    logged = collections.Counter(probe_of(entry) for entry in log)
    statuses = {probe_of(entry): entry["info"]["response"].get("status")
                for entry in log if probe_of(entry) is not None}
    answered = [e for e in exchanges if e.answered_at < killed_at]
    missing = [e for e in answered if e.probe not in logged]
    wrong = [e for e in answered if e.probe in logged and statuses[e.probe] != e.status]
    twice = [p for p, n in logged.items() if p is not None and n > 1]
    late = sum(1 for e in answered if e.answered_at > killed_at - KILL_MARGIN)
    early_missing = [e.probe for e in missing if e.answered_at <= killed_at - KILL_MARGIN]
    return {"counts": {name: len(docs) for name, docs in found.items()},
            "answered": len(answered), "answered_last_100ms": late, "entries": len(log),
            "found": len(answered) - len(missing),
            "missing": [(e.probe, round(killed_at - e.answered_at, 3)) for e in missing][:10],
            "missing_early": early_missing, "wrong_status": [e.probe for e in wrong][:10],
            "logged_twice": twice[:10]}


def run_load(client, stop, errors):
    try:
        client.open_session()
        while not stop.is_set():
            client.cycle()
    except (requests.ConnectionError, requests.Timeout):
        if not stop.is_set():
            errors.append(f"{client.name}: connection lost before the kill")
    except Exception as error:  # noqa: BLE001 - reported by the test
        if not stop.is_set():
            errors.append(f"{client.name}: {error!r}")
    finally:
        client.close()


def serve_check(server, name):
    """A fresh session, an account read and a fetch on a (re)started server."""
    client = MdmClient(server, name, [])
    client.open_session()
    assert client.send("GET", "/account").status_code == 200
    answer = client.send("POST", "/server/devices", {"limit": 5})
    assert answer.status_code == 200, answer.text
    client.close()


def test_kill_nine_rounds_leave_a_readable_store_with_every_answered_entry(quorvel_bin, tmp_path):
    config = tmp_path / "churn.json"
    config.write_text(json.dumps(configuration()))
    store = str(tmp_path / "store")
    rng = random.Random(int(os.environ.get("CRASH_SEED", time.time())))
    figures = []
    for round_number in range(1, ROUNDS + 1):
        server = RunningServer(quorvel_bin, str(tmp_path), [str(config)], ["-debug=false"])
        try:
            assert server.db == store
            serve_check(server, f"r{round_number}-first")
            seed_devices(server, 30, "C%d" % round_number)
            exchanges, errors, stop = [], [], threading.Event()
            clients = [MdmClient(server, f"r{round_number}c{n}", exchanges, timeout=10)
                       for n in range(CLIENTS)]
            threads = [threading.Thread(target=run_load, args=(c, stop, errors)) for c in clients]
            for thread in threads:
                thread.start()
            load = rng.uniform(1.0, 2.0)
            time.sleep(load)
            # Set first, so that a client whose request the kill cuts off
            # knows why; requests under way are cut off all the same.
            stop.set()
            killed_at = time.monotonic()
            os.kill(server.process.pid, signal.SIGKILL)
            assert server.process.wait(timeout=10) == -signal.SIGKILL
            for thread in threads:
                thread.join(timeout=30)
            assert not errors, errors[:5]
        finally:
            server.stop()

        began = time.monotonic()
        found = check_crashed_store(store, str(tmp_path), list(exchanges), killed_at)
        checked = time.monotonic() - began
        found.update(round=round_number, load_seconds=round(load, 2),
                     requests=collections.Counter(e.route for e in exchanges
                                                  if e.answered_at < killed_at))
        figures.append(found)
        print(f"\nkill -9 round {round_number} after {load:.2f} s: {found['answered']} "
              f"requests answered ({found['answered_last_100ms']} in the last 100 ms), "
              f"{found['entries']} entries stored, {found['found']} of the answered found; "
              f"by route {dict(found['requests'])}; documents {found['counts']}; "
              f"store checked in {checked:.1f} s")
        nulls = [answer for c in clients for answer in c.null_answers]
        assert not nulls, f"answered 200 null: {nulls[:5]}"
        assert not found["missing_early"], found["missing"]
        assert not found["missing"], found["missing"]
        assert not found["wrong_status"], found["wrong_status"]
        assert not found["logged_twice"], found["logged_twice"]
        assert found["answered"] > CLIENTS, "too little load before the kill"

    # The crashed store of the last round: started on, served, stopped in order.
    server = RunningServer(quorvel_bin, str(tmp_path), [str(config)], ["-debug=false"])
    try:
        serve_check(server, "final")
        assert requests.get(server.url("/stop"), timeout=30).status_code == 200
        assert server.process.wait(timeout=30) == 0
        assert not os.path.exists(store)
    finally:
        server.stop()

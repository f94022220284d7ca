"""A bounded soak (about 40 seconds; `make soak` runs it against a server built
with ThreadSanitizer): 50 MDM-style clients fetch and sync without pause while
a random insertion and a random deletion churn devices every second and the
clients consume a scripted sequence. Afterwards, with the actions finished:

- every insertion and deletion that the event log reports is in the change
  history exactly once, paged through sync from before the start, and the
  history holds nothing else;
- the scripted entry answered exactly its count, never a repetition twice;
- the server stops cleanly (status 0); `make soak` also fails on any
  sanitizer report the server wrote.

Its figures (requests, changes, duration) are printed at the end."""
import base64
import collections
import json
import os
import sys
import threading
import time

import requests

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from conftest import RunningServer, quorvel_bin  # noqa: E402,F401 - fixture

HEADERS = {"X-Server-Protocol-Version": "3", "User-Agent": "soak", "X-QLX-Auth-Session": "t",
           "Content-Type": "application/json;charset=UTF8"}
CLIENTS = 50
INSERT_EVENTS, INSERT_BATCH = 20, 4
DELETE_EVENTS, DELETE_BATCH = 18, 2
SCRIPTED_COUNT = 60
CHURN_SECONDS = INSERT_EVENTS + 4  # the actions' events, and a margin


def cursor(timestamp, offset=0):
    return base64.b64encode(f"{timestamp}-{offset}".encode()).decode()


def post(session, server, path, body):
    return session.post(server.url(path), headers=HEADERS, data=json.dumps(body), timeout=60)


def client(server, stop, counts, errors):
    session = requests.Session()
    try:
        while not stop.is_set():
            body = {"limit": 10}
            while True:  # one complete fetch
                answer = post(session, server, "/server/devices", body)
                counts["fetch"] += 1
                if answer.status_code == 400 and answer.json() == "EXHAUSTED_CURSOR":
                    break  # every device of the last page was deleted meanwhile
                assert answer.status_code == 200, answer.text
                page = answer.json()
                if not page["more_to_follow"]:
                    break
                body = {"limit": 10, "cursor": page["cursor"]}
            sync = post(session, server, "/devices/sync", {"cursor": cursor(int(time.time()) - 3)})
            counts["sync"] += 1
            assert sync.status_code == 200, sync.text
            account = session.get(server.url("/account"), headers=HEADERS, timeout=60)
            counts[f"account {account.status_code}"] += 1
    except Exception as error:  # noqa: BLE001 - reported by the test
        errors.append(repr(error))


def test_fifty_clients_while_devices_churn(quorvel_bin, tmp_path):  # noqa: F811
    configuration = {
        "device_insertions": {"interval_in_seconds": 1, "devices_per_event": INSERT_BATCH,
                              "max_event_count": INSERT_EVENTS},
        "device_deletions": {"interval_in_seconds": 1, "initial_delay_in_seconds": 2,
                             "devices_per_event": DELETE_BATCH, "max_event_count": DELETE_EVENTS},
        "get_account_responses": [{"response": "forbidden", "count": SCRIPTED_COUNT}],
    }
    path = tmp_path / "soak.json"
    path.write_text(json.dumps(configuration))
    output = tmp_path / "events.json"
    begun = time.time()
    server = RunningServer(quorvel_bin, str(tmp_path), [str(path)],
                           ["-noauth", "-debug=false", "-output", str(output)])
    start_cursor = cursor(int(begun) - 2)
    try:
        stop = threading.Event()
        counts, errors = collections.Counter(), []
        threads = [threading.Thread(target=client, args=(server, stop, counts, errors))
                   for _ in range(CLIENTS)]
        for thread in threads:
            thread.start()
        time.sleep(CHURN_SECONDS)
        stop.set()
        for thread in threads:
            thread.join(timeout=120)
        assert not errors, errors[:5]

        log = requests.get(server.url("/internal/log"), timeout=60).json()["entries"]
        inserted = [d["serial_number"] for e in log if e["type"] == "Insert generated devices"
                    for d in e["info"] or []]
        deleted = [d["serial_number"] for e in log if e["type"] == "Delete random devices"
                   for d in e["info"] or []]
        assert len([e for e in log if e["type"] == "Insert generated devices"]) == INSERT_EVENTS
        assert len([e for e in log if e["type"] == "Delete random devices"]) == DELETE_EVENTS

        session, history, body = requests.Session(), [], {"cursor": start_cursor, "limit": 1000}
        while True:
            page = post(session, server, "/devices/sync", body).json()
            history += [(d["op_type"], d["serial_number"]) for d in page["devices"] or []]
            if not page["more_to_follow"]:
                break
            body = {"cursor": page["cursor"], "limit": 1000}
        expected = [("added", s) for s in inserted] + [("deleted", s) for s in deleted]
        assert collections.Counter(history) == collections.Counter(expected)

        assert counts["account 403"] == SCRIPTED_COUNT
        assert counts["account 200"] > 0

        stopped = requests.get(server.url("/stop"), timeout=60)
        assert stopped.status_code == 200
        assert server.process.wait(timeout=60) == 0
    finally:
        server.stop()
    requests_made = sum(counts.values())
    print(f"\nsoak: {CLIENTS} clients, {requests_made} requests "
          f"({counts['fetch']} fetch pages, {counts['sync']} syncs, "
          f"{counts['account 200'] + counts['account 403']} account), "
          f"{len(inserted)} insertions and {len(deleted)} deletions seen in sync exactly once, "
          f"{time.time() - begun:.1f} s")

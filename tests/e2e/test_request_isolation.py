"""Large requests in parallel: the scripted step matches each one against an
entry of 20,000 devices and still uses every repetition exactly once, large
bodies are answered in full, and small requests sent meanwhile are answered
too. (How long the small ones wait is measured by bench/request_isolation.py,
not here.)"""
import json
import threading

import requests

HEADERS = {"X-Server-Protocol-Version": "3", "User-Agent": "pytest",
           "X-QLX-Auth-Session": "token", "Content-Type": "application/json;charset=UTF8"}
SCRIPTED = [f"SC{i:016d}" for i in range(20000)]
REPETITIONS = 7


def in_parallel(count, work):
    results = [None] * count
    errors = []

    def run(i):
        try:
            results[i] = work(i)
        except Exception as error:  # reported below, with the others
            errors.append(error)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert not errors, errors
    return results


def test_parallel_large_scripted_requests_use_each_repetition_once(start_server, tmp_path):
    path = tmp_path / "scripted.json"
    path.write_text(json.dumps({"post_devices_disown_responses": [{
        "response": "failed", "count": REPETITIONS,
        "device_list": [{"serial_number": s} for s in SCRIPTED]}]}))
    server = start_server(str(path), options=["-noauth", "-debug=false"])
    # Each request names 3,100 scripted devices (over 64 KiB) and one that
    # the script does not know, so the answers are merged.
    def disown(i):
        serials = SCRIPTED[i * 800:i * 800 + 3100] + [f"UNKNOWN{i}"]
        answer = requests.post(server.url("/devices/disown"), headers=HEADERS,
                               data=json.dumps({"devices": serials}), timeout=120)
        assert answer.status_code == 200, answer.text
        return serials, answer.json()["devices"]

    def account(_):
        return requests.get(server.url("/account"), headers=HEADERS, timeout=120).status_code

    small = []
    sender = threading.Thread(target=lambda: small.extend(in_parallel(40, account)))
    sender.start()
    answers = in_parallel(20, disown)
    sender.join(timeout=300)
    assert small == [200] * 40

    scripted = 0
    for serials, statuses in answers:
        assert set(statuses) == set(serials)
        assert statuses[serials[-1]] == "NOT_ACCESSIBLE"  # unknown: the handler's answer
        named = {statuses[s] for s in serials[:-1]}
        assert named in ({"FAILED"}, {"NOT_ACCESSIBLE"}), named
        scripted += named == {"FAILED"}
    assert scripted == REPETITIONS


def test_parallel_large_bodies_and_small_requests_are_all_answered(start_server):
    server = start_server(options=["-noauth", "-debug=false"])
    # About 440 KB of serial numbers each.
    def details(i):
        serials = [f"L{i:02d}{n:015d}" for n in range(20000)]
        answer = requests.post(server.url("/devices"), headers=HEADERS,
                               data=json.dumps({"devices": serials}), timeout=300)
        assert answer.status_code == 200
        return len(answer.json()["devices"])

    def account(_):
        return requests.get(server.url("/account"), headers=HEADERS, timeout=300).status_code

    small = []
    sender = threading.Thread(target=lambda: small.extend(in_parallel(40, account)))
    sender.start()
    assert in_parallel(8, details) == [20000] * 8
    sender.join(timeout=300)
    assert small == [200] * 40

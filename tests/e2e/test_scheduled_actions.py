"""Scheduled device insertions and deletions as an MDM server and an operator
see them: devices that appear and disappear in batches after a delay and at an
interval, from a configured list or at random, the filled-in fields of listed
devices, limits, and a stop that comes while an action still waits."""
import json
import re
import time

import requests

HEADERS = {"X-Server-Protocol-Version": "3", "User-Agent": "pytest",
           "X-QLX-Auth-Session": "token", "Content-Type": "application/json;charset=UTF8"}
DEFAULT_TYPES = {"CORLA", "VEXA", "TESSIN", "MIREL"}
OS_OF = {"CORLA": "Orvis", "VEXA": "Orvis", "MIREL": "Orvis", "TESSIN": "Kalder"}
SERIAL = re.compile(r"^[0-9A-F]{18}$")
# Generous: the machine running the tests may be busy.
DEADLINE = 20


def start(start_server, tmp_path, insertions=None, deletions=None, options=()):
    configuration = {}
    if insertions is not None:
        configuration["device_insertions"] = insertions
    if deletions is not None:
        configuration["device_deletions"] = deletions
    path = tmp_path / "actions.json"
    path.write_text(json.dumps(configuration))
    return start_server(str(path), options=["-noauth", *options])


def entries(server, entry_type):
    answer = requests.get(server.url("/internal/log"), timeout=10)
    assert answer.status_code == 200
    return [e for e in json.loads(answer.text)["entries"] or [] if e["type"] == entry_type]


def wait_for_entries(server, entry_type, count):
    deadline = time.monotonic() + DEADLINE
    while True:
        found = entries(server, entry_type)
        if len(found) >= count:
            return found
        assert time.monotonic() < deadline, f"{len(found)} {entry_type!r} entries, not {count}"
        time.sleep(0.1)


def stored_serials(server):
    answer = requests.post(server.url("/server/devices"), headers=HEADERS,
                           data=json.dumps({"limit": 1000}), timeout=10)
    assert answer.status_code == 200, answer.text
    return sorted(d["serial_number"] for d in answer.json()["devices"])


def add_devices(server, serials):
    devices = [{"serial_number": s, "device_family": "Corla"} for s in serials]
    answer = requests.post(server.url("/devices/add"), data=json.dumps({"devices": devices}),
                           timeout=10)
    assert answer.status_code == 200, answer.text


def serials_of(entry):
    return [d["serial_number"] for d in entry["info"]]


def test_list_insertion_in_batches_up_to_its_limit_with_filled_in_devices(start_server,
                                                                          tmp_path):
    listed = [{}, {"device_family": "Vexa", "model": "X"}, {"serial_number": "LISTED3"},
              {"serial_number": "LISTED4", "device_family": "Tessin"},
              {"serial_number": "LISTED5"}]
    server = start(start_server, tmp_path, insertions={
        "initial_delay_in_seconds": 1, "interval_in_seconds": 1, "devices_per_event": 2,
        "max_event_count": 2, "device_list": listed})
    batches = wait_for_entries(server, "Insert from device list", 2)
    assert [len(b["info"]) for b in batches] == [2, 2]
    first, second = batches[0]["info"], batches[1]["info"]
    for device in first + second:
        assert SERIAL.match(device["serial_number"]) or device["serial_number"].startswith(
            "LISTED"), device
        assert device["os"] == OS_OF[device["device_family"].upper()], device
        assert device["model"], device
    assert first[0]["device_family"] in DEFAULT_TYPES
    assert SERIAL.match(first[0]["serial_number"])
    assert first[1]["device_family"] == "Vexa" and first[1]["os"] == "Orvis"
    assert first[1]["model"] != "X"  # a configured model is replaced
    assert serials_of(batches[1]) == ["LISTED3", "LISTED4"]
    assert second[1]["os"] == "Kalder"

    time.sleep(2.5)  # two more intervals: the limit holds, the fifth device never comes
    assert len(entries(server, "Insert from device list")) == 2
    assert stored_serials(server) == sorted(serials_of(batches[0]) + serials_of(batches[1]))


def test_one_time_list_insertion_inserts_its_whole_list_once(start_server, tmp_path):
    server = start(start_server, tmp_path, insertions={
        "initial_delay_in_seconds": 1,
        "device_list": [{"serial_number": f"ONCE{i}"} for i in range(3)]})
    [batch] = wait_for_entries(server, "Insert from device list", 1)
    assert serials_of(batch) == ["ONCE0", "ONCE1", "ONCE2"]
    time.sleep(2)
    assert len(entries(server, "Insert from device list")) == 1
    assert stored_serials(server) == ["ONCE0", "ONCE1", "ONCE2"]


def test_random_insertion_without_types_inserts_one_default_device_per_event(start_server,
                                                                               tmp_path):
    server = start(start_server, tmp_path, insertions={
        "initial_delay_in_seconds": 1, "interval_in_seconds": 1})
    generated = wait_for_entries(server, "Insert generated devices", 2)
    for entry in generated:
        [device] = entry["info"]
        assert device["device_family"] in DEFAULT_TYPES
        assert device["os"] == OS_OF[device["device_family"]]
        assert SERIAL.match(device["serial_number"])
    serials = {serials_of(e)[0] for e in generated}
    assert serials <= set(stored_serials(server))


def test_list_deletion_removes_its_batches_and_passes_over_unknown_devices(start_server,
                                                                           tmp_path):
    server = start(start_server, tmp_path, deletions={
        "initial_delay_in_seconds": 1, "interval_in_seconds": 1, "devices_per_event": 2,
        "device_list": [{"serial_number": s} for s in ("DA", "UNKNOWN", "DC")]})
    add_devices(server, ["DA", "DB", "DC"])
    batches = wait_for_entries(server, "Delete devices from list", 2)
    assert [serials_of(b) for b in batches] == [["DA", "UNKNOWN"], ["DC"]]
    assert stored_serials(server) == ["DB"]
    time.sleep(1.5)  # the list is done: no third event
    assert len(entries(server, "Delete devices from list")) == 2


def test_random_deletion_takes_what_is_stored_then_logs_an_empty_list(start_server, tmp_path):
    server = start(start_server, tmp_path, deletions={
        "initial_delay_in_seconds": 1, "interval_in_seconds": 1, "devices_per_event": 5,
        "max_event_count": 2})
    add_devices(server, ["RA", "RB", "RC"])
    first, second = wait_for_entries(server, "Delete random devices", 2)
    assert sorted(serials_of(first)) == ["RA", "RB", "RC"]
    assert second["info"] == []
    assert stored_serials(server) == []


def test_stop_during_the_initial_delay_ends_the_action_before_it_fires(start_server, tmp_path):
    output = tmp_path / "events.json"
    delay = 5
    started = time.monotonic()
    server = start(start_server, tmp_path, options=["-output", str(output)], insertions={
        "initial_delay_in_seconds": delay, "device_list": [{"serial_number": "NEVER"}]})
    asked = time.monotonic()
    answer = requests.post(server.url("/stop"), timeout=30)
    answered = time.monotonic()
    assert answer.status_code == 200
    assert answered - started < delay, "the stop came after the delay; nothing was tested"
    # The stop does not sit out the delay.
    assert answered - asked < delay - 1
    assert server.process.wait(timeout=DEADLINE) == 0
    logged = [e["type"] for e in json.loads(output.read_text())["entries"]]
    assert logged == ["Configuration", "Stop Server"]
    assert "Insert from device list" not in server.stdout()


def test_a_random_insertion_larger_than_can_be_made_is_refused_at_load(
        run_quorvel, start_server, tmp_path):
    path = tmp_path / "huge.json"
    path.write_text(json.dumps({"device_insertions": {
        "devices_per_event": 2147483647, "interval_in_seconds": 1}}))
    message = ("device_insertions: devices_per_event 2147483647 is more than the 1000000 "
               "devices one event can generate")
    for options, status, expected in ((["-debug=false"], 1, "Error parsing configuration files"),
                                      ([], 2, message)):
        result = run_quorvel("start", "-port", "1", "-db", str(tmp_path / "store"), *options,
                             str(path))
        assert result.returncode == status, result.stderr
        assert expected in result.stderr
    # A running server refuses it from `configure` too and keeps running.
    server = start_server(options=["-noauth", "-debug=false"])
    result = run_quorvel("configure", "-port", str(server.port), "-host", "127.0.0.1",
                         "-debug=false", str(path))
    assert result.returncode == 1
    assert message in result.stderr
    answer = requests.post(server.url("/configure"), data=path.read_text(), timeout=10)
    assert answer.status_code == 400 and message in answer.text
    assert requests.get(server.url("/account"), headers=HEADERS, timeout=10).status_code == 200

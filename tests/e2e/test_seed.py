"""-seed replays a run: the same seed, configuration and sequence of requests
give the same devices, answers and event log (times and the secure session
tokens aside); another seed gives others. createdevice -output with -seed
writes the same file every time. Every "Configuration" entry shows the seed
in use, given or taken from the clock."""
import json
import re
import time

import pytest
import requests

from test_server import printed_entries
from test_session import CREDENTIALS, SESSION_HEADERS, authorization, open_session

CANNED_SERIAL = "5E0A1C7D3B9F24E816"
# Draws from every source the seed must fix: random insertion (types, models,
# colours, assets, serial numbers), random deletion, the random Retry-After
# seconds and the coin of its form during the period, the canned profile
# UUIDs and the UUID of a profile defined for real. Both actions run once, before the script's requests.
CONFIGURATION = {
    "server_token": dict(CREDENTIALS, access_token_expiry="2099-01-01T00:00:00Z"),
    "device_insertions": {"initial_delay_in_seconds": 1, "devices_per_event": 6},
    "device_deletions": {"initial_delay_in_seconds": 2, "devices_per_event": 2},
    "get_session_responses": [{"response": "expected_response", "count": 1},
                              {"response": "too_many_requests", "count": 1}],
    "post_profile_responses": [{"response": "success", "count": 1,
                                "device_list": [{"serial_number": CANNED_SERIAL}]}],
}
# Values that depend on the time of the run or come from the secure source.
UNREPEATABLE = {"date", "Date", "op_date", "device_assigned_date", "profile_assign_time",
                "mod_timestamp", "cursor", "fetched_until", "auth_session_token",
                "X-QLX-Auth-Session", "Content-Length"}


def normalised(value):
    """`value` with every unrepeatable value masked; Retry-After keeps only
    its form (seconds or a time), which the coin chose; device lists are
    sorted by serial number, since records stored in one second may straddle
    a second boundary in one run and not in another."""
    if isinstance(value, dict):
        out = {}
        for key, item in value.items():
            if key in UNREPEATABLE:
                out[key] = "*"
            elif key == "Retry-After":
                out[key] = "seconds" if str(item).isdigit() else "time"
            else:
                out[key] = normalised(item)
        return out
    if isinstance(value, list):
        items = [normalised(item) for item in value]
        if items and all(isinstance(item, dict) and "serial_number" in item for item in items):
            items.sort(key=lambda item: item["serial_number"])
        return items
    return value


def wait_for_entry(server, entry_type, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if any(e["type"] == entry_type for e in printed_entries(server.stdout())):
                return
        except json.JSONDecodeError:
            pass  # an entry caught half written
        time.sleep(0.1)
    raise AssertionError(f"no {entry_type!r} entry")


def run_script(start_server, run_quorvel, tmp_path, name, seed):
    """Starts a server with `seed`, sends one fixed sequence of requests, one
    at a time, and returns the answers and the event log, normalised."""
    workdir = tmp_path / name
    workdir.mkdir()
    config = workdir / "config.json"
    config.write_text(json.dumps(CONFIGURATION))
    server = start_server(str(config), options=["-seed", str(seed)], workdir=workdir)
    wait_for_entry(server, "Delete random devices")

    added = run_quorvel("-seed", str(seed), "-port", str(server.port), "createdevice",
                        "-count", "3")
    assert added.returncode == 0, added.stderr
    answers = []

    def record(answer):
        answers.append([answer.status_code, answer.headers.get("Retry-After"),
                        json.loads(answer.text) if answer.text else None])
        return answer

    session = record(open_session(server, authorization(server.url("/session"))))
    token = session.json()["auth_session_token"]
    # The scripted 429 with random seconds, then answers during its period.
    for _ in range(3):
        record(requests.get(server.url("/session"), headers=SESSION_HEADERS, timeout=10))

    headers = dict(SESSION_HEADERS, **{"X-QLX-Auth-Session": token})
    fetched = record(requests.post(server.url("/server/devices"), headers=headers, timeout=10,
                                   data=json.dumps({"limit": 100})))
    serials = sorted(d["serial_number"] for d in fetched.json()["devices"])
    record(requests.post(server.url("/devices"), headers=headers, timeout=10,
                         data=json.dumps({"devices": serials[:2]})))
    record(requests.post(server.url("/profile"), headers=headers, timeout=10,
                         data=json.dumps({"profile_name": "Seeded", "url": "https://mdm.test/x",
                                          "devices": [CANNED_SERIAL]})))
    # The canned answer is used up: this profile is defined for real.
    record(requests.post(server.url("/profile"), headers=headers, timeout=10,
                         data=json.dumps({"profile_name": "Defined", "url": "https://mdm.test/y",
                                          "org_magic": "magic-7", "is_supervised": True,
                                          "devices": serials[:1]})))
    logged = printed_entries(server.stdout())
    server.stop()
    return normalised(answers), normalised(logged), logged, answers


@pytest.fixture
def start_in(quorvel_bin):
    """Starts servers in a directory of the test's choosing."""
    from conftest import RunningServer
    servers = []

    def start(*args, options=(), workdir):
        server = RunningServer(quorvel_bin, str(workdir), args, options)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


def test_same_seed_replays_the_run_and_another_seed_does_not(start_in, run_quorvel, tmp_path):
    first = run_script(start_in, run_quorvel, tmp_path, "first", 4242)
    again = run_script(start_in, run_quorvel, tmp_path, "again", 4242)
    other = run_script(start_in, run_quorvel, tmp_path, "other", 4343)

    answers, log, raw_log, _ = first
    raw_answers = first[3]
    assert answers == again[0]
    assert log == again[1]
    assert answers != other[0] and log != other[1]

    # The script reached every random choice it is meant to cover.
    types = [e["type"] for e in raw_log]
    for entry_type in ("Insert generated devices", "Delete random devices", "Add devices"):
        assert entry_type in types
    # The random Retry-After seconds themselves repeat.
    assert raw_answers[1][0] == 429 and raw_answers[1][1].isdigit()
    assert raw_answers[1][1] == again[3][1][1]
    # The canned profile UUID and the defined profile's UUID repeat.
    for canned_or_defined in (-2, -1):
        uuid = raw_answers[canned_or_defined][2]["profile_uuid"]
        assert uuid == again[3][canned_or_defined][2]["profile_uuid"]
    assert raw_answers[-2][2]["profile_uuid"] != raw_answers[-1][2]["profile_uuid"]
    # Identifiers are drawn from the seed: the same serial numbers again,
    # others with another seed.
    generated = [d["serial_number"] for e in raw_log if e["type"] == "Insert generated devices"
                 for d in e["info"]]
    assert len(generated) == 6
    again_generated = [d["serial_number"] for e in again[2]
                       if e["type"] == "Insert generated devices" for d in e["info"]]
    assert generated == again_generated
    assert not set(generated) & {d["serial_number"] for e in other[2]
                                 if e["type"] == "Insert generated devices" for d in e["info"]}
    assert [e["info"]["seed"] for e in raw_log if e["type"] == "Configuration"] == ["4242"]


@pytest.mark.parametrize("seed", [None, "0", "-17"])
def test_configuration_entry_shows_the_seed(start_server, seed):
    options = [] if seed is None else ["-seed", seed]
    server = start_server(options=options)
    [entry] = [e for e in printed_entries(server.stdout()) if e["type"] == "Configuration"]
    assert list(entry["info"])[-1] == "seed"
    assert "server_token" in entry["info"] and "account" in entry["info"]
    if seed is None:
        # The clock's seed, written so that -seed takes it back.
        assert re.fullmatch(r"\d+", entry["info"]["seed"])
    else:
        assert entry["info"]["seed"] == seed


@pytest.mark.parametrize("first,second,same", [
    (["-seed", "7"], ["-seed", "7"], True),
    (["-seed", "7"], ["-seed", "0x7"], True),     # the integer syntax of every option
    (["-seed", "7"], ["-seed", "8"], False),
    ([], [], False),                              # no seed: secure serial numbers
])
def test_createdevice_output_file_is_reproducible(run_quorvel, tmp_path, first, second, same):
    texts = []
    for i, options in enumerate((first, second)):
        path = tmp_path / f"devices{i}.json"
        result = run_quorvel(*options, "createdevice", "-count", "4", "-output", str(path))
        assert result.returncode == 0, result.stderr
        texts.append(path.read_text())
    assert len(json.loads(texts[0])["devices"]) == 4
    assert (texts[0] == texts[1]) == same


@pytest.mark.parametrize("args", [
    ["-seed", "x", "createdevice", "-output", "-"],   # before the command word
    ["createdevice", "-seed", "1.5", "-output", "-"],  # after it
])
def test_seed_that_is_not_an_integer_is_an_option_error(run_quorvel, args):
    result = run_quorvel(*args)
    assert result.returncode == 2
    value = args[args.index("-seed") + 1]
    assert result.stderr.startswith(f'invalid value "{value}" for flag -seed: parse error\n')
    assert '"serial_number"' not in result.stdout

"""The simulator clock as a tester moves it: 24-hour sessions, 7-day cursors,
token expiry, nonce age, hourly scheduled insertions and Retry-After periods
seen in seconds, with a real OAuth client (python3-oauthlib); moves backwards
refused; the "Clock" log entry, the metrics, the client command and
-clock_start, a run replayed with its seed and clock moves, the 1000-event
limit of one jump and a stop that ends a long catch-up."""
import datetime
import json
import re
import threading
import time

import requests

from test_device_listing import WEEK, add_devices, position, post
from test_session import open_session, signed, start_with_token

HOUR = 3600
API_HEADERS = {"X-Server-Protocol-Version": "3", "User-Agent": "pytest"}


def clock(server):
    answer = requests.get(server.url("/clock"), timeout=10)
    assert answer.status_code == 200, answer.text
    return answer.json()


def move(server, **body):
    return requests.post(server.url("/clock"), data=json.dumps(body), timeout=10)


def moved(server, **body):
    answer = move(server, **body)
    assert answer.status_code == 200, answer.text
    return answer.json()


def seconds_of(time_string):
    return int(datetime.datetime.fromisoformat(time_string.replace("Z", "+00:00")).timestamp())


def time_string(unix_seconds):
    return datetime.datetime.fromtimestamp(unix_seconds, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")


def logged(server, entry_type):
    answer = requests.get(server.url("/internal/log"), timeout=10)
    assert answer.status_code == 200
    return [e for e in answer.json()["entries"] or [] if e["type"] == entry_type]


def metric(server, name):
    text = requests.get(server.url("/metrics"), timeout=10).text
    found = re.search(rf"^{name} (\S+)$", text, re.M)
    assert found, text
    return float(found.group(1))


def account(server, token):
    return requests.get(server.url("/account"), timeout=10,
                        headers=dict(API_HEADERS, **{"X-QLX-Auth-Session": token}))


def new_session(server, **kwargs):
    answer = open_session(server, signed(server, **kwargs))
    assert answer.status_code == 200, answer.text
    return answer.json()["auth_session_token"]


def test_a_session_expires_when_the_clock_passes_24_hours(start_server, tmp_path):
    server = start_with_token(start_server, tmp_path)
    token = new_session(server)
    assert account(server, token).status_code == 200
    state = moved(server, advance="25h")
    assert state["offset_seconds"] == 25 * HOUR
    refused = account(server, token)
    assert (refused.status_code, refused.json()) == (401, "UNAUTHORIZED")
    # A new session works at once: OAuth timestamps are the client's own.
    fresh = new_session(server)
    assert account(server, fresh).status_code == 200
    assert metric(server, "quorvel_sessions_open") == 1


def test_a_sync_cursor_is_accepted_seven_days_on_and_expired_a_second_later(start_server):
    server = start_server(options=["-noauth"])
    add_devices(server, ["CLK0000000000000001"])
    fetched = post(server, "/server/devices", {"limit": 10})
    assert fetched.status_code == 200, fetched.text
    cursor = fetched.json()["cursor"]
    stamp = position(cursor)[0]
    assert stamp <= seconds_of(clock(server)["now"])

    assert seconds_of(moved(server, set=time_string(stamp + WEEK))["now"]) == stamp + WEEK
    accepted = post(server, "/devices/sync", {"cursor": cursor})
    assert accepted.status_code == 200, accepted.text
    moved(server, set=time_string(stamp + WEEK + 1))
    expired = post(server, "/devices/sync", {"cursor": cursor})
    assert (expired.status_code, expired.json()) == (400, "EXPIRED_CURSOR")


def test_a_jump_past_the_access_token_expiry_refuses_new_sessions(start_server, tmp_path):
    now = int(time.time())
    server = start_with_token(start_server, tmp_path,
                              access_token_expiry=time_string(now + HOUR))
    new_session(server)
    moved(server, advance="2h")
    refused = open_session(server, signed(server))
    assert refused.status_code == 401, refused.text
    assert "Expired Access Token" in server.stdout()


def test_nonces_older_than_24_hours_on_the_simulator_clock_are_forgotten(start_server, tmp_path):
    server = start_with_token(start_server, tmp_path)
    new_session(server, nonce="clocknonce1")
    assert open_session(server, signed(server, nonce="clocknonce1")).status_code == 401
    assert metric(server, "quorvel_nonces_stored") == 1
    moved(server, advance="23h")
    new_session(server, nonce="clocknonce2")  # 23 h: the first is still young enough
    assert metric(server, "quorvel_nonces_stored") == 2
    # A nonce's age counts from its OAuth timestamp, the client's own time:
    # 25 h on, both are past 24 hours and go.
    moved(server, advance="2h")
    new_session(server, nonce="clocknonce3")
    assert metric(server, "quorvel_nonces_stored") == 1
    new_session(server, nonce="clocknonce1")  # forgotten, so it may come again


def test_an_hourly_insertion_fires_its_due_events_on_a_3_hour_jump(start_server, tmp_path):
    path = tmp_path / "hourly.json"
    path.write_text(json.dumps({"device_insertions": {
        "interval_in_seconds": HOUR, "devices_per_event": 2, "device_types": ["VEXA"]}}))
    server = start_server(str(path), options=["-noauth"])
    started = seconds_of(logged(server, "Configuration")[0]["date"])
    jump = moved(server, advance="3h")
    # The move answers once the events it passed have fired.
    inserted = logged(server, "Insert generated devices")
    assert len(inserted) == 3
    time.sleep(0.5)
    assert len(logged(server, "Insert generated devices")) == 3  # the fourth is an hour away
    dates = [seconds_of(e["date"]) for e in inserted]
    for hour, date in enumerate(dates, 1):
        assert started + hour * HOUR <= date <= started + hour * HOUR + 2, (hour, dates)
    assert dates[-1] <= seconds_of(jump["now"])
    assert metric(server, "quorvel_devices_stored") == 6
    assert metric(server, 'quorvel_scheduled_events_total{action="insertion"}') == 3


def test_a_jump_ends_a_retry_after_period(start_server, tmp_path):
    path = tmp_path / "busy.json"
    path.write_text(json.dumps({"get_session_responses": [
        {"response": "too_many_requests", "count": 1, "retry_after": "600"}]}))
    server = start_server(str(path), options=["-noauth"])
    assert requests.get(server.url("/session"), timeout=10).status_code == 429
    moved(server, advance="5m")
    busy = requests.get(server.url("/session"), timeout=10)
    assert busy.status_code == 429
    value = busy.headers["Retry-After"]
    left = int(value) if value.isdigit() else seconds_of(value) - seconds_of(clock(server)["now"])
    assert 290 <= left <= 300, value
    moved(server, advance="5m")
    assert requests.get(server.url("/session"), timeout=10).status_code != 429


def test_the_clock_never_goes_back_and_bad_moves_change_nothing(start_server, run_quorvel):
    server = start_server()
    moved(server, advance="1h")
    before = clock(server)
    earlier = time_string(seconds_of(before["now"]) - 60)
    cases = [
        ({"set": earlier}, "never goes back"),
        ({"advance": "-5h"}, "positive whole number"),
        ({"advance": "0s"}, "positive whole number"),
        ({"advance": "2w"}, "one unit of s, m, h or d"),
        ({"advance": "1h", "set": earlier}, "exactly one"),
        ({}, "exactly one"),
        ({"set": "tomorrow"}, "not in the format"),
        ({"advance": "40000d"}, "100 years"),
    ]
    for body, reason in cases:
        answer = move(server, **body)
        assert answer.status_code == 400, body
        assert answer.headers["Content-Type"].startswith("text/plain"), body
        assert reason in answer.text and answer.text.endswith("\n"), (body, answer.text)
    answer = requests.post(server.url("/clock"), data="{not json", timeout=10)
    assert answer.status_code == 400
    assert clock(server)["offset_seconds"] == before["offset_seconds"]
    assert len(logged(server, "Clock")) == 1

    refused = run_quorvel("-port", str(server.port), "clock", "-set", earlier)
    assert refused.returncode == 1
    assert "never goes back" in refused.stderr


def test_a_jump_is_logged_counted_shown_and_kept_by_reset(start_server, run_quorvel):
    server = start_server(options=["-noauth"])
    assert metric(server, "quorvel_clock_offset_seconds") == 0
    before = seconds_of(clock(server)["now"])
    shown = run_quorvel("-port", str(server.port), "clock", "-advance", "25h")
    assert shown.returncode == 0, shown.stderr
    lines = shown.stdout.splitlines()
    assert lines[0].startswith("Simulator time: ") and lines[1] == "Offset: 90000 s", lines
    assert seconds_of(lines[0].split(": ", 1)[1]) >= before + 25 * HOUR

    (entry,) = logged(server, "Clock")
    info = entry["info"]
    assert set(info) == {"from", "to", "offset_seconds"}
    assert seconds_of(info["to"]) - seconds_of(info["from"]) == 25 * HOUR
    assert info["offset_seconds"] == 90000
    assert seconds_of(entry["date"]) >= seconds_of(info["to"])
    assert metric(server, "quorvel_clock_offset_seconds") == 90000
    assert metric(server, "quorvel_clock_jumps_total") == 1
    rows = requests.get(server.url("/view/entries"), timeout=10).json()["entries"]
    assert [r["mark"] for r in rows if r["type"] == "Clock"] == ["clock"]
    summary = requests.get(server.url("/view/summary"), timeout=10).json()
    assert summary["clock"]["offset_seconds"] == 90000

    # Store dates follow the clock; a reset keeps it where it is.
    add_devices(server, ["CLK0000000000000002"])
    (device,) = requests.get(server.url("/dumpdevices"), timeout=10).json()
    assert seconds_of(device["op_date"]) >= seconds_of(info["to"])
    assert requests.post(server.url("/reset"), data="{}", timeout=10).status_code == 200
    assert clock(server)["offset_seconds"] == 90000
    printed = run_quorvel("-port", str(server.port), "clock")
    assert printed.returncode == 0 and "Offset: 90000 s" in printed.stdout


def test_clock_start_sets_the_dates_of_a_run(start_server, run_quorvel):
    server = start_server(options=["-noauth", "-clock_start", "2031-05-06T07:08:09Z"])
    now = seconds_of(clock(server)["now"])
    start = seconds_of("2031-05-06T07:08:09Z")
    assert start <= now <= start + 10
    assert start <= seconds_of(logged(server, "Configuration")[0]["date"]) <= start + 10
    assert clock(server)["offset_seconds"] > 0
    assert "Date" in requests.get(server.url("/clock"), timeout=10).headers

    for value in ("next monday", "9999-01-01T00:00:00Z"):
        bad = run_quorvel("start", "-clock_start", value, "-db", "store")
        assert bad.returncode == 2, value
        assert "-clock_start" in bad.stderr, value


def test_the_control_token_guards_the_clock(start_server):
    server = start_server(options=["-control_token", "clock-secret-1"])
    assert requests.get(server.url("/clock"), timeout=10).status_code == 401
    assert move(server, advance="1h").status_code == 401
    answer = requests.get(server.url("/clock"), timeout=10,
                          headers={"Authorization": "Bearer clock-secret-1"})
    assert answer.status_code == 200 and answer.json()["offset_seconds"] == 0


def test_a_run_replayed_with_its_seed_and_clock_moves_repeats_its_devices_and_dates(
        start_server, tmp_path):
    path = tmp_path / "hourly.json"
    path.write_text(json.dumps({"device_insertions": {
        "interval_in_seconds": HOUR, "devices_per_event": 3}}))

    def run():
        server = start_server(str(path), options=[
            "-noauth", "-seed", "8080", "-clock_start", "2030-03-04T05:06:07Z"])
        moved(server, advance="5h")
        moved(server, set="2030-03-05T00:00:00Z")
        devices = requests.get(server.url("/dumpdevices"), timeout=10).json()
        inserted = [(e["date"], [d["serial_number"] for d in e["info"]])
                    for e in logged(server, "Insert generated devices")]
        server.stop()
        return sorted((d["serial_number"], d["model"], d.get("color")) for d in devices), inserted

    first, second = run(), run()
    assert len(first[1]) == 18 and len(first[0]) == 54  # one event an hour for 18 hours
    assert first == second


def test_one_jump_fires_at_most_1000_events_of_an_action_and_counts_the_rest(start_server,
                                                                              tmp_path):
    path = tmp_path / "every_second.json"
    path.write_text(json.dumps({"device_insertions": {
        "interval_in_seconds": 1, "initial_delay_in_seconds": 3600, "devices_per_event": 1}}))
    server = start_server(str(path), options=["-noauth"])
    moved(server, advance="2h")  # 3600 ticks due after the delay
    inserted = logged(server, "Insert generated devices")
    assert 1000 <= len(inserted) <= 1010  # the real ticks since then add a few
    dates = [seconds_of(e["date"]) for e in inserted[:1000]]
    assert dates == list(range(dates[0], dates[0] + 1000))
    skipped = re.search(r"1000 due events fired after the clock jump, (\d+) more skipped",
                        server.stdout())
    assert skipped and 2595 <= int(skipped.group(1)) <= 2601, server.stdout()[-2000:]


def test_a_stop_during_a_long_catch_up_ends_it_promptly(start_server, tmp_path):
    path = tmp_path / "busy_hour.json"
    path.write_text(json.dumps({"device_insertions": {
        "interval_in_seconds": 1, "devices_per_event": 200}}))  # 1000 events: many seconds
    server = start_server(str(path), options=["-noauth"])
    answers = []
    mover = threading.Thread(target=lambda: answers.append(move(server, advance="2h")))
    mover.start()
    deadline = time.monotonic() + 10
    while not logged(server, "Insert generated devices"):  # the catch-up is under way
        assert time.monotonic() < deadline
        time.sleep(0.05)
    began = time.monotonic()
    stopped = requests.post(server.url("/stop"), timeout=30)
    assert stopped.status_code == 200
    mover.join(timeout=30)
    assert time.monotonic() - began < 8
    assert answers and answers[0].status_code == 200
    assert server.process.wait(timeout=10) == 0
    # The catch-up ended at the stop, between two events.
    assert server.stdout().count('"type": "Insert generated devices"') < 1000

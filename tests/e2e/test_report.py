"""`quorvel report` on the logs of real clients: one that ignores Retry-After,
abandons a fetch, sends a used cursor again, asks about unknown devices and
uses an unknown session token gets each of those findings, naming the log
entries; a well-behaved one gets a clean report. Also a saved final log file
read with -input, the JSON form (-output) and the refusals of bad input."""
import json
import time

import pytest
import requests

from test_device_listing import add_devices
from test_session import CREDENTIALS, SESSION_HEADERS, open_session, signed

RETRY_AFTER = 3
# Serial numbers of the stored devices; UNKNOWN is never stored.
STORED = ["QR4A00000000000001", "QR4A00000000000002", "QR4A00000000000003"]
UNKNOWN = "QR4Z00000000000099"


def client(run_quorvel, server, *args):
    return run_quorvel("report", "-port", str(server.port), "-host", "127.0.0.1", *args)


def start(start_server, tmp_path, options=()):
    """A server with known credentials whose first GET /session is answered 429
    with a Retry-After period, holding three devices."""
    path = tmp_path / "config.json"
    path.write_text(json.dumps({
        "server_token": dict(CREDENTIALS, access_token_expiry="2099-01-01T00:00:00Z"),
        "get_session_responses": [{"response": "too_many_requests", "count": 1,
                                   "retry_after": str(RETRY_AFTER)}]}))
    server = start_server(str(path), options=options)
    add_devices(server, STORED)
    return server


def api(server, method, path, token, body=None):
    headers = dict(SESSION_HEADERS, **{"X-QLX-Auth-Session": token})
    data = None if body is None else json.dumps(body)
    return requests.request(method, server.url(path), headers=headers, data=data, timeout=10)


def session_after_429(server, wait):
    """The first GET /session (429), `wait` seconds, then retries until a
    session opens; returns its token."""
    first = open_session(server, signed(server))
    assert (first.status_code, first.headers["Retry-After"]) == (429, str(RETRY_AFTER))
    time.sleep(wait)
    for _ in range(50):
        answer = open_session(server, signed(server))
        if answer.status_code == 200:
            return answer.json()["auth_session_token"]
        assert answer.status_code == 429
        time.sleep(0.1)
    raise AssertionError("no session opened")


def misbehave(server):
    token = session_after_429(server, 0)  # retries at once, again and again
    first = api(server, "POST", "/server/devices", token, {"limit": 1}).json()
    assert first["more_to_follow"]
    second = api(server, "POST", "/server/devices", token, {"cursor": first["cursor"], "limit": 1})
    assert second.json()["more_to_follow"]
    # Goes back to the first cursor instead of on with the second, then gives up.
    again = api(server, "POST", "/server/devices", token, {"cursor": first["cursor"], "limit": 1})
    assert again.status_code == 200
    details = api(server, "POST", "/devices", token, {"devices": [STORED[0], UNKNOWN]})
    assert details.json()["devices"][UNKNOWN]["response_status"] == "NOT_FOUND"
    assert api(server, "GET", "/account", "F" * 128).status_code == 403
    return first["cursor"]


def behave(server):
    token = session_after_429(server, RETRY_AFTER + 0.3)
    cursor, more = None, True
    while more:
        body = {"limit": 2} if cursor is None else {"cursor": cursor, "limit": 2}
        page = api(server, "POST", "/server/devices", token, body)
        assert page.status_code == 200, page.text
        cursor, more = page.json()["cursor"], page.json()["more_to_follow"]
    assert api(server, "POST", "/devices/sync", token, {"cursor": cursor}).status_code == 200
    assert api(server, "POST", "/devices", token, {"devices": STORED[:2]}).status_code == 200


def log_entries(server):
    return requests.get(server.url("/internal/log"), timeout=10).json()["entries"]


def position(entries, predicate, nth=0):
    """The 1-based positions of the entries `predicate` accepts, the nth of them."""
    return [i + 1 for i, e in enumerate(entries) if predicate(e)][nth]


def is_api(e, method, path):
    request = e.get("info", {}).get("request", {}) if isinstance(e.get("info"), dict) else {}
    return request.get("method") == method and request.get("url", "").split("?")[0] == path


def test_a_misbehaving_client_gets_each_finding(start_server, tmp_path, run_quorvel):
    server = start(start_server, tmp_path)
    first_cursor = misbehave(server)
    entries = log_entries(server)

    result = client(run_quorvel, server, "-output", "-")
    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    report = json.loads(result.stdout)
    assert report["clean"] is False
    assert report["entries"] == len(entries)

    sessions = [i + 1 for i, e in enumerate(entries) if is_api(e, "GET", "/session")]
    [period] = report["retry_after_periods"]
    assert period["opened"] == {**period["opened"], "entry": sessions[0], "status": 429,
                                "method": "GET", "path": "/session"}
    assert (period["retry_after"], period["seconds"]) == (str(RETRY_AFTER), RETRY_AFTER)
    early = [r["entry"] for r in period["early_requests"]]
    assert early and early == sessions[1:1 + len(early)]
    assert all(r["status"] == 429 for r in period["early_requests"])
    assert period["first_retry"]["entry"] == sessions[1]
    assert period["first_retry_early_by"] >= RETRY_AFTER - 1

    fetches = [i + 1 for i, e in enumerate(entries) if is_api(e, "POST", "/server/devices")]
    assert [f["page"]["entry"] for f in report["abandoned_fetches"]] == [fetches[2]]
    [reused] = report["reused_cursors"]
    assert (reused["cursor"], reused["answered"]["entry"]) == (first_cursor, fetches[1])
    assert [r["entry"] for r in reused["sent_again"]] == [fetches[2]]
    assert report["cursor_errors"] == []

    assert [s["entry"] for s in report["sessions_opened"]] == [sessions[-1]]
    [refusal] = report["refusals"]
    assert refusal["request"]["entry"] == position(entries, lambda e: is_api(e, "GET", "/account"))
    assert refusal["kind"] == "unknown_session"
    [device] = report["unknown_devices"]
    assert device["serial_number"] == UNKNOWN
    assert [(a["status"], a["request"]["path"]) for a in device["answers"]] == [
        ("NOT_FOUND", "/devices")]

    # The text form says the same, naming the entries.
    text = client(run_quorvel, server)
    assert (text.returncode, text.stderr) == (0, "")
    assert "Findings: see below\n" in text.stdout
    assert f"    EARLY: {len(early)} request" in text.stdout
    assert f"  abandoned fetch: entry {fetches[2]} POST /server/devices 200 at " in text.stdout
    assert f"  cursor sent again: {first_cursor}, used up by entry {fetches[1]} " in text.stdout
    assert f"  {UNKNOWN}: NOT_FOUND (entry " in text.stdout
    assert "GET /account 403 at " in text.stdout


def test_a_well_behaved_client_gets_a_clean_report(start_server, tmp_path, run_quorvel):
    server = start(start_server, tmp_path)
    behave(server)
    result = client(run_quorvel, server)
    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    assert "Findings: none\n" in result.stdout
    assert "    obeyed: first retry entry " in result.stdout

    report = json.loads(client(run_quorvel, server, "-output", "-").stdout)
    assert report["clean"] is True
    [period] = report["retry_after_periods"]
    assert period["early_requests"] == [] and period["first_retry_early_by"] == 0
    assert period["first_retry_delay"] >= RETRY_AFTER
    for finding in ("abandoned_fetches", "cursor_errors", "reused_cursors", "refusals",
                    "unknown_devices"):
        assert report[finding] == [], finding
    assert len(report["sessions_opened"]) == 1


def test_a_saved_final_log_and_json_output(start_server, tmp_path, run_quorvel):
    saved = tmp_path / "events.json"
    server = start(start_server, tmp_path, options=["-output", str(saved)])
    misbehave(server)
    live = json.loads(client(run_quorvel, server, "-output", "-").stdout)
    # The file the running server is still appending to reads the same (its
    # last entries may reach it a moment after their answers).
    compared = ("retry_after_periods", "abandoned_fetches", "reused_cursors", "refusals",
                "unknown_devices", "routes")
    for _ in range(20):
        streamed = run_quorvel("report", "-input", str(saved), "-output", "-")
        assert streamed.returncode == 0, streamed.stderr
        streamed = json.loads(streamed.stdout)
        if all(streamed[key] == live[key] for key in compared):
            break
        time.sleep(0.1)
    for key in compared:
        assert streamed[key] == live[key], key
    stopped = run_quorvel("stop", "-port", str(server.port), "-host", "127.0.0.1")
    assert stopped.returncode == 0
    assert server.process.wait(timeout=10) == 0

    result = run_quorvel("report", "-input", str(saved), "-output", "report.json")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    report = json.loads((tmp_path / "report.json").read_text())
    # The final file has one entry more than the live log had: "Stop Server".
    assert report["entries"] == live["entries"] + 1
    for key in compared:
        assert report[key] == live[key], key

    # What `quorvel log` saves reads the same.
    text = run_quorvel("report", "-input", str(saved))
    assert text.returncode == 0 and "Findings: see below\n" in text.stdout


@pytest.mark.parametrize("content,message", [
    (None, "open {path}: No such file or directory\n"),
    ("not json", "{path}: event log: json"),
    ('{"entries": 5}', "{path}: event log: expected a list of entries"),
    ('[{"date": "later", "info": {"request": {}, "response": {}}}]',
     '{path}: event log: entry 1: parsing time "later"'),
])
def test_bad_input_is_refused_with_status_1(run_quorvel, tmp_path, content, message):
    path = tmp_path / "log.json"
    if content is not None:
        path.write_text(content)
    result = run_quorvel("report", "-input", str(path), "-output", "out.json")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.startswith(message.format(path=path)), result.stderr
    assert not (tmp_path / "out.json").exists()


def test_no_server_and_stray_arguments(run_quorvel, tmp_path):
    from conftest import free_port
    port = free_port()
    result = run_quorvel("report", "-port", str(port), "-host", "127.0.0.1")
    assert result.returncode == 1
    assert result.stdout == f"Error connecting to server http://127.0.0.1:{port}\n"
    assert result.stderr
    result = run_quorvel("report", "log.json")
    assert (result.returncode, result.stdout) == (1, "")
    assert "-input" in result.stderr


def logged(second, status=200, retry_after=None):
    """One GET /session exchange as a running server appends it to -output."""
    headers = {"Date": f"2030-01-01T10:00:{second:02d}Z"}
    if retry_after is not None:
        headers["Retry-After"] = retry_after
    return json.dumps({
        "type": "API", "date": f"2030-01-01T10:00:{second:02d}Z",
        "info": {"request": {"url": "/session", "method": "GET", "headers": {}, "body": {}},
                 "response": {"status": status, "headers": headers,
                              "body": "TOO_MANY_REQUESTS" if status == 429 else None}}},
        indent=2) + "\n"


def test_a_retry_after_too_long_for_a_clock_is_still_a_wait(run_quorvel, tmp_path):
    (tmp_path / "log.json").write_text(logged(0, 429, "100000000000") + logged(1))
    result = run_quorvel("report", "-input", "log.json", "-output", "-")
    assert result.returncode == 0, result.stderr
    period, = json.loads(result.stdout)["retry_after_periods"]
    assert period["seconds"] == 100000000000
    assert [e["entry"] for e in period["early_requests"]] == [2]
    assert period["first_retry_early_by"] == 100000000000 - 1
    assert period["ends"].startswith("5198-")


def test_a_stream_with_cut_entries_reports_every_whole_one_and_warns(run_quorvel, tmp_path):
    entries = [logged(second) for second in range(5)]
    # The second cut inside a string (a full disk), the next appended right
    # after it; the last cut as a crash leaves it.
    text = (entries[0] + entries[1][:entries[1].index("/session") + 3] + entries[2] +
            entries[3] + entries[4][:len(entries[4]) // 2])
    (tmp_path / "log.json").write_text(text)
    result = run_quorvel("report", "-input", "log.json", "-output", "-")
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["entries"] == 3 and report["api_requests"] == 3
    assert (report["first"], report["last"]) == ("2030-01-01T10:00:00Z", "2030-01-01T10:00:03Z")
    cut_at = (len(entries[0]), len(text) - len(entries[4]) // 2)
    assert result.stderr == (
        f"warning: log.json: event log: the entry at byte {cut_at[0]} (after entry 1) is cut "
        "short; it is left out\n"
        f"warning: log.json: event log: the entry at byte {cut_at[1]} (after entry 3) is cut "
        "short; it is left out\n")

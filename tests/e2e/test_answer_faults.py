"""Scripted latency and network faults seen from the client's side: each fault
as python's HTTP client meets it (a reset, a close without answer, no answer
at all, a body cut short, an answer dribbled out), over HTTP and HTTPS; fixed,
random (replayed by -seed) and background delays; many delayed answers at
once without holding other requests up; how the event log, the live view,
/metrics and `quorvel report` show them; and the entries refused at load."""
import http.client
import json
import selectors
import socket
import ssl
import threading
import time

import pytest
import requests

import openapi_check
from test_https import certs, tls_options  # noqa: F401 (certs is a fixture)

HEADERS = {"X-Server-Protocol-Version": "3", "User-Agent": "pytest",
           "X-QLX-Auth-Session": "token", "Content-Type": "application/json;charset=UTF8"}
# Slack for a shared, busy machine: a delay may come this much late.
LATE = 0.8


def start(start_server, tmp_path, configuration, options=(), name="faults.json"):
    path = tmp_path / name
    path.write_text(json.dumps(configuration))
    return start_server(str(path), options=["-noauth", *options])


def normal(count=1, **fields):
    return {"response": "expected_response", "count": count, **fields}


def log_entries(server, entry_type=None):
    answer = requests.get(server.url("/internal/log"), timeout=10)
    assert answer.status_code == 200
    entries = answer.json()["entries"] or []
    entries.sort(key=lambda e: e["date"])
    return [e for e in entries if entry_type is None or e["type"] == entry_type]


def exchanges_of(server, entry_type):
    """The logged exchanges of one type, in the order they were logged (the
    log's dates have whole seconds, so the store's order is not enough)."""
    out = []
    for line in server.stdout().split("\n}\n"):
        start_at = line.find("{")
        if start_at < 0:
            continue
        try:
            entry = json.loads(line[start_at:] + "\n}")
        except ValueError:
            continue
        if entry.get("type") == entry_type:
            out.append(entry["info"])
    return out


# ---------------------------------------------------------------- each fault

def connection_to(server, tls_context=None, timeout=10):
    if tls_context is None:
        return http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)
    return http.client.HTTPSConnection("localhost", server.port, timeout=timeout,
                                       context=tls_context)


def expect_reset(connection):
    connection.request("GET", "/account", headers=HEADERS)
    with pytest.raises(ConnectionResetError):
        connection.getresponse().read()


def expect_close(connection):
    connection.request("GET", "/account", headers=HEADERS)
    with pytest.raises(http.client.RemoteDisconnected):
        connection.getresponse()


def expect_no_answer(connection):
    connection.sock = None
    connection.timeout = 1
    connection.request("GET", "/account", headers=HEADERS)
    began = time.monotonic()
    with pytest.raises(TimeoutError):
        connection.getresponse()
    assert time.monotonic() - began >= 0.9


def expect_truncate(connection):
    connection.request("GET", "/account", headers=HEADERS)
    answer = connection.getresponse()
    assert answer.status == 200
    length = int(answer.getheader("Content-Length"))
    with pytest.raises(http.client.IncompleteRead) as cut:
        answer.read()
    assert len(cut.value.partial) == length // 2


def expect_dribble(connection):
    began = time.monotonic()
    connection.request("GET", "/account", headers=HEADERS)
    answer = connection.getresponse()
    first_line = time.monotonic() - began
    body = answer.read()
    took = time.monotonic() - began
    assert answer.status == 200
    openapi_check.check_answer("GET", "/account", answer.status, answer.headers, body)
    assert json.loads(body)["org_name"] == "Example Inc"
    assert len(body) == int(answer.getheader("Content-Length"))
    # The status line comes at once, the rest over the 1.2 s asked for.
    assert first_line < 1.0
    assert 1.1 <= took < 1.2 + LATE


FAULT_CASES = [
    # (fault, entry fields beside it, how the client meets it)
    ("reset", {}, expect_reset),
    ("close", {}, expect_close),
    ("no_answer", {}, expect_no_answer),
    ("truncate", {}, expect_truncate),
    ("dribble", {"dribble_ms": 1200}, expect_dribble),
]


def fault_script():
    return {"get_account_responses": [normal(fault=fault, **fields)
                                      for fault, fields, _ in FAULT_CASES]}


def meet_every_fault(server, tls_context=None):
    for fault, _, expect in FAULT_CASES:
        connection = connection_to(server, tls_context)
        try:
            expect(connection)
        finally:
            connection.close()
    # The script is used up: the route answers normally on a new connection.
    connection = connection_to(server, tls_context)
    connection.request("GET", "/account", headers=HEADERS)
    assert connection.getresponse().status == 200
    connection.close()


def test_each_fault_reaches_the_client_as_it_would_from_a_network(start_server, tmp_path):
    server = start(start_server, tmp_path, fault_script())
    meet_every_fault(server)
    logged = [info["response"] for info in exchanges_of(server, "Account")]
    # A fault that sends nothing is logged with the fault instead of a status.
    assert [r.get("fault") for r in logged] == [f for f, _, _ in FAULT_CASES] + [None]
    for response in logged[:3]:
        assert "status" not in response and "body" not in response
        assert not response.get("headers")
    assert [r.get("status") for r in logged[3:]] == [200, 200, 200]


def test_each_fault_over_https(start_server, tmp_path, certs):  # noqa: F811
    server = start(start_server, tmp_path, fault_script(), options=tls_options(certs))
    meet_every_fault(server, ssl.create_default_context(cafile=str(certs / "ca.pem")))


def test_a_dribbled_answer_keeps_the_connection_alive(start_server, tmp_path):
    server = start(start_server, tmp_path, {"get_account_responses": [
        normal(fault="dribble", dribble_ms=300)]})
    with requests.Session() as session:
        answers = [session.get(server.url("/account"), headers=HEADERS, timeout=10)
                   for _ in range(2)]
    assert [a.status_code for a in answers] == [200, 200]
    assert answers[0].json() == answers[1].json()


# ---------------------------------------------------------------- delays

def timed_get(server, path, headers=HEADERS):
    began = time.monotonic()
    answer = requests.get(server.url(path), headers=headers, timeout=30)
    return answer, time.monotonic() - began


def test_fixed_delays_of_scripted_and_normal_answers(start_server, tmp_path):
    server = start(start_server, tmp_path, {"get_account_responses": [
        {"response": "forbidden", "count": 1, "delay_ms": 700}, normal(delay_ms=400),
        normal()]})
    cases = [(403, 0.7), (200, 0.4), (200, 0.0)]
    for status, delay in cases:
        answer, took = timed_get(server, "/account")
        assert answer.status_code == status
        assert delay <= took < delay + LATE, (status, delay, took)
    delays = [info["response"].get("delay_ms") for info in exchanges_of(server, "Account")]
    assert delays == [700, 400, None]


def seeded_delays(start_server, tmp_path, seed):
    server = start(start_server, tmp_path, {"get_account_responses": [
        {"response": "forbidden", "count": 6, "delay_ms": [0, 300]}]},
        options=["-seed", str(seed)])
    took = [timed_get(server, "/account")[1] for _ in range(6)]
    delays = [info["response"]["delay_ms"] for info in exchanges_of(server, "Account")]
    server.stop()
    return delays, took


def test_a_seeded_random_delay_replays(start_server, tmp_path):
    first, took = seeded_delays(start_server, tmp_path, 31)
    again, _ = seeded_delays(start_server, tmp_path, 31)
    other, _ = seeded_delays(start_server, tmp_path, 32)
    assert first == again
    assert first != other
    assert all(0 <= d <= 300 for d in first + other)
    for delay, seconds in zip(first, took):
        assert delay / 1000 <= seconds < delay / 1000 + LATE


def test_route_latency_lies_under_the_scripted_entries(start_server, tmp_path):
    server = start(start_server, tmp_path, {
        "latency": {"/account": {"delay_ms": 500}},
        "get_account_responses": [{"response": "forbidden", "count": 1, "delay_ms": 0}]})
    cases = [("/account", 403, 0.0), ("/account", 200, 0.5), ("/devices/sync", 400, 0.0)]
    for path, status, delay in cases:
        answer, took = (timed_get(server, path) if path == "/account" else (
            lambda began: (requests.post(server.url(path), timeout=30),
                           time.monotonic() - began))(time.monotonic()))
        assert answer.status_code == status, path
        assert delay <= took < delay + LATE, (path, took)


def raw_request(path):
    return f"GET {path} HTTP/1.1\r\nHost: quorvel\r\nConnection: close\r\n\r\n".encode()


def test_many_delayed_answers_wait_together_without_holding_others(start_server, tmp_path):
    count = 200
    server = start(start_server, tmp_path, {"get_account_responses": [
        {"response": "forbidden", "count": count, "delay_ms": 1000}]})
    sockets = [socket.create_connection(("127.0.0.1", server.port), timeout=10)
               for _ in range(count)]
    selector = selectors.DefaultSelector()
    received = {}
    began = time.monotonic()
    for s in sockets:
        s.sendall(raw_request("/account"))
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ)
        received[s] = b""
    # Meanwhile another route answers at once.
    other, took = timed_get(server, "/session", headers={})
    assert other.status_code == 400 and took < 0.5
    open_sockets = set(sockets)
    while open_sockets and time.monotonic() - began < 10:
        for key, _ in selector.select(timeout=1):
            data = key.fileobj.recv(65536)
            if data:
                received[key.fileobj] += data
            else:
                selector.unregister(key.fileobj)
                open_sockets.discard(key.fileobj)
    finished = time.monotonic() - began
    for s in sockets:
        s.close()
    assert not open_sockets
    assert all(r.startswith(b"HTTP/1.1 403 ") for r in received.values())
    assert 1.0 <= finished < 1.9, finished
    for answer in received.values():
        openapi_check.check_raw(raw_request("/account"), answer)


# ---------------------------------------------------------------- what shows them

def fetch(server, body):
    return requests.post(server.url("/server/devices"), headers=HEADERS, data=json.dumps(body),
                         timeout=10)


def test_log_view_metrics_and_report_show_faults_and_slow_answers(start_server, tmp_path,
                                                                 run_quorvel):
    server = start(start_server, tmp_path, {
        "post_server_devices_responses": [normal(), normal(fault="reset")],
        "get_account_responses": [normal(delay_ms=1100)]})
    devices = [{"serial_number": f"QV9F0000000000000{i}", "model": "Vexa Slate 4"}
               for i in range(3)]
    assert requests.post(server.url("/devices/add"), data=json.dumps({"devices": devices}),
                         timeout=10).status_code == 200
    first = fetch(server, {"limit": 1})
    assert first.status_code == 200
    cursor = first.json()["cursor"]
    with pytest.raises(requests.ConnectionError):
        fetch(server, {"limit": 1, "cursor": cursor})
    assert fetch(server, {"limit": 1, "cursor": cursor}).status_code == 200
    assert requests.get(server.url("/account"), headers=HEADERS, timeout=10).status_code == 200

    fetches = [e["info"]["response"] for e in log_entries(server, "Fetch")]
    assert sorted(r.get("fault", "") for r in fetches) == ["", "", "reset"]
    [account] = [e["info"]["response"] for e in log_entries(server, "Account")]
    assert account["status"] == 200 and account["delay_ms"] == 1100

    view = requests.get(server.url("/view/entries"), timeout=10).json()["entries"]
    marks = sorted((e["type"], e["mark"]) for e in view if e["type"] in ("Fetch", "Account"))
    assert marks == [("Account", "delayed"), ("Fetch", ""), ("Fetch", ""), ("Fetch", "fault")]

    metrics = requests.get(server.url("/metrics"), timeout=10).text
    assert 'quorvel_answer_faults_total{route="/server/devices",fault="reset"} 1\n' in metrics
    # The reset request was never answered: it counts as a fault, not a request.
    assert ('quorvel_api_requests_total{route="/server/devices",method="POST",status="200"} 2\n'
            in metrics)

    made = run_quorvel("-port", str(server.port), "-output", "-", "report")
    assert made.returncode == 0, made.stderr
    disturbed = json.loads(made.stdout)["disturbed_answers"]
    reactions = {(d["request"]["path"], d.get("fault", ""), d["delay_ms"], d["reaction"])
                 for d in disturbed}
    assert reactions == {("/server/devices", "reset", 0, "repeated_cursor"),
                         ("/account", "", 1100, "gave_up")}
    text = run_quorvel("-port", str(server.port), "report")
    assert "\nSlow and broken answers\n" in text.stdout
    assert "sent the same cursor again" in text.stdout
    assert "gave up: no later request to /account" in text.stdout


# ---------------------------------------------------------------- refusals

REFUSED = [
    ({"get_account_responses": [normal(), normal(fault="hang_up")]},
     'get_account_responses[1]: unknown fault "hang_up"'),
    ({"post_devices_sync_responses": [normal(delay_ms=[900, 100])]},
     "post_devices_sync_responses[0]: delay_ms [min, max] is reversed"),
    ({"get_session_responses": [normal(delay_ms=-5)]},
     "get_session_responses[0]: delay_ms must not be negative"),
    ({"get_session_responses": [normal(delay_ms=600001)]},
     "get_session_responses[0]: delay_ms must be at most 600000"),
    ({"post_devices_responses": [normal(dribble_ms=100)]},
     'post_devices_responses[0]: dribble_ms goes with "fault": "dribble" only'),
    ({"latency": {"/nowhere": {"delay_ms": 10}}}, 'latency["/nowhere"]: not an API route'),
]


@pytest.mark.parametrize("configuration,message", REFUSED)
def test_bad_entries_are_refused_at_start_and_by_configure(start_server, tmp_path,
                                                           configuration, message):
    with pytest.raises(RuntimeError, match="ended with 2") as refused:
        start(start_server, tmp_path, configuration, name="bad.json")
    assert message in str(refused.value)

    # Outside debug mode /configure answers the refusal (debug mode abandons it).
    server = start(start_server, tmp_path, {"get_account_responses": [
        {"response": "forbidden", "count": 1}]}, options=["-debug=false"])
    answer = requests.post(server.url("/configure"), data=json.dumps(configuration), timeout=10)
    assert answer.status_code == 400 and message in answer.text
    # The running script is untouched.
    assert requests.get(server.url("/account"), timeout=10).status_code == 403

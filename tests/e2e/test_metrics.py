"""GET /metrics as a Prometheus server scrapes it: the text exposition format
read by python3-prometheus-client's parser, the request counts of what a client
sent, the answer-time histograms, scripted answers and Retry-After periods,
scheduled insertions, and the store's counts."""
import collections
import json
import math
import time

import requests
from prometheus_client.parser import text_string_to_metric_families

from test_session import open_session, signed, start_with_token

HEADERS = {"X-Server-Protocol-Version": "3", "User-Agent": "pytest",
           "X-QLX-Auth-Session": "token", "Content-Type": "application/json;charset=UTF8"}
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
# Family name as the parser gives it (a counter's without "_total") -> type.
FAMILIES = {
    "quorvel_api_requests": "counter",
    "quorvel_api_answer_seconds": "histogram",
    "quorvel_scripted_answers": "counter",
    "quorvel_scheduled_events": "counter",
    "quorvel_clock_jumps": "counter",
    "quorvel_clock_offset_seconds": "gauge",
    "quorvel_devices_stored": "gauge",
    "quorvel_sessions_open": "gauge",
    "quorvel_nonces_stored": "gauge",
    "quorvel_log_entries": "gauge",
}
DEADLINE = 10


def scrape(server):
    """The families of GET /metrics by name, after checking the answer's type."""
    answer = requests.get(server.url("/metrics"), timeout=10)
    assert answer.status_code == 200, answer.text
    assert answer.headers["Content-Type"] == CONTENT_TYPE
    families = {f.name: f for f in text_string_to_metric_families(answer.text)}
    assert {name: f.type for name, f in families.items()} == FAMILIES
    return families


def samples(families, family, sample_name=None):
    """(labels as a sorted tuple of pairs) -> value of one family's samples."""
    found = {}
    for sample in families[family].samples:
        if sample_name is None or sample.name == sample_name:
            found[tuple(sorted(sample.labels.items()))] = sample.value
    return found


def gauge(families, name):
    [sample] = families[name].samples
    return sample.value


def log_entries(server):
    answer = requests.get(server.url("/internal/log"), timeout=10)
    assert answer.status_code == 200
    return json.loads(answer.text)["entries"] or []


def stored_device_count(server):
    answer = requests.get(server.url("/dumpdevices"), timeout=10)
    assert answer.status_code == 200
    return len(json.loads(answer.text) or [])


def test_metrics_count_what_clients_sent(start_server, tmp_path):
    configuration = {
        "get_account_responses": [{"response": "forbidden", "count": 1}],
        "get_session_responses": [
            {"response": "too_many_requests", "count": 1, "retry_after": "30"}],
        "device_insertions": {"initial_delay_in_seconds": 1, "max_event_count": 1},
    }
    path = tmp_path / "metrics.json"
    path.write_text(json.dumps(configuration))
    server = start_server(str(path), options=["-noauth"])
    devices = [{"serial_number": f"MET{i}", "device_family": "Corla"} for i in range(3)]
    assert requests.post(server.url("/devices/add"), data=json.dumps({"devices": devices}),
                         timeout=10).status_code == 200

    # (method, path, headers, body): each sent twice, its answers counted by
    # route, method and status as the client saw them.
    exchanges = [
        ("GET", "/account", HEADERS, None),  # the first is scripted: 403
        ("POST", "/server/devices", HEADERS, {"limit": 2}),
        ("POST", "/devices", HEADERS, {"devices": ["MET0", "NONE"]}),
        ("GET", "/session", HEADERS, None),  # the scripted 429, then its period
        ("FOO", "/account", HEADERS, None),  # a method the route does not serve: 405
        ("GET", "/account", {"User-Agent": "pytest"}, None),  # headers missing: 400
    ]
    sent = collections.Counter()
    statuses = collections.defaultdict(list)
    for method, route, headers, body in exchanges * 2:
        data = None if body is None else json.dumps(body)
        answer = requests.request(method, server.url(route), headers=headers, data=data,
                                  timeout=10)
        sent[(route, method, str(answer.status_code))] += 1
        statuses[(method, route)].append(answer.status_code)
    assert statuses[("GET", "/session")] == [429, 429]
    assert statuses[("FOO", "/account")] == [405, 405]
    assert sorted(statuses[("GET", "/account")]) == [200, 400, 400, 403]

    # The scheduled insertion's one event.
    deadline = time.monotonic() + DEADLINE
    while not any(e["type"] == "Insert generated devices" for e in log_entries(server)):
        assert time.monotonic() < deadline, "no scheduled insertion"
        time.sleep(0.1)

    families = scrape(server)
    requests_total = {}
    for labels, value in samples(families, "quorvel_api_requests").items():
        labels = dict(labels)
        requests_total[(labels["route"], labels["method"], labels["status"])] = value
    assert requests_total == sent

    # One histogram per route: buckets cumulative in the order of their
    # bounds, +Inf equal to _count, _count equal to the route's requests.
    per_route = collections.Counter()
    for (route, _, _), n in sent.items():
        per_route[route] += n
    buckets = collections.defaultdict(list)
    for labels, value in samples(families, "quorvel_api_answer_seconds",
                                 "quorvel_api_answer_seconds_bucket").items():
        labels = dict(labels)
        buckets[labels["route"]].append((float(labels["le"]), value))
    counts = samples(families, "quorvel_api_answer_seconds", "quorvel_api_answer_seconds_count")
    sums = samples(families, "quorvel_api_answer_seconds", "quorvel_api_answer_seconds_sum")
    assert set(buckets) == set(per_route)
    for route, bounds in buckets.items():
        bounds.sort()
        assert len(bounds) >= 10 and bounds[-1][0] == math.inf, route
        values = [value for _, value in bounds]
        assert values == sorted(values), (route, values)
        assert bounds[-1][1] == counts[(("route", route),)] == per_route[route], route
        assert 0 < sums[(("route", route),)] < 10 * per_route[route], route

    # The account's scripted 403; the session's scripted 429 and the one of
    # the period it opened both count as retry_after.
    scripted = {(dict(l)["route"], dict(l)["kind"]): v
                for l, v in samples(families, "quorvel_scripted_answers").items()}
    assert scripted == {("/account", "scripted"): 1, ("/session", "retry_after"): 2}

    scheduled = {dict(l)["action"]: v
                 for l, v in samples(families, "quorvel_scheduled_events").items()}
    assert scheduled == {"insertion": 1, "deletion": 0}

    assert gauge(families, "quorvel_devices_stored") == stored_device_count(server) == 4
    assert gauge(families, "quorvel_sessions_open") == 0
    # /metrics and /internal/log are control routes: neither adds an entry.
    assert gauge(families, "quorvel_log_entries") == len(log_entries(server))


def test_metrics_of_an_oauth_session(start_server, tmp_path):
    server = start_with_token(start_server, tmp_path)
    families = scrape(server)
    assert samples(families, "quorvel_api_requests") == {}
    assert samples(families, "quorvel_scheduled_events") == {
        (("action", "deletion"),): 0, (("action", "insertion"),): 0}
    assert gauge(families, "quorvel_sessions_open") == 0

    answer = open_session(server, signed(server))
    assert answer.status_code == 200, answer.text
    families = scrape(server)
    assert samples(families, "quorvel_api_requests") == {
        (("method", "GET"), ("route", "/session"), ("status", "200")): 1}
    assert gauge(families, "quorvel_sessions_open") == 1
    assert gauge(families, "quorvel_nonces_stored") == 1
    assert gauge(families, "quorvel_devices_stored") == stored_device_count(server)

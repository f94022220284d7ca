"""Scripted responses as a tester configures them: canned answers that replace
the normal ones a number of times, per-device answers merged with the real
handlers' answers, and 429 answers with their Retry-After periods."""
import concurrent.futures
import datetime
import json
import re
import time

import pytest
import requests

from test_device_listing import add_devices

HEADERS = {"X-Server-Protocol-Version": "2", "User-Agent": "pytest",
           "X-QLX-Auth-Session": "token", "Content-Type": "application/json;charset=UTF8"}
UUID = re.compile(r"^[0-9A-F]{16}$")
PROFILE = {"profile_name": "Cart 7", "url": "https://mdm.quorvel.test/enroll",
           "org_magic": "magic-7", "is_supervised": True}
# Serial numbers of devices put into the store; C is never put in.
A, B, C = "QV7A00000000000001", "QV7B00000000000002", "QV7C00000000000003"


def send(server, method, path, body=None, headers=HEADERS):
    data = None if body is None else json.dumps(body)
    return requests.request(method, server.url(path), headers=headers, data=data, timeout=30)


def start(start_server, tmp_path, configuration, devices=(A, B)):
    path = tmp_path / "script.json"
    path.write_text(json.dumps(configuration))
    server = start_server(str(path), options=["-noauth"])
    if devices:
        add_devices(server, devices)
    return server


def entry(name, count=None, devices=(), retry_after=None):
    made = {"response": name}
    if count is not None:
        made["count"] = count
    if devices:
        made["device_list"] = [{"serial_number": s} for s in devices]
    if retry_after is not None:
        made["retry_after"] = retry_after
    return made


def status_of(server, serial):
    """The device-details status of one device: SUCCESS while it is stored."""
    answer = send(server, "POST", "/devices", {"devices": [serial]})
    assert answer.status_code == 200, answer.text
    return answer.json()["devices"][serial]["response_status"]


def test_a_session_sequence_answers_in_order_then_normally(start_server, tmp_path):
    server = start(start_server, tmp_path, {"get_session_responses": [
        entry("forbidden_access_denied", 2), entry("expected_response", 1),
        entry("bad_request", 1)]}, devices=())
    # Scripted answers come before every check: no header is needed.
    answers = [requests.get(server.url("/session"), timeout=30) for _ in range(6)]
    normal = (answers[2].status_code, answers[2].text)
    assert normal not in {(403, '"ACCESS_DENIED"'), (400, '""')}
    assert [(a.status_code, a.text) for a in answers] == [
        (403, '"ACCESS_DENIED"'), (403, '"ACCESS_DENIED"'), normal, (400, '""'), normal, normal]
    assert answers[0].headers["Content-Type"] == "application/json;charset=UTF8"
    assert "Retry-After" not in answers[0].headers


NORMAL = None  # the route's own answer

# The route's own answer to the requests below, under -noauth: its status.
NORMAL_STATUS = {"/account": 200, "/session": 400, "/devices/disown": 200,
                 "/profile?profile_uuid=X": 404}

ENTRY_CASES = [
    # (what, configuration key, sequence, method, path, answers in order)
    ("a name in capitals with spaces is used under its trimmed lower-case name",
     "get_account_responses", [entry("  FORBIDDEN ", 1)], "GET", "/account",
     [(403, "FORBIDDEN"), NORMAL]),
    ("an entry without a count is never used", "get_account_responses",
     [entry("forbidden"), entry("unauthorized", 1)], "GET", "/account",
     [(401, "UNAUTHORIZED"), NORMAL]),
    ("a used-up entry is skipped", "get_account_responses",
     [entry("forbidden", 0), entry("invalid_method", 1)], "GET", "/account",
     [(405, ""), NORMAL]),
    ("a name the route's table does not hold is skipped", "get_session_responses",
     [entry("success", 1), entry("forbidden_t_c_not_signed", 1)], "GET", "/session",
     [(403, "T_C_NOT_SIGNED"), NORMAL]),
    ("a 200 entry without devices is skipped", "post_devices_disown_responses",
     [entry("not_accessible", 1), entry("bad_request_device_id_required", 1)],
     "POST", "/devices/disown", [(400, "DEVICE_ID_REQUIRED"), NORMAL]),
    ("a 200 entry with a device without a serial number is skipped",
     "post_devices_disown_responses",
     [{"response": "failed", "count": 1, "device_list": [{"model": "Vexa Slate 4"}]},
      entry("bad_request_malformed_request_body", 1)],
     "POST", "/devices/disown", [(400, "MALFORMED_REQUEST_BODY"), NORMAL]),
    ("expected_response lets one request through", "get_account_responses",
     [entry("Expected_Response", 1), entry("forbidden", 1)], "GET", "/account",
     [NORMAL, (403, "FORBIDDEN"), NORMAL]),
    ("each method of /profile has its own sequence", "get_profile_responses",
     [entry("bad_request_profile_not_found", 1)], "GET", "/profile?profile_uuid=X",
     [(400, "PROFILE_NOT_FOUND"), NORMAL]),
]


@pytest.mark.parametrize("what,key,sequence,method,path,expected", ENTRY_CASES,
                         ids=[c[0] for c in ENTRY_CASES])
def test_which_entries_are_used(start_server, tmp_path, what, key, sequence, method, path,
                                expected):
    server = start(start_server, tmp_path, {key: sequence}, devices=())
    body = {"devices": ["NONE"]} if method == "POST" else None
    for want in expected:
        answer = send(server, method, path, body)
        if want is NORMAL:
            assert answer.status_code == NORMAL_STATUS[path], answer.text
        else:
            assert (answer.status_code, answer.json()) == want


def profile_uuid(server):
    answer = send(server, "POST", "/profile", PROFILE)
    assert answer.status_code == 200, answer.text
    return answer.json()["profile_uuid"]


MERGE_CASES = [
    # (configuration key, entry for A, method, path, extra body, A's answer, B's answer)
    ("post_devices_disown_responses", "not_accessible", "POST", "/devices/disown", {},
     "NOT_ACCESSIBLE", "SUCCESS"),
    ("post_devices_responses", "not_found", "POST", "/devices", {},
     {"response_status": "NOT_FOUND"}, "stored record"),
    ("post_profile_responses", "failed", "POST", "/profile", PROFILE, "FAILED", "SUCCESS"),
    ("put_profile_devices_responses", "failed", "PUT", "/profile/devices", "profile",
     "FAILED", "SUCCESS"),
    ("delete_profile_devices_responses", "not_accessible", "DELETE", "/profile/devices", {},
     "NOT_ACCESSIBLE", "SUCCESS"),
]


@pytest.mark.parametrize("key,name,method,path,extra,for_a,for_b", MERGE_CASES,
                         ids=[c[3] + " " + c[2] for c in MERGE_CASES])
def test_per_device_answers_merge_with_the_handlers_answer(start_server, tmp_path, key, name,
                                                           method, path, extra, for_a, for_b):
    server = start(start_server, tmp_path, {key: [entry(name, 1, devices=[A])]})
    if extra == "profile":
        extra = {"profile_uuid": profile_uuid(server)}
    answer = send(server, method, path, {**extra, "devices": [A, B]})
    assert answer.status_code == 200, answer.text
    devices = answer.json()["devices"]
    assert sorted(devices) == [A, B]
    assert devices[A] == for_a
    if for_b == "stored record":
        assert devices[B]["serial_number"] == B
        assert devices[B]["response_status"] == "SUCCESS"
    else:
        assert devices[B] == for_b
    if method == "PUT" or path == "/profile":
        # The profile UUID is the handler's: the script only adds device statuses.
        assert UUID.match(answer.json()["profile_uuid"])
        if extra.get("profile_uuid"):
            assert answer.json()["profile_uuid"] == extra["profile_uuid"]
    # The handler did not see A: it was not disowned.
    assert status_of(server, A) == "SUCCESS"
    # The entry is used up: the next request is the handler's alone.
    again = send(server, method, path, {**extra, "devices": [A]})
    assert again.status_code == 200
    assert again.json()["devices"][A] != for_a


def test_a_200_entry_for_other_devices_blocks_the_entries_after_it(start_server, tmp_path):
    server = start(start_server, tmp_path, {"post_devices_disown_responses": [
        entry("not_accessible", 1, devices=[C]), entry("bad_request_device_id_required", 1)]})
    for serial in (A, B):
        answer = send(server, "POST", "/devices/disown", {"devices": [serial]})
        assert (answer.status_code, answer.json()) == (200, {"devices": {serial: "SUCCESS"}})
    answer = send(server, "POST", "/devices/disown", {"devices": [C]})
    assert (answer.status_code, answer.json()) == (200, {"devices": {C: "NOT_ACCESSIBLE"}})
    answer = send(server, "POST", "/devices/disown", {"devices": [C]})
    assert (answer.status_code, answer.json()) == (400, "DEVICE_ID_REQUIRED")


def test_an_entry_covering_every_device_is_the_whole_answer(start_server, tmp_path):
    server = start(start_server, tmp_path, {"post_devices_disown_responses": [
        entry("success", 1, devices=[B, A])]})
    answer = send(server, "POST", "/devices/disown", {"devices": [A, B]})
    assert answer.status_code == 200
    assert answer.json() == {"devices": {A: "SUCCESS", B: "SUCCESS"}}
    assert answer.headers["Content-Type"] == "application/json;charset=UTF8"
    assert int(answer.headers["Content-Length"]) == len(answer.content)
    # The handler did not run: both devices are still there.
    assert status_of(server, A) == "SUCCESS"
    assert status_of(server, B) == "SUCCESS"
    logged = json.loads(requests.get(server.url("/internal/log"), timeout=30).text)["entries"]
    disowns = [e for e in logged if e["type"] == "Disown"]
    assert len(disowns) == 1
    assert "NOT_ACCESSIBLE" not in json.dumps(disowns[0])


def test_profile_uuids_of_scripted_answers_are_fixed_for_the_process(start_server, tmp_path):
    server = start(start_server, tmp_path, {
        "put_profile_devices_responses": [entry("success", 3, devices=[A])],
        "post_profile_responses": [entry("success", 1, devices=[A])]})
    mine = profile_uuid(server)
    assigned = []
    for _ in range(3):
        answer = send(server, "PUT", "/profile/devices", {"profile_uuid": mine, "devices": [A]})
        assert answer.status_code == 200
        assert answer.json()["devices"] == {A: "SUCCESS"}
        assigned.append(answer.json()["profile_uuid"])
    assert len(set(assigned)) == 1 and UUID.match(assigned[0])
    assert assigned[0] != mine
    defined = send(server, "POST", "/profile", {**PROFILE, "devices": [A]}).json()
    assert defined["devices"] == {A: "SUCCESS"}
    assert UUID.match(defined["profile_uuid"]) and defined["profile_uuid"] != assigned[0]


def local_time_string(offset_seconds):
    moment = datetime.datetime.now().astimezone() + datetime.timedelta(seconds=offset_seconds)
    return moment.replace(microsecond=0).isoformat()


def retry_after_seconds_left(value):
    """The seconds a Retry-After value asks for, in either of its forms."""
    if re.fullmatch(r"\d+", value):
        return int(value)
    end = datetime.datetime.fromisoformat(value.replace("Z", "+00:00"))
    return (end - datetime.datetime.now().astimezone()).total_seconds()


@pytest.mark.parametrize("retry_after", ["30", "time string"])
def test_a_429_opens_a_retry_after_period(start_server, tmp_path, retry_after):
    if retry_after == "time string":
        retry_after = local_time_string(30)
    server = start(start_server, tmp_path, {"get_session_responses": [
        entry("too_many_requests", 1, retry_after=retry_after)]}, devices=())
    first = requests.get(server.url("/session"), timeout=30)
    assert (first.status_code, first.json()) == (429, "TOO_MANY_REQUESTS")
    assert first.headers["Retry-After"] == retry_after
    forms = set()
    for _ in range(12):
        answer = requests.get(server.url("/session"), timeout=30)
        assert (answer.status_code, answer.json()) == (429, "TOO_MANY_REQUESTS")
        value = answer.headers["Retry-After"]
        forms.add(bool(re.fullmatch(r"\d+", value)))
        assert 20 <= retry_after_seconds_left(value) <= 31, value
    assert forms == {True, False}  # a coin decides the form; 12 flips show both
    # Methods the route does not serve still get their 405.
    assert requests.post(server.url("/session"), timeout=30).status_code == 405


def test_a_period_ends_at_its_end_time(start_server, tmp_path):
    server = start(start_server, tmp_path, {"get_account_responses": [
        entry("forbidden", 1), entry("expected_response", 100)],
        "get_session_responses": [entry("too_many_requests", 1, retry_after="2")]},
                   devices=())
    began = time.monotonic()
    assert requests.get(server.url("/session"), timeout=30).status_code == 429
    # The period is the route path's: other routes answer as scripted.
    assert send(server, "GET", "/account").status_code == 403
    while requests.get(server.url("/session"), timeout=30).status_code == 429:
        assert time.monotonic() - began < 6, "the period did not end"
        time.sleep(0.1)
    assert time.monotonic() - began >= 1.5


@pytest.mark.parametrize("retry_after", ["0", "-5", "later", "past time"])
def test_a_retry_after_asking_for_no_future_end_opens_no_period(start_server, tmp_path,
                                                                retry_after):
    if retry_after == "past time":
        retry_after = local_time_string(-60)
    server = start(start_server, tmp_path, {"get_session_responses": [
        entry("too_many_requests", 1, retry_after=retry_after)]}, devices=())
    first = requests.get(server.url("/session"), timeout=30)
    assert first.status_code == 429
    assert first.headers["Retry-After"] == retry_after
    assert requests.get(server.url("/session"), timeout=30).status_code != 429


def test_a_429_without_retry_after_asks_for_0_to_49_seconds(start_server, tmp_path):
    server = start(start_server, tmp_path, {"get_session_responses": [
        entry("too_many_requests", 1)]}, devices=())
    answer = requests.get(server.url("/session"), timeout=30)
    assert answer.status_code == 429
    assert re.fullmatch(r"\d+", answer.headers["Retry-After"])
    assert 0 <= int(answer.headers["Retry-After"]) <= 49


def test_parallel_requests_use_a_count_exactly_that_often(start_server, tmp_path):
    server = start(start_server, tmp_path, {"get_account_responses": [entry("forbidden", 5)]},
                   devices=())

    def one(_):
        return send(server, "GET", "/account").status_code

    with concurrent.futures.ThreadPoolExecutor(20) as pool:
        statuses = list(pool.map(one, range(20)))
    assert sorted(statuses) == [200] * 15 + [403] * 5
    assert [send(server, "GET", "/account").status_code for _ in range(3)] == [200] * 3

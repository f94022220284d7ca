"""Fetch and sync as an MDM server pages through them: cursors, page sizes,
ties inside one second split across pages, exhausted and expired cursors, the
fields each answer leaves out, and the change history that sync reports after
disown and profile changes. The last test is a whole enrollment conversation
with a real OAuth session."""
import base64
import datetime
import json
import time

import pytest
import requests

from test_session import SESSION_HEADERS, open_session, signed, start_with_token

HEADERS = {"X-Server-Protocol-Version": "2", "User-Agent": "pytest",
           "X-QLX-Auth-Session": "token", "Content-Type": "application/json;charset=UTF8"}
WEEK = 7 * 24 * 60 * 60
FETCH_HIDES = {"mod_timestamp", "os", "device_family", "response_status", "op_type", "op_date"}
SYNC_HIDES = {"mod_timestamp", "os", "device_family", "response_status"}


def cursor(timestamp, offset=None):
    text = str(timestamp) if offset is None else f"{timestamp}-{offset}"
    return base64.b64encode(text.encode()).decode()


def position(text):
    stamp, offset = base64.b64decode(text).decode().split("-")
    return int(stamp), int(offset)


def post(server, path, body, headers=HEADERS):
    data = body if isinstance(body, str) else json.dumps(body)
    return requests.post(server.url(path), headers=headers, data=data, timeout=30)


def add_devices(server, serials, **fields):
    devices = [{"serial_number": s, "model": "Vexa Slate 4", "os": "Orvis",
                "device_family": "Vexa", **fields} for s in serials]
    answer = requests.post(server.url("/devices/add"), data=json.dumps({"devices": devices}),
                           timeout=30)
    assert answer.status_code == 200, answer.text


def fetch_all(server, limit):
    """Every page until more_to_follow is false: (pages, last cursor)."""
    pages, body = [], {"limit": limit}
    while True:
        answer = post(server, "/server/devices", body)
        assert answer.status_code == 200, answer.text
        page = answer.json()
        pages.append(page)
        if not page["more_to_follow"]:
            return pages, page["cursor"]
        body = {"limit": limit, "cursor": page["cursor"]}


@pytest.fixture
def server(start_server):
    return start_server(options=["-noauth"])


def test_paging_250_devices_at_100_sees_each_once_then_the_cursor_is_exhausted(server):
    serials = [f"SN{i:05d}" for i in range(250)]
    add_devices(server, serials[:120])
    add_devices(server, serials[120:])
    pages, last = fetch_all(server, 100)
    assert [len(p["devices"]) for p in pages] == [100, 100, 50]
    assert [p["more_to_follow"] for p in pages] == [True, True, False]
    seen = [d["serial_number"] for p in pages for d in p["devices"]]
    assert sorted(seen) == serials  # ties inside a second split across pages
    for page in pages:
        assert list(page) == ["cursor", "devices", "fetched_until", "more_to_follow"]
        for device in page["devices"]:
            assert not FETCH_HIDES & set(device), device
            assert device["model"] == "Vexa Slate 4"
    answer = post(server, "/server/devices", {"limit": 100, "cursor": last})
    assert (answer.status_code, answer.json()) == (400, "EXHAUSTED_CURSOR")


@pytest.mark.parametrize("limit,sizes", [
    (0, [100, 100, 50]), (-5, [100, 100, 50]), (5000, [100, 100, 50]), (1000, [250]),
    (250, [250]),  # exactly the devices left: one page, nothing follows
])
def test_page_sizes(server, limit, sizes):
    add_devices(server, [f"P{i:04d}" for i in range(250)])
    pages, _ = fetch_all(server, limit)
    assert [len(p["devices"]) for p in pages] == sizes
    assert pages[-1]["more_to_follow"] is False


def test_fetch_of_an_empty_store_and_bad_bodies(server):
    before = int(time.time())
    answer = post(server, "/server/devices", "{}")
    assert answer.status_code == 200
    page = answer.json()
    assert page["devices"] == [] and page["more_to_follow"] is False
    stamp, offset = position(page["cursor"])
    assert before <= stamp <= int(time.time()) and offset == 0
    assert post(server, "/server/devices", {"cursor": page["cursor"]}).json() == \
        "EXHAUSTED_CURSOR"
    for body, code in [("", "MALFORMED_REQUEST_BODY"), ("[1]", "MALFORMED_REQUEST_BODY"),
                       ('{"limit": "ten"}', "MALFORMED_REQUEST_BODY"),
                       ({"cursor": "not base64!"}, "INVALID_CURSOR"),
                       ({"cursor": cursor("abc", 1)}, "INVALID_CURSOR")]:
        answer = post(server, "/server/devices", body)
        assert (answer.status_code, answer.json()) == (400, code), body


def test_sync_checks_in_order_and_the_seven_day_boundary(server):
    now = int(time.time())
    cases = [
        ("", "MALFORMED_REQUEST_BODY"),
        ({}, "CURSOR_REQUIRED"),
        ({"cursor": "%%%"}, "INVALID_CURSOR"),
        ({"cursor": cursor(now - WEEK - 5), "limit": 5000}, "EXPIRED_CURSOR"),
    ]
    for body, code in cases:
        answer = post(server, "/devices/sync", body)
        assert (answer.status_code, answer.json()) == (400, code), body
    # Just inside the week is accepted; nothing has changed since.
    answer = post(server, "/devices/sync", {"cursor": cursor(now - WEEK + 5)})
    assert answer.status_code == 200
    page = answer.json()
    assert page["devices"] == [] and page["more_to_follow"] is False
    assert position(page["cursor"])[1] == 0
    # A cursor that skips records when none exists from its second on: null.
    answer = post(server, "/devices/sync", {"cursor": cursor(now + 3600, 2)})
    assert answer.json()["devices"] is None


def test_sync_reports_disown_and_profile_changes_after_a_fetch(server):
    add_devices(server, ["KEEP1", "KEEP2", "GONE1"])
    pages, fetch_cursor = fetch_all(server, 100)
    time.sleep(1.1)  # the changes below fall in a later second than the fetch
    assert post(server, "/devices/disown", {"devices": ["GONE1"]}).json() == \
        {"devices": {"GONE1": "SUCCESS"}}
    profile = post(server, "/profile", {"profile_name": "Carts", "url": "https://m.test/e",
                                        "org_magic": "m", "is_supervised": True,
                                        "devices": ["KEEP1"]}).json()
    answer = post(server, "/devices/sync", {"cursor": fetch_cursor})
    assert answer.status_code == 200, answer.text
    page = answer.json()
    changes = [(d["serial_number"], d["op_type"]) for d in page["devices"]]
    assert sorted(changes) == [("GONE1", "deleted"), ("KEEP1", "modified")]
    for change in page["devices"]:
        assert not SYNC_HIDES & set(change) and change["op_date"]
    modified = next(d for d in page["devices"] if d["op_type"] == "modified")
    assert modified["profile_uuid"] == profile["profile_uuid"]
    # The fetch no longer lists the disowned device.
    listed = [d["serial_number"] for d in fetch_all(server, 100)[0][0]["devices"]]
    assert sorted(listed) == ["KEEP1", "KEEP2"]


def test_sync_pages_through_many_changes_of_one_second(server):
    add_devices(server, [f"C{i:03d}" for i in range(30)])
    start = cursor(int(time.time()) - 60)
    seen, body = [], {"cursor": start, "limit": 7}
    while True:
        page = post(server, "/devices/sync", body).json()
        seen += [d["serial_number"] for d in page["devices"]]
        if not page["more_to_follow"]:
            break
        assert len(page["devices"]) == 7
        body = {"cursor": page["cursor"], "limit": 7}
    assert sorted(seen) == [f"C{i:03d}" for i in range(30)]


def test_an_mdm_server_enrolls_with_a_real_session(start_server, tmp_path):
    server = start_with_token(start_server, tmp_path)
    add_devices(server, [f"MDM{i:03d}" for i in range(25)])
    opened = open_session(server, signed(server))
    assert opened.status_code == 200, opened.text
    headers = {**SESSION_HEADERS, "X-QLX-Auth-Session": opened.json()["auth_session_token"]}

    pages, fetch_cursor = fetch_all_with(server, headers, 10)
    serials = sorted(d["serial_number"] for p in pages for d in p["devices"])
    assert serials == [f"MDM{i:03d}" for i in range(25)]
    # "Nothing new" hands out (now, 0); a later second keeps the additions
    # behind it.
    time.sleep(1.1)
    nothing = post(server, "/devices/sync", {"cursor": fetch_cursor}, headers).json()
    assert nothing["devices"] == [] and nothing["more_to_follow"] is False

    details = post(server, "/devices", {"devices": ["MDM000", "NOPE"]}, headers).json()
    assert details["devices"]["MDM000"]["response_status"] == "SUCCESS"
    assert details["devices"]["NOPE"]["response_status"] == "NOT_FOUND"
    assert post(server, "/devices/disown", {"devices": ["MDM001"]}, headers).json() == \
        {"devices": {"MDM001": "SUCCESS"}}
    profile = post(server, "/profile", {"profile_name": "Fleet", "url": "https://m.test/e",
                                        "org_magic": "o", "is_mdm_removable": True}, headers)
    uuid = profile.json()["profile_uuid"]
    assigned = requests.put(server.url("/profile/devices"), headers=headers, timeout=10,
                            data=json.dumps({"profile_uuid": uuid, "devices": ["MDM002"]}))
    assert assigned.json() == {"profile_uuid": uuid, "devices": {"MDM002": "SUCCESS"}}
    removed = requests.delete(server.url("/profile/devices"), headers=headers, timeout=10,
                              data=json.dumps({"devices": ["MDM003"]}))
    assert removed.json() == {"devices": {"MDM003": "SUCCESS"}}

    page = post(server, "/devices/sync", {"cursor": nothing["cursor"]}, headers).json()
    changes = {d["serial_number"]: d for d in page["devices"]}
    assert {s: d["op_type"] for s, d in changes.items()} == {
        "MDM001": "deleted", "MDM002": "modified", "MDM003": "modified"}
    assert changes["MDM002"]["profile_status"] == "assigned"
    assert changes["MDM003"]["profile_status"] == "removed"
    # Without a session nothing is listed.
    refused = post(server, "/server/devices", "{}", {**headers, "X-QLX-Auth-Session": "x"})
    assert refused.status_code == 403


def fetch_all_with(server, headers, limit):
    pages, body = [], {"limit": limit}
    while True:
        page = post(server, "/server/devices", body, headers).json()
        pages.append(page)
        if not page["more_to_follow"]:
            return pages, page["cursor"]
        body = {"limit": limit, "cursor": page["cursor"]}


def at_the_start_of_a_second():
    """Waits for the next second of the clock to begin, so that what follows
    quickly shares one second."""
    time.sleep(1.02 - time.time() % 1)


def second_of(time_string):
    return int(datetime.datetime.fromisoformat(time_string).timestamp())


def test_changes_in_the_second_of_the_fetch_reach_a_sync_from_its_cursor(start_server, tmp_path):
    # An MDM server fetches everything, and in that same second a device is
    # disowned and another gets a profile: a sync from the fetch's cursor
    # reports both, every time. Inside one second the history lists records
    # in the order they were written, so the cursor's count of that second
    # never covers a change made after it was handed out.
    server = start_with_token(start_server, tmp_path)
    opened = open_session(server, signed(server))
    assert opened.status_code == 200, opened.text
    headers = {**SESSION_HEADERS, "X-QLX-Auth-Session": opened.json()["auth_session_token"]}
    profile = post(server, "/profile", {"profile_name": "Carts", "url": "https://m.test/e",
                                        "org_magic": "m", "is_mdm_removable": True},
                   headers).json()["profile_uuid"]
    shared_second = 0
    for trial in range(12):
        serials = [f"T{trial:02d}N{i:02d}" for i in range(20)]
        at_the_start_of_a_second()
        add_devices(server, serials)
        pages, fetch_cursor = fetch_all_with(server, headers, 100)
        assert serials[-1] in [d["serial_number"] for d in pages[-1]["devices"]]
        gone, assigned = serials[3], serials[11]
        assert post(server, "/devices/disown", {"devices": [gone]}, headers).json() == \
            {"devices": {gone: "SUCCESS"}}
        answer = requests.put(server.url("/profile/devices"), headers=headers, timeout=10,
                              data=json.dumps({"profile_uuid": profile, "devices": [assigned]}))
        assert answer.json() == {"profile_uuid": profile, "devices": {assigned: "SUCCESS"}}

        page = post(server, "/devices/sync", {"cursor": fetch_cursor}, headers).json()
        changes = [(d["serial_number"], d["op_type"]) for d in page["devices"]]
        assert changes[-2:] == [(gone, "deleted"), (assigned, "modified")], (trial, changes)
        fetched_second = position(fetch_cursor)[0]
        if all(second_of(d["op_date"]) == fetched_second for d in page["devices"][-2:]):
            shared_second += 1
    # Most trials put the fetch and both changes in one second; with the
    # records of a second in random order almost every such trial would lose
    # a change.
    assert shared_second >= 6


def test_a_device_added_in_the_second_a_fetch_page_ends_in_is_on_the_next_page(server):
    # A page ends inside the second its devices were added in; a device added
    # later in that second comes after all of them, so the next page has it.
    body = {"limit": 5}
    for trial in range(6):
        at_the_start_of_a_second()
        serials = [f"F{trial}N{i:02d}" for i in range(10)]
        add_devices(server, serials)
        first = post(server, "/server/devices", body).json()
        assert [d["serial_number"] for d in first["devices"]] == serials[:5]
        add_devices(server, [f"F{trial}LATE"])
        rest = post(server, "/server/devices", {"limit": 100, "cursor": first["cursor"]}).json()
        assert [d["serial_number"] for d in rest["devices"]] == serials[5:] + [f"F{trial}LATE"]
        body = {"limit": 5, "cursor": rest["cursor"]}

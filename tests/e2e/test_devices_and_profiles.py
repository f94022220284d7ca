"""The enrollment routes as an MDM server sees them over HTTP: device details,
disown, profile definition and fetch, profile assignment and removal. No
device can be put into a fresh simulator from outside yet, so the answers
for stored devices are covered by the handler tests (api_test); here the
routes, their checks and the profile round trip."""
import json
import re

import pytest
import requests

HEADERS = {"X-Server-Protocol-Version": "2", "User-Agent": "pytest",
           "X-QLX-Auth-Session": "token",
           "Content-Type": "application/json;charset=UTF8"}
UUID = re.compile(r"^[0-9A-F]{16}$")
PROFILE = {"profile_name": "Lab carts", "url": "https://mdm.quorvel.test/enroll",
           "org_magic": "magic-7", "is_supervised": True}


def send(server, method, path, body=None, version="2", headers=None):
    sent = {**HEADERS, "X-Server-Protocol-Version": version, **(headers or {})}
    data = None if body is None else (body if isinstance(body, str) else json.dumps(body))
    return requests.request(method, server.url(path), headers=sent, data=data, timeout=10)


def entries(server):
    answer = requests.get(server.url("/internal/log"), timeout=10)
    assert answer.status_code == 200
    return json.loads(answer.text)["entries"] or []


@pytest.fixture
def server(start_server):
    return start_server(options=["-noauth"])


def define(server, version="2", **fields):
    answer = send(server, "POST", "/profile", {**PROFILE, **fields}, version=version)
    assert answer.status_code == 200, answer.text
    body = answer.json()
    assert UUID.match(body["profile_uuid"])
    return body


ROUTES = [
    # path, the methods it serves, its log entry type
    ("/devices", {"POST"}, "Device details"),
    ("/devices/sync", {"POST"}, "Sync"),
    ("/server/devices", {"POST"}, "Fetch"),
    ("/devices/disown", {"POST"}, "Disown"),
    ("/profile", {"GET", "POST"}, "Define/Fetch profile"),
    ("/profile/devices", {"PUT", "DELETE"}, "Assign/Delete profile"),
]


def test_routes_serve_their_methods_and_log_their_type(server):
    for path, methods, entry_type in ROUTES:
        for method in ("GET", "POST", "PUT", "DELETE", "PATCH"):
            before = len(entries(server))
            answer = send(server, method, path, {"devices": ["NONE"]})
            if method in methods:
                assert answer.status_code not in (404, 405), (method, path)
            else:
                assert (answer.status_code, answer.text) == (405, "null"), (method, path)
            logged = entries(server)
            assert len(logged) == before + 1
            assert logged[-1]["type"] == entry_type, (method, path)


@pytest.mark.parametrize("method,path,status", [
    # Routes declared with a body need the exact JSON content type.
    ("POST", "/devices", 400),
    ("POST", "/devices/disown", 400),
    ("POST", "/devices/sync", 400),
    # The profile routes are not: their handlers answer.
    ("PUT", "/profile/devices", 200),
    ("DELETE", "/profile/devices", 200),
])
def test_content_type_is_checked_only_on_routes_with_a_body(server, method, path, status):
    answer = send(server, method, path, {"profile_uuid": define(server)["profile_uuid"],
                                         "devices": ["NONE"]},
                  headers={"Content-Type": "application/json; charset=UTF8"})
    assert answer.status_code == status, answer.text
    if status == 400:
        assert answer.text == "null"


def test_profile_defined_without_the_json_content_type(server):
    answer = send(server, "POST", "/profile", PROFILE, headers={"Content-Type": "text/plain"})
    assert answer.status_code == 200
    assert UUID.match(answer.json()["profile_uuid"])


@pytest.mark.parametrize("path,method", [
    ("/devices", "POST"), ("/devices/disown", "POST"), ("/profile", "POST"),
    ("/profile", "GET"), ("/profile/devices", "PUT"), ("/profile/devices", "DELETE")])
def test_every_enrollment_route_needs_a_session(start_server, path, method):
    server = start_server()
    answer = send(server, method, path, {"devices": ["A1"]})
    assert (answer.status_code, answer.text) == (403, '"FORBIDDEN"')


@pytest.mark.parametrize("method,path,body,status,code", [
    ("POST", "/devices", "not json", 400, "MALFORMED_REQUEST_BODY"),
    ("POST", "/devices", {"devices": []}, 400, "DEVICE_ID_REQUIRED"),
    ("POST", "/devices", {}, 400, "DEVICE_ID_REQUIRED"),
    ("POST", "/devices/disown", {"devices": "A1"}, 400, "MALFORMED_REQUEST_BODY"),
    ("POST", "/devices/disown", {"devices": []}, 400, "DEVICE_ID_REQUIRED"),
    ("POST", "/profile", "[", 400, "MALFORMED_REQUEST_BODY"),
    ("POST", "/profile", {"profile_name": "n", "is_supervised": True}, 400, "MAGIC_INVALID"),
    ("POST", "/profile", {**PROFILE, "url": ""}, 400, "CONFIG_URL_REQUIRED"),
    ("POST", "/profile", {**PROFILE, "is_supervised": False}, 400, "FLAGS_INVALID"),
    ("POST", "/profile", {**PROFILE, "department": ""}, 400, "DEPARTMENT_INVALID"),
    ("POST", "/profile", {**PROFILE, "support_phone_number": ""}, 400, "SUPPORT_PHONE_INVALID"),
    ("POST", "/profile", {**PROFILE, "profile_name": "\u20ac" * 42}, 400, "CONFIG_NAME_INVALID"),
    ("GET", "/profile", None, 400, "PROFILE_UUID_REQUIRED"),
    ("GET", "/profile?profile_uuid=", None, 400, "PROFILE_UUID_REQUIRED"),
    ("GET", "/profile?profile_uuid=0123456789ABCDEF", None, 404, "PROFILE_NOT_FOUND"),
    ("PUT", "/profile/devices", {}, 400, "PROFILE_UUID_REQUIRED"),
    ("PUT", "/profile/devices", {"profile_uuid": "0123456789ABCDEF"}, 400, "DEVICE_ID_REQUIRED"),
    ("PUT", "/profile/devices", {"profile_uuid": "0123456789ABCDEF", "devices": []}, 404,
     "PROFILE_NOT_FOUND"),
    ("DELETE", "/profile/devices", {"devices": []}, 400, "DEVICE_ID_REQUIRED"),
    ("DELETE", "/profile/devices", "{", 400, "MALFORMED_REQUEST_BODY"),
])
def test_refusals(server, method, path, body, status, code):
    answer = send(server, method, path, body)
    assert (answer.status_code, answer.json()) == (status, code)


def test_unknown_devices_are_answered_in_a_successful_answer(server):
    answer = send(server, "POST", "/devices", {"devices": ["ZZ9", "AA1", "ZZ9"]})
    assert answer.status_code == 200
    # Serial numbers as keys, in ascending order, each once.
    assert answer.text == (
        '{\n  "devices": {\n'
        '    "AA1": {\n      "serial_number": "",\n      "response_status": "NOT_FOUND"\n    },\n'
        '    "ZZ9": {\n      "serial_number": "",\n      "response_status": "NOT_FOUND"\n    }\n'
        '  }\n}')
    answer = send(server, "POST", "/devices/disown", {"devices": ["ZZ9", "AA1", "ZZ9"]})
    assert answer.status_code == 200
    assert answer.json() == {"devices": {"AA1": "NOT_ACCESSIBLE", "ZZ9": "NOT_ACCESSIBLE"}}

    uuid = define(server)["profile_uuid"]
    answer = send(server, "PUT", "/profile/devices", {"profile_uuid": uuid, "devices": ["AA1"]})
    assert answer.json() == {"profile_uuid": uuid, "devices": {"AA1": "NOT_ACCESSIBLE"}}
    answer = send(server, "PUT", "/profile/devices", {"profile_uuid": uuid, "devices": []})
    assert answer.json() == {"profile_uuid": uuid, "devices": {}}
    answer = send(server, "DELETE", "/profile/devices", {"devices": ["AA1", "AA1"]})
    assert answer.json() == {"devices": {"AA1": "NOT_ACCESSIBLE"}}


def test_profile_round_trip(server):
    defined = define(server, profile_uuid="MINE", support_email_address="help@quorvel.test",
                     await_device_configured=True, devices=["AA1", "BB2"],
                     skip_setup_items=["zoom", "Teleport", "PRIVACY", "Zoom"],
                     department="Science", unknown_key=1)
    uuid = defined["profile_uuid"]
    assert uuid != "MINE"
    assert defined["devices"] == {"AA1": "NOT_ACCESSIBLE", "BB2": "NOT_ACCESSIBLE"}

    expected = {"profile_uuid": uuid, **PROFILE, "support_email_address": "help@quorvel.test",
                "skip_setup_items": ["Zoom", "Privacy", "Zoom"], "department": "Science",
                "devices": ["AA1", "BB2"], "Await_device_configured": True}
    answer = send(server, "GET", "/profile?profile_uuid=" + uuid)
    assert (answer.status_code, answer.json()) == (200, expected)
    # Version 1 hides the version-2 fields; the stored profile keeps them.
    answer = send(server, "GET", "/profile?profile_uuid=" + uuid, version="1")
    del expected["support_email_address"]
    assert answer.json() == {**expected, "Await_device_configured": False}
    assert send(server, "GET", "/profile?profile_uuid=" + uuid).json()["Await_device_configured"]
    assert send(server, "GET", "/profile?profile_uuid=MINE").status_code == 404


def test_version_1_drops_what_it_does_not_know(server):
    uuid = define(server, version="1", support_email_address="x" * 400,
                  await_device_configured=True)["profile_uuid"]
    answer = send(server, "GET", "/profile?profile_uuid=" + uuid, version="3")
    assert answer.json() == {"profile_uuid": uuid, **PROFILE, "Await_device_configured": False}
    answer = send(server, "POST", "/profile", {**PROFILE, "support_email_address": "x" * 400})
    assert (answer.status_code, answer.json()) == (400, "SUPPORT_EMAIL_INVALID")


@pytest.mark.parametrize("method,path,body", [
    ("POST", "/devices", {"devices": ["AA1"]}),
    ("POST", "/profile", PROFILE),
    ("GET", "/profile?profile_uuid={uuid}", None),
])
def test_unreadable_protocol_version_answers_null(server, method, path, body):
    uuid = define(server)["profile_uuid"]
    answer = send(server, method, path.format(uuid=uuid), body, version="abc")
    assert (answer.status_code, answer.text) == (200, "null")
    assert "Error parsing protocol version from request headers\n" in server.stdout()
    assert entries(server)[-1]["info"]["response"]["status"] == 200

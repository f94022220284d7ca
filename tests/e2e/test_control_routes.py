"""The control routes as an operator and a test harness use them: replacing
the running configuration, resetting the store, showing the server token,
dumping and changing devices directly, the provisioning listing of
/configurator/devices, and the plain-text refusals, in debug mode (the
request is abandoned: the connection closes) and without it."""
import json
import time

import pytest
import requests

from test_session import SESSION_HEADERS, authorization, open_session

API_HEADERS = {"X-Server-Protocol-Version": "3", "User-Agent": "pytest",
               "X-QLX-Auth-Session": "token", "Content-Type": "application/json;charset=UTF8"}
PLAIN = "text/plain; charset=utf-8"
TOKEN_KEYS = ["consumer_key", "consumer_secret", "access_token", "access_secret",
              "access_token_expiry"]
ACCOUNT_TEXTS = ["server_name", "server_uuid", "facilitator_id", "org_phone", "org_name",
                 "org_email", "org_address", "org_type", "org_version", "admin_id"]
TOKEN = {"consumer_key": "CK_zed_consumer_0042", "consumer_secret": "CS_zed_secret_0042",
         "access_token": "AT_zed_access_0042", "access_secret": "AS_zed_secret_0042",
         "access_token_expiry": "2099-01-01T00:00:00Z"}
ONE_FORBIDDEN = {"get_account_responses": [{"response": "forbidden", "count": 1}]}
PROFILE = {"profile_name": "Bench rack", "url": "https://mdm.zedlabs.test/enroll",
           "org_magic": "zed-magic-3", "is_supervised": True, "allow_pairing": True,
           "anchor_certs": ["QU5DSE9S"], "skip_setup_items": ["Zoom", "Privacy"],
           "supervising_host_certs": ["SE9TVENFUlQ="]}
# A profile that sets none of the optional lists.
BARE_PROFILE = {"profile_name": "Bare", "url": "https://mdm.zedlabs.test/bare",
                "org_magic": "bare-magic", "is_supervised": True}
# The organisation the listing falls back to when the account names none.
FALLBACK_ORGANISATION = {
    "OrganizationName": "Sample Inc", "OrganizationPhone": "111-222-3333",
    "OrganizationEmail": "provisioning@example.com",
    "OrganizationAddress": "12 Quillon Row, Suite 400, Marrowdale, EX 00042",
    "OrganizationDepartment": "IT Department Server"}
# The start-up account's organisation, as GET /account shows it.
DEFAULT_ORGANISATION = {
    "OrganizationName": "Example Inc", "OrganizationPhone": "111-222-3333",
    "OrganizationEmail": "organisation@example.com",
    "OrganizationAddress": "123 Main St. Anytown, USA",
    "OrganizationDepartment": "Example Server"}


def control(server, path, body=None, method="POST"):
    """Sends a control request; `body` is sent as is when it is a string."""
    data = None if body is None else (body if isinstance(body, str) else json.dumps(body))
    return requests.request(method, server.url(path), data=data, timeout=30)


def api(server, method, path, body=None, headers=API_HEADERS):
    data = None if body is None else json.dumps(body)
    return requests.request(method, server.url(path), headers=headers, data=data, timeout=30)


def entries(server):
    answer = control(server, "/internal/log", method="GET")
    assert answer.status_code == 200
    return json.loads(answer.text)["entries"] or []


def types(server):
    return [e["type"] for e in entries(server)]


def dumped_serials(server):
    answer = control(server, "/dumpdevices", method="GET")
    assert answer.status_code == 200
    return sorted(d["serial_number"] for d in json.loads(answer.text) or [])


def add(server, *serials, **fields):
    devices = [{"serial_number": s, "model": "Corla Slate 2", "os": "Orvis",
                "device_family": "Corla", **fields} for s in serials]
    answer = control(server, "/devices/add", {"devices": devices})
    assert (answer.status_code, answer.text) == (200, ""), answer.text


def define_profile(server, profile, serials=()):
    answer = api(server, "POST", "/profile", profile)
    assert answer.status_code == 200, answer.text
    uuid = answer.json()["profile_uuid"]
    if serials:
        answer = api(server, "PUT", "/profile/devices",
                     {"profile_uuid": uuid, "devices": list(serials)})
        assert answer.status_code == 200, answer.text
        assert set(answer.json()["devices"].values()) == {"SUCCESS"}
    return uuid


def compact(text):
    """The compact encoding of what `text` holds, members in its order."""
    return json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)


def assert_plain_error(answer, status, message):
    assert answer.status_code == status, answer.text
    assert answer.headers["Content-Type"] == PLAIN
    assert answer.headers["X-Content-Type-Options"] == "nosniff"
    assert answer.text == message + "\n"


def assert_abandoned(server, path, body, method="POST"):
    """Debug mode: no answer at all, and the server goes on serving."""
    with pytest.raises(requests.ConnectionError):
        control(server, path, body, method=method)
    assert control(server, "/dumpdevices", method="GET").status_code == 200


def session_token(server):
    """A real session, opened with the server's own credentials."""
    credentials = json.loads(control(server, "/token", method="GET").text)
    header = authorization(server.url("/session"), **{
        key: credentials[key]
        for key in ("consumer_key", "consumer_secret", "access_token", "access_secret")})
    answer = open_session(server, header)
    assert answer.status_code == 200, answer.text
    return answer.json()["auth_session_token"]


def account_status(server, token):
    headers = {**SESSION_HEADERS, "X-QLX-Auth-Session": token}
    return api(server, "GET", "/account", headers=headers).status_code


@pytest.fixture
def server(start_server):
    return start_server(options=["-noauth"])


@pytest.fixture
def quiet(start_server):
    """A server outside debug mode: refusals are answered."""
    return start_server(options=["-noauth", "-debug=false"])


# ---------------------------------------------------------------- /configure

def account_texts(server):
    """GET /account at version 3: the texts (an omitted one reads as "") and
    the URL list; None when the server has no account."""
    answer = api(server, "GET", "/account")
    assert answer.status_code == 200, answer.text
    body = json.loads(answer.text)
    if body is None:
        return None, None
    return {key: body.get(key, "") for key in ACCOUNT_TEXTS}, body.get("urls")


ZED_ACCOUNT = {"org_name": "Zed Labs", "org_phone": "555-0142", "admin_id": "ops@zedlabs.test"}

CONFIGURE_CASES = [
    # (what, body, the token GET /token then shows, the account texts GET /account shows)
    ("scripted answers only: no token, no account", {"get_account_responses": []}, None, None),
    ("an account alone: the body's texts, the others empty", {"account": ZED_ACCOUNT}, None,
     {**{key: "" for key in ACCOUNT_TEXTS}, **ZED_ACCOUNT}),
    ("a token alone", {"server_token": TOKEN}, TOKEN, None),
    ("both", {"account": {"org_name": "Zed Labs"}, "server_token": TOKEN}, TOKEN,
     {**{key: "" for key in ACCOUNT_TEXTS}, "org_name": "Zed Labs"}),
]


@pytest.mark.parametrize("what,body,token,account", CONFIGURE_CASES,
                         ids=[c[0] for c in CONFIGURE_CASES])
def test_configure_applies_exactly_what_the_body_supplies(server, what, body, token, account):
    _, builtin_urls = account_texts(server)
    assert builtin_urls

    answer = control(server, "/configure", body)
    assert (answer.status_code, answer.text) == (200, "")
    running = entries(server)[-1]
    assert running["type"] == "Set Configuration"
    assert ("server_token" in running["info"]) == (token is not None)
    assert ("account" in running["info"]) == (account is not None)

    shown = control(server, "/token", method="GET")
    assert shown.status_code == 200
    if token is None:
        assert shown.text == "null"
    else:
        assert json.loads(shown.text) == token
    texts, urls = account_texts(server)
    assert texts == account
    if account is not None:
        assert urls == builtin_urls  # the built-in URL list is never configurable


def test_configure_twice_logs_and_applies_it_twice(server):
    for _ in range(2):
        answer = control(server, "/configure", ONE_FORBIDDEN)
        assert (answer.status_code, answer.text) == (200, "")
        # Each configuration brings its own, fresh scripted answer.
        assert [api(server, "GET", "/account").status_code for _ in range(2)] == [403, 200]
    logged = [e for e in entries(server) if e["type"] != "Account"]
    assert [e["type"] for e in logged] == ["Configuration", "Configuration", "Set Configuration",
                                           "Configuration", "Set Configuration"]
    scripted = logged[-1]["info"]["get_account_responses"]
    assert [(s["response"], s["count"]) for s in scripted] == [("forbidden", 1)]


def test_configure_keeps_devices_and_restarts_scheduled_actions(start_server, tmp_path):
    path = tmp_path / "start.json"
    path.write_text(json.dumps({"device_insertions": {
        "initial_delay_in_seconds": 2, "device_list": [{"serial_number": "OLD1"}]}}))
    started = time.monotonic()
    server = start_server(str(path), options=["-noauth"])
    add(server, "KEPT1", "KEPT2")
    answer = control(server, "/configure", {"device_insertions": {
        "initial_delay_in_seconds": 1, "device_list": [{"serial_number": "NEW1"}]}})
    assert (answer.status_code, answer.text) == (200, "")
    assert dumped_serials(server) == ["KEPT1", "KEPT2"]

    deadline = time.monotonic() + 20
    while "NEW1" not in dumped_serials(server):
        assert time.monotonic() < deadline, "the configured insertion never ran"
        time.sleep(0.1)
    # The start-up action was stopped: its device never comes.
    time.sleep(max(0.0, started + 3 - time.monotonic()))
    assert dumped_serials(server) == ["KEPT1", "KEPT2", "NEW1"]
    assert "Insert from device list" in types(server)


def test_configure_keeps_sessions(start_server):
    server = start_server()
    token = session_token(server)
    # Even a configuration with other credentials leaves open sessions open.
    assert control(server, "/configure", {"server_token": TOKEN}).status_code == 200
    assert account_status(server, token) == 200


@pytest.mark.parametrize("body,message", [
    ("", "json: unexpected end of input"),
    ("not json", "json: invalid character 'o' at offset 1"),
    ('{"account": 5}', 'json: cannot decode number into field "account" of type object'),
])
def test_configure_refuses_a_bad_body_and_keeps_the_running_configuration(quiet, body, message):
    token = control(quiet, "/token", method="GET").text
    before = entries(quiet)
    assert_plain_error(control(quiet, "/configure", body), 400, message)
    assert control(quiet, "/token", method="GET").text == token
    assert [e["type"] for e in entries(quiet)] == [e["type"] for e in before] + [
        "Output Server Token"]


@pytest.mark.parametrize("body", ["", "not json", '{"account": 5}'])
def test_configure_with_a_bad_body_is_abandoned_in_debug_mode(server, body):
    token = control(server, "/token", method="GET").text
    assert_abandoned(server, "/configure", body)
    assert control(server, "/token", method="GET").text == token
    assert "Set Configuration" not in types(server)


# -------------------------------------------------------------------- /reset

def test_reset_empties_the_store_and_applies_the_start_up_configuration(server):
    add(server, "GONE1", "GONE2")
    uuid = define_profile(server, BARE_PROFILE, ["GONE1"])
    start_token = control(server, "/token", method="GET").text
    assert control(server, "/configure", {"account": {"org_name": "Zed Labs"}}).status_code == 200

    answer = control(server, "/reset", {"Preserve_session": False})
    assert (answer.status_code, answer.text) == (200, "")
    assert control(server, "/dumpdevices", method="GET").text == "null"
    assert control(server, f"/profiles?uuid={uuid}", method="GET").text == "null"
    logged = entries(server)
    assert [e["type"] for e in logged] == ["Configuration", "Reset Database"]
    assert "info" not in logged[1]
    assert account_texts(server)[0]["org_name"] == "Example Inc"
    assert control(server, "/token", method="GET").text == start_token


@pytest.mark.parametrize("options,body,kept", [
    ((), {"Preserve_session": True}, True),
    ((), {"Preserve_session": False}, False),
    ((), {}, False),
    (("-debug=false",), "", False),  # unreadable: everything goes
    (("-debug=false",), '{"Preserve_session": "yes"}', False),
])
def test_reset_keeps_sessions_only_when_asked(start_server, options, body, kept):
    server = start_server(options=options)
    token = session_token(server)
    assert account_status(server, token) == 200
    add(server, "GONE1")
    answer = control(server, "/reset", body)
    assert (answer.status_code, answer.text) == (200, "")
    assert types(server) == ["Configuration", "Reset Database"]
    assert dumped_serials(server) == []
    assert account_status(server, token) == (200 if kept else 403)


def test_reset_with_an_unreadable_body_is_abandoned_in_debug_mode(server):
    add(server, "KEPT1")
    assert_abandoned(server, "/reset", "")
    assert dumped_serials(server) == ["KEPT1"]
    assert "Reset Database" not in types(server)


def test_reset_leaves_used_up_scripted_answers_used_up(start_server, tmp_path):
    path = tmp_path / "script.json"
    path.write_text(json.dumps(ONE_FORBIDDEN))
    server = start_server(str(path), options=["-noauth"])
    assert api(server, "GET", "/account").status_code == 403
    assert control(server, "/reset", {"Preserve_session": False}).status_code == 200
    answer = api(server, "GET", "/account")
    assert answer.status_code == 200
    assert json.loads(answer.text)["org_name"] == "Example Inc"


# -------------------------------------------------------------------- /token

def test_token_shows_the_running_token_indented_and_logs_it(server):
    token = entries(server)[0]["info"]["server_token"]
    answer = control(server, "/token", method="GET")
    assert answer.status_code == 200
    assert answer.headers["Content-Type"] == PLAIN
    assert answer.text == json.dumps({key: token[key] for key in TOKEN_KEYS}, indent=2)
    assert answer.text.startswith('{\n  "consumer_key": "CK_')
    last = entries(server)[-1]
    assert (last["type"], last["info"]) == ("Output Server Token", token)


# ------------------------------------------------------- dumps and log reads

def test_dumps_of_devices_and_profiles(server):
    assert control(server, "/dumpdevices", method="GET").text == "null"
    add(server, "DUMP1", "DUMP2", "DUMP 3&4")
    uuid = define_profile(server, PROFILE, ["DUMP1"])
    logged = len(entries(server))
    cases = [
        # (path, what the answer holds: a check on the decoded value)
        ("/dumpdevices",
         lambda v: sorted(d["serial_number"] for d in v) == ["DUMP 3&4", "DUMP1", "DUMP2"]),
        ("/device?serial_number=DUMP%203%264", lambda v: v["serial_number"] == "DUMP 3&4"),
        ("/device?serial_number=DUMP1",
         lambda v: (v["serial_number"], v["profile_uuid"]) == ("DUMP1", uuid)),
        ("/device?serial_number=DUMP2", lambda v: v["model"] == "Corla Slate 2"),
        ("/device?serial_number=NOPE", lambda v: v is None),
        ("/device?serial_number=", lambda v: v is None),
        ("/device", lambda v: v is None),
        (f"/profiles?uuid={uuid}",
         lambda v: {k: v[k] for k in PROFILE} == PROFILE and v["profile_uuid"] == uuid),
        ("/profiles?uuid=0123456789ABCDEF", lambda v: v is None),
        ("/profiles", lambda v: v is None),
        ("/internal/log", lambda v: v["entries"][0]["type"] == "Configuration"),
    ]
    for path, holds in cases:
        answers = [control(server, path, method=m) for m in ("GET", "POST", "PUT", "DELETE")]
        first = answers[0]
        assert first.status_code == 200, path
        assert first.headers["Content-Type"] == PLAIN, path
        assert first.text == compact(first.text), path
        assert holds(json.loads(first.text)), (path, first.text)
        # Every method is answered the same.
        assert [(a.status_code, a.text) for a in answers[1:]] == [(200, first.text)] * 3, path
    assert len(entries(server)) == logged  # reads log nothing


# -------------------------------------------------------------- /devices/add

def test_add_logs_the_devices_as_received_and_skips_stored_serials(server):
    add(server, "ADD1", model="First")
    sent = {"devices": [{"serial_number": "ADD1", "model": "Second"},
                        {"serial_number": "ADD2", "model": "Third", "color": "teal"}]}
    answer = control(server, "/devices/add", sent, method="PUT")
    assert (answer.status_code, answer.text) == (200, "")
    last = entries(server)[-1]
    assert (last["type"], last["info"]) == ("Add devices", sent)
    dumped = json.loads(control(server, "/dumpdevices").text)
    assert {d["serial_number"]: d["model"] for d in dumped} == {"ADD1": "First", "ADD2": "Third"}


NOT_DEVICES = [
    ("", "json: unexpected end of input"),
    ("[1]", "json: cannot decode array into value of type object"),
    ('{"devices": 5}', 'json: cannot decode number into field "devices" of type array'),
    ("xx", "json: invalid character 'x' at offset 0"),
]


@pytest.mark.parametrize("body,message", NOT_DEVICES)
def test_add_refuses_what_is_not_a_devices_object(quiet, body, message):
    assert_plain_error(control(quiet, "/devices/add", body), 500, message)
    assert control(quiet, "/dumpdevices").text == "null"
    assert "Add devices" not in types(quiet)


@pytest.mark.parametrize("body", [body for body, _ in NOT_DEVICES])
def test_add_of_what_is_not_a_devices_object_is_abandoned_in_debug_mode(server, body):
    assert_abandoned(server, "/devices/add", body)
    assert "Add devices" not in types(server)


# ----------------------------------------------------------- /devices/delete

@pytest.mark.parametrize("body,deleted,left", [
    ("all", ["DEL1", "DEL2", "DEL3"], []),
    ('["DEL2", "UNKNOWN", "DEL3"]', ["DEL2", "DEL3"], ["DEL1"]),
    ('["UNKNOWN"]', [], ["DEL1", "DEL2", "DEL3"]),
    ("[]", [], ["DEL1", "DEL2", "DEL3"]),
])
def test_delete_logs_the_records_it_deleted(server, body, deleted, left):
    add(server, "DEL1", "DEL2", "DEL3")
    answer = control(server, "/devices/delete", body)
    assert (answer.status_code, answer.text) == (200, "")
    assert dumped_serials(server) == left
    last = entries(server)[-1]
    assert last["type"] == "Delete devices"
    # An empty deletion logs an empty list, not null.
    assert isinstance(last["info"], list)
    assert sorted(d["serial_number"] for d in last["info"]) == deleted
    for record in last["info"]:
        assert record["model"] == "Corla Slate 2"


NOT_SERIALS = [
    ('"all"', "json: cannot decode string into value of type array"),
    ("ALL", "json: invalid character 'A' at offset 0"),
    ('{"devices": ["DEL1"]}', "json: cannot decode object into value of type array"),
    ("", "json: unexpected end of input"),
]


@pytest.mark.parametrize("body,message", NOT_SERIALS)
def test_delete_refuses_other_bodies(quiet, body, message):
    add(quiet, "DEL1")
    assert_plain_error(control(quiet, "/devices/delete", body), 500, message)
    assert dumped_serials(quiet) == ["DEL1"]
    assert "Delete devices" not in types(quiet)


@pytest.mark.parametrize("body", [body for body, _ in NOT_SERIALS])
def test_delete_of_other_bodies_is_abandoned_in_debug_mode(server, body):
    add(server, "DEL1")
    assert_abandoned(server, "/devices/delete", body)
    assert dumped_serials(server) == ["DEL1"]


def test_sync_reports_what_delete_removed(server):
    add(server, "SYNC1", "SYNC2")
    fetched = api(server, "POST", "/server/devices", {"limit": 100})
    assert fetched.status_code == 200, fetched.text
    time.sleep(1.1)  # the deletion falls in a later second than the fetch
    assert control(server, "/devices/delete", '["SYNC1"]', method="DELETE").status_code == 200
    synced = api(server, "POST", "/devices/sync", {"cursor": fetched.json()["cursor"]})
    assert synced.status_code == 200, synced.text
    assert [(d["serial_number"], d["op_type"]) for d in synced.json()["devices"]] == [
        ("SYNC1", "deleted")]


# --------------------------------------------------------------------- /stop

def test_stop_by_any_method(start_server, tmp_path):
    output = tmp_path / "events.json"
    server = start_server(options=["-noauth", "-output", str(output)])
    answer = control(server, "/stop", method="PUT")
    assert (answer.status_code, answer.text) == (200, "")
    assert server.process.wait(timeout=10) == 0
    assert [e["type"] for e in json.loads(output.read_text())["entries"]] == [
        "Configuration", "Stop Server"]


# ----------------------------------------------------- /configurator/devices

def listing(server, body, method="POST"):
    answer = control(server, "/configurator/devices", body, method=method)
    assert answer.status_code == 200, answer.text
    return answer


def test_configurator_lists_stored_devices_with_their_profiles(server):
    texts, _ = account_texts(server)
    assert {"OrganizationName": texts["org_name"], "OrganizationPhone": texts["org_phone"],
            "OrganizationEmail": texts["org_email"], "OrganizationAddress": texts["org_address"],
            "OrganizationDepartment": texts["server_name"]} == DEFAULT_ORGANISATION
    add(server, "CFG1", "CFG2", "CFG3")
    define_profile(server, PROFILE, ["CFG1"])
    define_profile(server, BARE_PROFILE, ["CFG2"])
    logged = len(entries(server))
    answers = [listing(server, {"serial_numbers": ["CFG1", "NOPE", "CFG2", "CFG3"]}, method=m)
               for m in ("GET", "POST", "PUT")]
    assert answers[0].headers["Content-Type"] == PLAIN
    text = answers[0].text
    assert [a.text for a in answers[1:]] == [text, text]
    assert text == compact(text)

    members = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    assert [serial for serial, _ in members] == ["CFG1", "CFG2", "CFG3"]
    for _, settings in members:
        keys = [key for key, _ in settings]
        assert keys == sorted(keys), keys

    found = json.loads(text)
    assert found["CFG1"] == {
        **DEFAULT_ORGANISATION, "ConfigurationURL": PROFILE["url"], "IsSupervised": True,
        "AllowPairing": True, "AnchorCertificates": PROFILE["anchor_certs"],
        "SkipSetup": ["Zoom", "Privacy"], "OrganizationMagic": PROFILE["org_magic"],
        "SupervisorHostCertificates": PROFILE["supervising_host_certs"]}
    # Without supervising host certificates the key is left out; the other
    # lists are null.
    assert found["CFG2"] == {
        **DEFAULT_ORGANISATION, "ConfigurationURL": BARE_PROFILE["url"], "IsSupervised": True,
        "AllowPairing": False, "AnchorCertificates": None, "SkipSetup": None,
        "OrganizationMagic": BARE_PROFILE["org_magic"]}
    # Without a profile: empty, false and null.
    assert found["CFG3"] == {
        **DEFAULT_ORGANISATION, "ConfigurationURL": "", "IsSupervised": False,
        "AllowPairing": False, "AnchorCertificates": None, "SkipSetup": None,
        "OrganizationMagic": ""}
    assert len(entries(server)) == logged  # the listing logs nothing


ORGANISATION_CASES = [
    # (what, /configure body, the organisation listed)
    ("an account without a name: every text from the fallback",
     {"account": {"org_name": "", "org_phone": "555-0142", "org_email": "desk@zedlabs.test",
                  "org_address": "9 Fennick Yard", "server_name": "Zed Server"}},
     FALLBACK_ORGANISATION),
    ("no account at all", {}, FALLBACK_ORGANISATION),
    ("a named account: every text from it, even empty ones",
     {"account": {"org_name": "Zed Labs", "org_email": "desk@zedlabs.test",
                  "server_name": "Zed Server"}},
     {"OrganizationName": "Zed Labs", "OrganizationPhone": "",
      "OrganizationEmail": "desk@zedlabs.test", "OrganizationAddress": "",
      "OrganizationDepartment": "Zed Server"}),
]


@pytest.mark.parametrize("what,body,organisation", ORGANISATION_CASES,
                         ids=[c[0] for c in ORGANISATION_CASES])
def test_configurator_organisation_comes_from_the_account(server, what, body, organisation):
    add(server, "ORG1")
    assert control(server, "/configure", body).status_code == 200
    settings = json.loads(listing(server, {"serial_numbers": ["ORG1"]}).text)["ORG1"]
    assert {key: settings[key] for key in organisation} == organisation


@pytest.mark.parametrize("body", [{}, {"serial_numbers": []}, {"serial_numbers": ["NOPE"]},
                                  {"serial_numbers": None}])
def test_configurator_without_stored_devices_answers_an_empty_object(server, body):
    add(server, "CFG1")
    assert listing(server, body).text == "{}"


NOT_LISTINGS = ["", "not json", '{"serial_numbers": "CFG1"}']


@pytest.mark.parametrize("body", NOT_LISTINGS)
def test_configurator_answers_an_unreadable_body_with_an_empty_body(quiet, body):
    add(quiet, "CFG1")
    assert listing(quiet, body).text == ""


@pytest.mark.parametrize("body", NOT_LISTINGS)
def test_configurator_with_an_unreadable_body_is_abandoned_in_debug_mode(server, body):
    assert_abandoned(server, "/configurator/devices", body)


# ------------------------------------------------------ any method, same work

def test_every_method_does_the_same_work(server):
    steps = [
        # (method, path, body, a check afterwards)
        ("PATCH", "/devices/add", {"devices": [{"serial_number": "ANY1"}]},
         lambda: dumped_serials(server) == ["ANY1"]),
        ("GET", "/devices/delete", "all", lambda: dumped_serials(server) == []),
        ("DELETE", "/configure", {"account": {"org_name": "Zed Labs"}},
         lambda: account_texts(server)[0]["org_name"] == "Zed Labs"),
        ("PUT", "/token", None, lambda: types(server)[-1] == "Output Server Token"),
        ("GET", "/reset", {"Preserve_session": True},
         lambda: types(server) == ["Configuration", "Reset Database"]),
    ]
    for method, path, body, check in steps:
        answer = control(server, path, body, method=method)
        assert answer.status_code == 200, (method, path, answer.text)
        assert check(), (method, path)

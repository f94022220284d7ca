"""GET /session as an MDM server sees it: requests signed by an independent
OAuth 1.0 client (python3-oauthlib, HMAC-SHA1, signature in the header)
against a server configured with known credentials, the session token used on
GET /account, and every refusal with its status and debug lines."""
import concurrent.futures
import json
import re
import time

import oauthlib.oauth1
import pytest
import requests

from test_server import entries

# The secrets hold characters that a client must percent-encode in the key.
CREDENTIALS = {
    "consumer_key": "CK_e2e_consumer_0001",
    "consumer_secret": "CS_e2e secret/+0001",
    "access_token": "AT_e2e_access_0001",
    "access_secret": "AS_e2e_secret=0001",
}
SESSION_HEADERS = {"X-Server-Protocol-Version": "3", "User-Agent": "pytest",
                   "Content-Type": "application/json;charset=UTF8"}
TOKEN = re.compile(r"^[0-9A-F]{128}$")
TIME_STRING = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"


def start_with_token(start_server, tmp_path, name="config.json", options=(), **changes):
    token = dict(CREDENTIALS, access_token_expiry="2099-01-01T00:00:00Z")
    token.update(changes)
    path = tmp_path / name
    path.write_text(json.dumps({"server_token": token}))
    return start_server(str(path), options=options)


@pytest.fixture
def server(start_server, tmp_path):
    return start_with_token(start_server, tmp_path)


def authorization(url, nonce=None, timestamp=None, signature_method=oauthlib.oauth1.SIGNATURE_HMAC,
                  **changes):
    """The Authorization header oauthlib writes for GET `url`."""
    credentials = dict(CREDENTIALS, **changes)
    client = oauthlib.oauth1.Client(
        credentials["consumer_key"], client_secret=credentials["consumer_secret"],
        resource_owner_key=credentials["access_token"],
        resource_owner_secret=credentials["access_secret"],
        signature_method=signature_method, nonce=nonce,
        timestamp=None if timestamp is None else str(timestamp))
    _, headers, _ = client.sign(url, http_method="GET")
    return headers["Authorization"]


def signed(server, **kwargs):
    return authorization(server.url("/session"), **kwargs)


def open_session(server, header, host=None):
    headers = dict(SESSION_HEADERS)
    if header is not None:
        headers["Authorization"] = header
    if host is not None:
        headers["Host"] = host
    return requests.get(server.url("/session"), headers=headers, timeout=10)


def debug_lines(server, action):
    """The answer of `action()` and the lines the server wrote meanwhile that
    are not part of an event-log entry."""
    before = len(server.stdout())
    answer = action()
    printed = server.stdout()[before:]
    return answer, [line for line in printed.splitlines()
                    if line and not line.startswith((" ", "{", "}"))]


def test_independent_client_opens_a_session_and_uses_it(server):
    answer = open_session(server, signed(server))
    assert answer.status_code == 200
    assert answer.headers["Content-Type"] == "application/json;charset=UTF8"
    assert "X-QLX-Auth-Session" not in answer.headers
    body = json.loads(answer.text)
    assert list(body) == ["auth_session_token"]
    token = body["auth_session_token"]
    assert TOKEN.match(token)

    account = requests.get(server.url("/account"), headers={
        "X-Server-Protocol-Version": "3", "User-Agent": "pytest", "X-QLX-Auth-Session": token},
        timeout=10)
    assert account.status_code == 200
    assert account.headers["X-QLX-Auth-Session"] == token
    assert json.loads(account.text)["server_name"]

    # Every session is new.
    again = json.loads(open_session(server, signed(server)).text)["auth_session_token"]
    assert TOKEN.match(again) and again != token
    assert [e["type"] for e in entries(server)].count("Session") == 2


@pytest.mark.parametrize("signed_for,host,status", [
    ("{base}", None, 200),                                # Host with the port
    ("http://quorvel.test/session", "quorvel.test", 200),  # Host without one
    ("http://quorvel.test:8080/session", "quorvel.test:8080", 200),
    ("http://quorvel.test/session", "quorvel.test:80", 401),
    ("http://quorvel.test:8080/session", "quorvel.test", 401),
    ("http://quorvel.test/other", "quorvel.test", 401),
])
def test_host_as_received_is_signed(server, signed_for, host, status):
    url = signed_for.format(base=server.url("/session"))
    assert open_session(server, authorization(url), host=host).status_code == status


def test_nonce_with_a_space(server):
    # oauthlib encodes the space in the header; the nonce as signed has it.
    header = signed(server, nonce="a b")
    assert 'oauth_nonce="a%20b"' in header
    assert open_session(server, header).status_code == 200
    # The same request with the space written literally is the same nonce.
    answer, lines = debug_lines(server, lambda: open_session(
        server, header.replace('oauth_nonce="a%20b"', 'oauth_nonce="a b"')))
    assert answer.status_code == 401
    assert lines == ["Invalid or already-used nonce", "Responded with 401", "hasSessionErrors"]
    # A nonce first sent with a literal space verifies too: the space is
    # encoded as %20 in the base string.
    header = signed(server, nonce="c d", timestamp=int(time.time()) + 1)
    assert open_session(server, header.replace("c%20d", "c d")).status_code == 200


def test_scheme_and_signature_letter_case(server):
    header = signed(server)
    assert open_session(server, "oauth" + header[len("OAuth"):]).status_code == 200
    header = signed(server)
    signature = re.search(r'oauth_signature="([^"]*)"', header).group(1)
    flipped = signature.swapcase()
    assert flipped != signature
    assert open_session(server, header.replace(signature, flipped)).status_code == 200
    # The access token is compared without regard to case; the signature
    # covers the spelling the client sent.
    header = signed(server, access_token=CREDENTIALS["access_token"].lower())
    assert open_session(server, header).status_code == 200


REQUIRED = ('oauth_consumer_key="CK", oauth_token="AT", oauth_signature_method="HMAC-SHA1", '
            'oauth_signature="s", oauth_timestamp="1"')


@pytest.mark.parametrize("header,message", [
    (None, "Check your authorization header syntax"),
    ("", "Check your authorization header syntax"),
    ("OAuth", "Check your authorization header syntax"),
    ("Basic dXNlcjpwYXNz", "Authorization type should be OAuth"),
    (f'OAuth {REQUIRED}, oauth_nonce="n", oauth_version="1.0", oauth_callback="oob"',
     "Unsupported OAuth Parameter"),
    (f'OAuth {REQUIRED}, oauth_nonce="n, oauth_version="1.0"', "Unsupported OAuth Parameter"),
    (f'OAuth {REQUIRED}, oauth_nonce="n", oauth_nonce="m", oauth_version="1.0"',
     "Duplicated OAuth Protocol Parameter"),
    (f'OAuth {REQUIRED}, oauth_nonce="n"', "Missing required authorization parameter"),
    (f'OAuth {REQUIRED}, oauth_nonce="", oauth_version="1.0"',
     "Missing required authorization parameter"),
])
def test_parse_failures(server, header, message):
    answer, lines = debug_lines(server, lambda: open_session(server, header))
    assert (answer.status_code, answer.text) == (400, "null")
    assert lines == [f"hasParsingError: {message}"]


def test_empty_nonce_then_filled_is_accepted(server):
    header = signed(server, nonce="filled")
    header = header.replace('oauth_nonce="filled"', 'oauth_nonce="", oauth_nonce="filled"')
    assert open_session(server, header).status_code == 200


@pytest.mark.parametrize("case,status,expected", [
    ("method", 400, ["Unsupported Signature Method. Signature method should be HMAC-SHA1. "
                     "Requested signature method : HMAC-SHA256. Error response sent.",
                     "Responded with 400"]),
    ("consumer key", 401, ["Invalid Consumer Key", "Responded with 401"]),
    ("access token", 401, ["Invalid Access Token", "Responded with 401"]),
    ("consumer secret", 401, ["Invalid Signature", "Responded with 401"]),
    ("access secret", 401, ["Invalid Signature", "Responded with 401"]),
    ("timestamp 0", 401, ["Invalid timestamp", "Responded with 401"]),
    ("timestamp abc", 401, ["Invalid timestamp", "Responded with 401"]),
])
def test_verification_failures(server, case, status, expected):
    header = {
        "method": lambda: signed(server, signature_method=oauthlib.oauth1.SIGNATURE_HMAC_SHA256),
        "consumer key": lambda: signed(server, consumer_key="CK_someone_else"),
        "access token": lambda: signed(server, access_token="AT_someone_else"),
        "consumer secret": lambda: signed(server, consumer_secret="wrong"),
        "access secret": lambda: signed(server, access_secret="wrong"),
        "timestamp 0": lambda: signed(server, timestamp=0),
        "timestamp abc": lambda: signed(server, timestamp="abc"),
    }[case]()
    answer, lines = debug_lines(server, lambda: open_session(server, header))
    assert (answer.status_code, answer.text) == (status, "null")
    assert lines == expected + ["hasSessionErrors"]


def test_timestamp_and_nonce_rules(server):
    now = int(time.time())
    assert open_session(server, signed(server, nonce="n1", timestamp=now)).status_code == 200
    assert open_session(server, signed(server, nonce="n2", timestamp=now)).status_code == 200
    answer, lines = debug_lines(server, lambda: open_session(
        server, signed(server, nonce="n3", timestamp=now - 1)))
    assert answer.status_code == 401
    assert lines == ["Invalid timestamp", "Responded with 401", "hasSessionErrors"]
    # A used nonce is refused, but its timestamp becomes the last accepted one.
    answer, lines = debug_lines(server, lambda: open_session(
        server, signed(server, nonce="n1", timestamp=now + 5)))
    assert answer.status_code == 401
    assert lines == ["Invalid or already-used nonce", "Responded with 401", "hasSessionErrors"]
    assert open_session(server, signed(server, nonce="n4", timestamp=now + 1)).status_code == 401
    assert open_session(server, signed(server, nonce="n4", timestamp=now + 5)).status_code == 200


def test_expired_configured_token(start_server, tmp_path):
    server = start_with_token(start_server, tmp_path,
                              access_token_expiry="2020-01-01T00:00:00Z")
    answer, lines = debug_lines(server, lambda: open_session(server, signed(server)))
    assert (answer.status_code, answer.text) == (401, "null")
    assert re.fullmatch("access_token_expiry:" + TIME_STRING, lines[0])
    assert lines[1:] == ["Expired Access Token", "Responded with 401", "hasSessionErrors"]


def test_unreadable_configured_expiry_is_refused_at_start(start_server, tmp_path):
    # Accepted, it would make every later GET /session answer 500.
    with pytest.raises(RuntimeError, match="ended with 2"):
        start_with_token(start_server, tmp_path, access_token_expiry="soon")


def test_no_debug_lines_without_debug_mode(start_server, tmp_path):
    server = start_with_token(start_server, tmp_path, options=["-debug=false"])
    answer, lines = debug_lines(server, lambda: open_session(server, "Basic x"))
    assert answer.status_code == 400
    assert lines == []


def test_parallel_requests_with_one_nonce_open_one_session(server):
    header = signed(server, nonce="only-once")
    with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
        statuses = list(pool.map(lambda _: open_session(server, header).status_code, range(16)))
    assert sorted(statuses) == [200] + [401] * 15


def test_session_route_in_the_pipeline(server):
    header = signed(server)
    answer = requests.post(server.url("/session"), headers={**SESSION_HEADERS,
                           "Authorization": header}, timeout=10)
    assert (answer.status_code, answer.text) == (405, "null")
    # The route declares a body: its Content-Type is required exactly.
    for content_type in (None, "application/json; charset=UTF8"):
        headers = {**SESSION_HEADERS, "Authorization": header, "Content-Type": content_type}
        answer = requests.get(server.url("/session"), headers=headers, timeout=10)
        assert (answer.status_code, answer.text) == (400, "null")
    assert open_session(server, header).status_code == 200

"""Why a signature was refused: in debug mode the server explains a refused
GET /session signature with the base string it computed and the part of the
URL it took from the Host header, and gives away no secret and not the
signature it expected. The client is python3-oauthlib, as in test_session."""
import re
import time
import urllib.parse

import pytest
from oauthlib.oauth1.rfc5849 import signature as oauth_signature

from test_session import CREDENTIALS, authorization, open_session, start_with_token

BASE_LINE = "  signature base string computed by the server: "


def client_base_string(url, nonce, timestamp):
    """The base string an OAuth client computes for GET `url`."""
    params = [("oauth_consumer_key", CREDENTIALS["consumer_key"]),
              ("oauth_token", CREDENTIALS["access_token"]),
              ("oauth_signature_method", "HMAC-SHA1"), ("oauth_timestamp", str(timestamp)),
              ("oauth_nonce", nonce), ("oauth_version", "1.0")]
    return oauth_signature.signature_base_string(
        "GET", oauth_signature.base_string_uri(url), oauth_signature.normalize_parameters(params))


def header_signature(header):
    return re.search(r'oauth_signature="([^"]*)"', header).group(1)


def send_signed(server, signed_for, host, nonce):
    """Sends GET /session signed for `signed_for` (with the Host header `host`,
    None: the one requests writes) and returns the answer, what the server
    printed meanwhile, and the timestamp used."""
    timestamp = int(time.time())
    header = authorization(signed_for, nonce=nonce, timestamp=timestamp)
    before = len(server.stdout())
    answer = open_session(server, header, host=host)
    return answer, server.stdout()[before:], timestamp


# Each client signs a URL other than the one the server sees.
CASES = [
    ("another host and port", "http://sim.example.test:9999/session", None),
    ("another port", "http://127.0.0.1:1/session", None),
    ("a Host rewritten on the way", "{base}", "gateway.example.test:8443"),
]


@pytest.mark.parametrize("case,signed_for,host", CASES, ids=[c[0] for c in CASES])
def test_refused_signature_shows_the_base_string_and_the_host_part(
        start_server, tmp_path, case, signed_for, host):
    server = start_with_token(start_server, tmp_path)
    signed_for = signed_for.format(base=server.url("/session"))
    received_host = host or f"127.0.0.1:{server.port}"
    answer, printed, timestamp = send_signed(server, signed_for, host, "dbg-nonce")
    assert (answer.status_code, answer.text) == (401, "null")

    lines = printed.splitlines()
    assert "Invalid Signature" in lines
    server_url = f"http://{received_host}/session"
    # Line for line what an OAuth client computes for the URL the server used,
    # and different from what this client signed.
    [base] = [line[len(BASE_LINE):] for line in lines if line.startswith(BASE_LINE)]
    assert base == client_base_string(server_url, "dbg-nonce", timestamp)
    assert base != client_base_string(signed_for, "dbg-nonce", timestamp)
    assert f"  URL: {server_url}" in lines
    [host_line] = [line for line in lines if line.startswith("  URL host: ")]
    assert host_line.startswith(f'  URL host: "{received_host}", taken from the Host header')
    assert '  URL path: "/session", taken from the request line' in lines

    # Nothing a client must keep: the secrets, raw or encoded, nor the
    # signature the server expected (that of the URL it used).
    expected = header_signature(authorization(server_url, nonce="dbg-nonce", timestamp=timestamp))
    hidden = [CREDENTIALS["consumer_secret"], CREDENTIALS["access_secret"], expected,
              urllib.parse.unquote(expected)]
    hidden += [urllib.parse.quote(secret, safe="")
               for secret in (CREDENTIALS["consumer_secret"], CREDENTIALS["access_secret"])]
    for secret in hidden:
        assert secret not in printed, secret


@pytest.mark.parametrize("options,signed_for,status", [
    ((), "{base}", 200),                                                # accepted
    (("-debug=false",), "http://sim.example.test:9999/session", 401),  # no debug mode
])
def test_no_base_string_when_accepted_or_without_debug_mode(start_server, tmp_path, options,
                                                             signed_for, status):
    server = start_with_token(start_server, tmp_path, options=options)
    answer, printed, _ = send_signed(server, signed_for.format(base=server.url("/session")), None,
                                 "quiet")
    assert answer.status_code == status
    assert BASE_LINE not in printed

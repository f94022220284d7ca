"""Requests whose framing could be read two ways are refused before their
body is read, and the connection closes: a body is never taken for a second
request (request smuggling), and two Host headers are never resolved to one."""
import re
import socket

import pytest

import openapi_check

API_HEADERS = ("X-Server-Protocol-Version: 3\r\nUser-Agent: framing-test\r\n"
               "X-QLX-Auth-Session: any\r\n")
# What a body smuggled behind the first request would make the server answer.
SMUGGLED = b"GET /account HTTP/1.1\r\nHost: h\r\n" + API_HEADERS.encode() + b"\r\n"


def exchange(port, request):
    """Sends `request`, reads until the server closes; the answers' statuses."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(request)
        received = b""
        try:
            while chunk := s.recv(65536):
                received += chunk
        except (ConnectionResetError, socket.timeout):
            pass
    openapi_check.check_raw(request, received)
    return [int(code) for code in re.findall(rb"^HTTP/1\.1 (\d{3}) ", received, re.M)]


@pytest.mark.parametrize("codings,status", [
    ("xchunked", 400),
    ("chunked, gzip", 400),
    ("chunked, chunked", 400),
    ("gzip, chunked", 501),
])
def test_a_transfer_coding_list_not_ending_in_one_chunked_is_refused_and_closes(
        start_server, codings, status):
    server = start_server(options=("-noauth",))
    head = (f"POST /devices HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: {codings}\r\n"
            "Content-Type: application/json;charset=UTF8\r\n" + API_HEADERS + "\r\n").encode()
    # Read as chunked, this body is one chunk; read any other way, it is a
    # request of its own.
    body = b"%x\r\n" % len(SMUGGLED) + SMUGGLED + b"\r\n0\r\n\r\n"
    assert exchange(server.port, head + SMUGGLED) == [status]
    assert exchange(server.port, head + body) == [status]


def test_a_chunked_body_is_still_read_as_one_request(start_server):
    server = start_server(options=("-noauth",))
    payload = b'{"devices": ["S1"]}'
    request = (b"POST /devices HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
               b"Connection: close\r\nContent-Type: application/json;charset=UTF8\r\n" +
               API_HEADERS.encode() + b"\r\n" + b"%x\r\n" % len(payload) + payload +
               b"\r\n0\r\n\r\n")
    assert exchange(server.port, request) == [200]


def test_two_host_headers_are_refused(start_server):
    server = start_server(options=("-noauth",))
    for hosts in ("Host: a\r\nHost: b\r\n", "Host: a\r\nHost: a\r\n"):
        request = ("GET /account HTTP/1.1\r\n" + hosts + API_HEADERS + "\r\n").encode()
        assert exchange(server.port, request + SMUGGLED) == [400]

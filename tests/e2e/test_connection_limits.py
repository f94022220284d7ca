"""Connections the server cannot or should not keep: clients that send slowly
or not at all are closed by the read deadline, and when the process runs out
of descriptors new connections are refused at once instead of left hanging,
and the server serves again as soon as descriptors are free."""
import resource
import select
import socket
import time

import pytest
import requests

API_HEADERS = {"X-Server-Protocol-Version": "3", "User-Agent": "limits-test",
               "X-QLX-Auth-Session": "any"}


def account(server, timeout=5):
    return requests.get(server.url("/account"), headers=API_HEADERS, timeout=timeout)


def open_connections(port, count):
    sockets = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        sockets.append(s)
    return sockets


def closed_by_server(s, wait):
    """Whether the server closed `s` (end of input or reset) within `wait` seconds."""
    s.settimeout(wait)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def test_slow_and_silent_clients_are_closed_and_never_starve_others(start_server):
    server = start_server(options=("-noauth", "-debug=false", "-read_timeout", "1"))
    silent = open_connections(server.port, 50)
    slow = open_connections(server.port, 50)
    started = time.monotonic()
    # The slow ones trickle a request out, a byte at a time, while a normal
    # client is served without waiting for any of them.
    request = b"GET /account HTTP/1.1\r\nHost: h\r\n"
    for i in range(4):
        for s in slow:
            try:
                s.send(request[i:i + 1])
            except OSError:
                pass
        answered = time.monotonic()
        assert account(server).status_code == 200
        assert time.monotonic() - answered < 1
        time.sleep(0.2)
    # Every one of them is closed by its deadline, without an answer.
    for s in silent + slow:
        assert closed_by_server(s, 5)
        s.close()
    assert time.monotonic() - started < 8


def limit_descriptors(count):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))
    return apply


def test_out_of_descriptors_refuses_cleanly_and_recovers(start_server):
    server = start_server(options=("-noauth",), preexec_fn=limit_descriptors(96))
    assert "descriptors may be open" in server.stdout()
    held = open_connections(server.port, 150)
    # Beyond the limit a connection is closed at once, not left waiting.
    time.sleep(1)
    readable, _, _ = select.select(held, [], [], 1)
    refused = [s for s in readable if closed_by_server(s, 1)]
    assert len(refused) >= 50, "the connections beyond the limit must be refused"
    with pytest.raises(requests.ConnectionError):
        account(server)
    for s in held:
        s.close()
    deadline = time.monotonic() + 10
    while True:
        try:
            assert account(server).status_code == 200
            break
        except requests.ConnectionError:
            assert time.monotonic() < deadline, "the server must serve again"
            time.sleep(0.1)

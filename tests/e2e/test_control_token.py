"""The opt-in control token: without -control_token the control routes stay
open; with it, every control route needs the token (as a bearer token, or as
the password of Basic credentials, which browsers send), everything else is
refused 401 in plain text, the API routes are not affected, and the client
commands send the token from the same option or the environment."""
import base64
import os
import subprocess

import requests

API_HEADERS = {"X-Server-Protocol-Version": "3", "User-Agent": "pytest",
               "X-QLX-Auth-Session": "token"}
TOKEN = "lab-7f3c9e-orchid-2419"
# Every control route, with a method that reads or is harmless.
CONTROL_ROUTES = [
    ("GET", "/internal/log"), ("GET", "/dumpdevices"), ("GET", "/device?serial_number=X"),
    ("GET", "/profiles?uuid=X"), ("GET", "/token"), ("GET", "/configurator/devices"),
    ("GET", "/view"), ("GET", "/view/view.js"), ("GET", "/view/view.css"),
    ("GET", "/view/entries"), ("GET", "/view/entry?sequence=1"), ("GET", "/view/summary"),
    ("GET", "/metrics"), ("GET", "/clock"), ("POST", "/clock"), ("GET", "/openapi.yaml"),
    ("POST", "/devices/add"),
    ("POST", "/devices/delete"), ("POST", "/configure"), ("POST", "/reset"), ("POST", "/stop"),
]


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def test_without_a_token_the_control_routes_are_open(start_server):
    server = start_server(options=["-noauth"])
    for method, path in [("GET", "/dumpdevices"), ("GET", "/metrics"), ("GET", "/view/summary")]:
        answer = requests.request(method, server.url(path), timeout=10)
        assert answer.status_code == 200, path
    # A stray Authorization header changes nothing either.
    answer = requests.get(server.url("/view/summary"), timeout=10,
                          headers={"Authorization": "Bearer whatever"})
    assert answer.status_code == 200


def test_with_a_token_every_control_route_needs_it(start_server):
    server = start_server(options=["-noauth", "-control_token", TOKEN])
    refused = [
        ("no header", {}),
        ("wrong token", {"Authorization": "Bearer lab-7f3c9e-orchid-2418"}),
        ("token prefix", {"Authorization": "Bearer " + TOKEN[:-1]}),
        ("token with more", {"Authorization": "Bearer " + TOKEN + "0"}),
        ("empty bearer", {"Authorization": "Bearer "}),
        ("other scheme", {"Authorization": "Token " + TOKEN}),
        ("token alone", {"Authorization": TOKEN}),
        ("basic, wrong password", {"Authorization": basic("lab", "nope")}),
        ("basic, token as user", {"Authorization": basic(TOKEN, "")}),
        ("basic, not base64", {"Authorization": "Basic %%%%"}),
    ]
    for method, path in CONTROL_ROUTES:
        for name, headers in refused:
            answer = requests.request(method, server.url(path), headers=headers, timeout=10)
            assert answer.status_code == 401, (path, name)
            assert answer.headers["Content-Type"] == "text/plain; charset=utf-8"
            assert answer.text == ('control routes need "Authorization: Bearer '
                                   '<control token>"\n')
            assert TOKEN not in answer.text
            assert "Basic" in answer.headers["WWW-Authenticate"]
    # Nothing refused ran: the server still serves, its log holds no stop or reset.
    accepted = [{"Authorization": "Bearer " + TOKEN}, {"Authorization": "bearer  " + TOKEN},
                {"Authorization": basic("anyone", TOKEN)}]
    for headers in accepted:
        answer = requests.get(server.url("/internal/log"), headers=headers, timeout=10)
        assert answer.status_code == 200
        types = [entry["type"] for entry in answer.json()["entries"]]
        assert types == ["Configuration"], types
    for method, path in CONTROL_ROUTES:
        # In debug mode a request without the body its route reads is abandoned.
        if method != "GET" or path == "/configurator/devices":
            continue
        answer = requests.request(method, server.url(path), headers=accepted[0], timeout=10)
        assert answer.status_code != 401, path

    # The API routes take no control token.
    answer = requests.get(server.url("/account"), headers=API_HEADERS, timeout=10)
    assert answer.status_code == 200
    assert TOKEN not in server.stdout() + server.stderr()


def test_the_client_sends_the_token_from_the_option_or_the_environment(start_server,
                                                                         quorvel_bin):
    server = start_server(options=["-noauth", "-control_token", TOKEN])

    def client(*args, env_token=None):
        env = {k: v for k, v in os.environ.items() if k != "QUORVEL_CONTROL_TOKEN"}
        if env_token is not None:
            env["QUORVEL_CONTROL_TOKEN"] = env_token
        return subprocess.run([quorvel_bin, *args, "-port", str(server.port),
                               "-host", "127.0.0.1"], capture_output=True, text=True,
                              timeout=30, env=env)

    refused = client("log")
    assert refused.returncode == 1
    assert "refused the request (401)" in refused.stdout + refused.stderr
    assert "-control_token" in refused.stdout + refused.stderr
    wrong = client("stop", "-control_token", "not-it")
    assert wrong.returncode == 1
    assert requests.get(server.url("/account"), headers=API_HEADERS, timeout=10).ok

    by_option = client("log", "-control_token", TOKEN)
    assert by_option.returncode == 0, by_option.stderr
    assert '"Configuration"' in by_option.stdout
    by_environment = client("log", env_token=TOKEN)
    assert by_environment.returncode == 0, by_environment.stderr
    stopped = client("stop", env_token=TOKEN)
    assert stopped.returncode == 0
    assert "Simulator stopped" in stopped.stdout
    server.process.wait(timeout=10)

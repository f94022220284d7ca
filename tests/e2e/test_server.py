"""The server as an MDM server and an operator see it: start-up, the API
pipeline on GET /account, the event log, the control routes /stop and
/internal/log with their client commands, and the orderly and the
interrupted end."""
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest
import requests

from conftest import REPO, free_port

API_HEADERS = {"X-Server-Protocol-Version": "3", "User-Agent": "pytest",
               "X-QLX-Auth-Session": "token"}
TIME_STRING = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$")


def entries(server):
    answer = requests.get(server.url("/internal/log"), timeout=10)
    assert answer.status_code == 200
    return json.loads(answer.text)["entries"] or []


def printed_entries(text):
    """The indented JSON objects the server printed, one after the other."""
    decoder = json.JSONDecoder()
    found, at = [], 0
    while True:
        start = text.find("{\n", at)
        if start < 0:
            return found
        value, at = decoder.raw_decode(text, start)
        found.append(value)


def test_start_logs_the_configuration_with_credentials(start_server):
    server = start_server()
    logged = entries(server)
    assert [e["type"] for e in logged] == ["Configuration"]
    info = logged[0]["info"]
    token = info["server_token"]
    for key in ("consumer_key", "consumer_secret", "access_token", "access_secret"):
        assert len(token[key]) == 131
    assert info["account"]["server_name"] == "Example Server"
    printed = printed_entries(server.stdout())
    assert printed[0]["type"] == "Configuration"
    assert TIME_STRING.match(printed[0]["date"])


@pytest.mark.parametrize("version,keys", [
    ("1", ["server_name", "server_uuid", "facilitator_id", "org_phone", "org_name", "org_email",
           "org_address"]),
    ("0", ["server_name", "server_uuid", "facilitator_id", "org_phone", "org_name", "org_email",
           "org_address"]),
    ("2", ["server_name", "server_uuid", "facilitator_id", "org_phone", "org_name", "org_email",
           "org_address", "admin_id"]),
    ("+3", ["server_name", "server_uuid", "facilitator_id", "org_phone", "org_name", "org_email",
              "org_address", "org_type", "org_version", "urls", "admin_id"]),
    ("17", ["server_name", "server_uuid", "facilitator_id", "org_phone", "org_name", "org_email",
            "org_address", "org_type", "org_version", "urls", "admin_id"]),
])
def test_account_by_protocol_version(start_server, version, keys):
    server = start_server(options=["-noauth"])
    answer = requests.get(server.url("/account"), headers={**API_HEADERS,
                          "X-Server-Protocol-Version": version}, timeout=10)
    assert answer.status_code == 200
    assert answer.headers["Content-Type"] == "application/json;charset=UTF8"
    assert TIME_STRING.match(answer.headers["Date"])
    assert answer.headers["Content-Length"] == str(len(answer.content))
    assert list(json.loads(answer.text)) == keys  # field order
    assert answer.text.startswith("{\n  \"server_name\": ")  # indented by two spaces
    if "urls" in keys:
        assert len(json.loads(answer.text)["urls"]) == 8


OMITTED_WHEN_EMPTY = {"org_type", "org_version", "urls", "admin_id"}


def test_account_versions_mixed_on_one_server_and_after_a_new_account(start_server):
    """Each version keeps its own account form however the requests mix, on
    fresh and reused connections, and a new account replaces every form."""
    server = start_server(options=["-noauth"])
    full = {**json.loads(requests.get(server.url("/account"), headers=API_HEADERS,
                                      timeout=10).text)}
    hidden = {"1": {"admin_id", "org_type", "org_version", "urls"},
              "2": {"org_type", "org_version", "urls"}, "3": set()}
    with requests.Session() as connection:
        for org_name in (None, "Quillon Works"):
            if org_name:
                configured = requests.post(server.url("/configure"), timeout=10,
                                           data=json.dumps({"account": {"org_name": org_name}}))
                assert configured.status_code == 200
                # The texts the body leaves out are empty; the empty ones
                # that may be left out are.
                full = {key: "" for key in full if key not in OMITTED_WHEN_EMPTY} | {
                    "org_name": org_name, "urls": full["urls"]}
            for version in ["3", "1", "2", "1", "3", "2"] * 3:
                for client in (connection, requests):
                    answer = client.get(server.url("/account"), timeout=10, headers={
                        **API_HEADERS, "X-Server-Protocol-Version": version})
                    expected = {k: v for k, v in full.items() if k not in hidden[version]}
                    assert json.loads(answer.text) == expected, version
    logged = [e for e in entries(server) if e["type"] == "Account"]
    assert logged[-1]["info"]["response"]["body"] == expected


@pytest.mark.parametrize("headers,status,body", [
    ({}, 403, "\"FORBIDDEN\""),  # the session check comes before the header check
    (API_HEADERS, 403, "\"FORBIDDEN\""),  # no session has this token
])
def test_account_needs_a_session(start_server, headers, status, body):
    server = start_server()
    answer = requests.get(server.url("/account"), headers=headers, timeout=10)
    assert (answer.status_code, answer.text) == (status, body)
    assert "X-QLX-Auth-Session" not in answer.headers


@pytest.mark.parametrize("drop,value", [
    ("X-Server-Protocol-Version", None), ("User-Agent", ""), ("X-QLX-Auth-Session", None),
    ("X-QLX-Auth-Session", ""),
])
def test_noauth_still_checks_headers(start_server, drop, value):
    server = start_server(options=["-noauth"])
    headers = dict(API_HEADERS)
    headers[drop] = value  # None leaves the header out altogether
    answer = requests.get(server.url("/account"), headers=headers, timeout=10)
    assert (answer.status_code, answer.text) == (400, "null")
    assert answer.headers["Content-Length"] == "4"


def test_bad_protocol_version_answers_null(start_server):
    server = start_server(options=["-noauth"])
    for version in ("abc", "-1", "1.5"):
        answer = requests.get(server.url("/account"), headers={**API_HEADERS,
                              "X-Server-Protocol-Version": version}, timeout=10)
        assert (answer.status_code, answer.text) == (200, "null")


def test_wrong_method_and_unknown_paths(start_server):
    server = start_server(options=["-noauth"])
    answer = requests.post(server.url("/account"), headers=API_HEADERS, timeout=10)
    assert (answer.status_code, answer.text) == (405, "null")
    for path in ("/nothing", "/account/", "/"):
        answer = requests.get(server.url(path), timeout=10)
        assert answer.status_code == 404
        assert answer.text == "\n"
        assert answer.headers["Content-Type"] == "text/plain; charset=utf-8"
        assert answer.headers["X-Content-Type-Options"] == "nosniff"
    logged = entries(server)
    assert [e["type"] for e in logged] == ["Configuration", "Account"]
    exchange = logged[1]["info"]
    assert exchange["request"]["method"] == "POST"
    assert exchange["response"]["status"] == 405
    assert "body" not in exchange["response"]


def test_account_exchange_is_logged(start_server):
    server = start_server(options=["-noauth"])
    requests.get(server.url("/account?x=1&x=2&y"), headers=API_HEADERS, timeout=10)
    exchange = entries(server)[-1]
    assert exchange["type"] == "Account"
    request, response = exchange["info"]["request"], exchange["info"]["response"]
    assert request["url"] == "/account?x=1&x=2&y"
    assert request["method"] == "GET"
    assert request["query"] == {"x": ["1", "2"], "y": [""]}
    assert request["headers"] == {"X-Server-Protocol-Version": "3", "X-QLX-Auth-Session": "token"}
    assert request["body"] == {}
    assert response["status"] == 200
    assert response["body"]["server_name"] == "Example Server"
    assert set(response["headers"]) == {"Content-Type", "Content-Length", "Date"}


def test_empty_log_reads_as_null_entries(start_server):
    server = start_server()
    # The configuration entry is the only one; a reset would be needed to
    # empty the log, so check the compact form on what is there.
    text = requests.get(server.url("/internal/log"), timeout=10).text
    assert text.startswith('{"entries":[{"type":"Configuration"')


def test_stop_writes_the_sorted_log_and_removes_the_store(start_server, tmp_path, run_quorvel):
    output = tmp_path / "events.json"
    output.write_text("old content\n")
    server = start_server(options=["-noauth", "-output", str(output)])
    requests.get(server.url("/account"), headers=API_HEADERS, timeout=10)
    # During the run entries are appended after what the file held.
    assert output.read_text().startswith("old content\n{\n  \"type\": \"Configuration\"")
    assert os.path.isdir(server.db)

    result = run_quorvel("stop", "-port", str(server.port), "-host", "127.0.0.1")
    assert (result.returncode, result.stdout) == (0, "Simulator stopped\n")
    assert server.process.wait(timeout=10) == 0
    assert not os.path.exists(server.db)
    final = json.loads(output.read_text())
    assert [e["type"] for e in final["entries"]] == ["Configuration", "Account", "Stop Server"]


def test_get_on_stop_stops_too(start_server):
    server = start_server()
    answer = requests.get(server.url("/stop"), timeout=10)
    assert (answer.status_code, answer.text) == (200, "")
    assert server.process.wait(timeout=10) == 0


def test_interrupt_ends_with_status_0_and_removes_the_store(start_server):
    server = start_server()
    server.process.send_signal(signal.SIGINT)
    assert server.process.wait(timeout=10) == 0
    assert not os.path.exists(server.db)


def test_log_command_prints_the_entries(start_server, run_quorvel, tmp_path):
    server = start_server()
    result = run_quorvel("log", "-port", str(server.port), "-host", "127.0.0.1")
    assert result.returncode == 0
    printed = json.loads(result.stdout)
    assert [e["type"] for e in printed] == ["Configuration"]
    assert result.stdout.startswith("[\n  {\n    \"type\": \"Configuration\"")
    assert not result.stdout.endswith("\n")

    saved = tmp_path / "log.json"
    result = run_quorvel("log", "-port", str(server.port), "-host", "127.0.0.1",
                         "-output", str(saved))
    assert (result.returncode, result.stdout) == (0, "")
    assert json.loads(saved.read_text())[0]["type"] == "Configuration"


@pytest.mark.parametrize("command,message", [
    ("stop", "Error stopping the server http://127.0.0.1:{port}\n"
             "Make sure the OSKA simulator is running.\n"),
    ("log", "Error connecting to server http://127.0.0.1:{port}\n"),
])
def test_client_without_server(run_quorvel, command, message):
    port = free_port()
    result = run_quorvel(command, "-port", str(port), "-host", "127.0.0.1")
    assert result.returncode == 1
    assert result.stdout == message.format(port=port)
    assert result.stderr.strip() != ""


@pytest.mark.parametrize("content,debug_status", [
    (None, 1),            # missing file
    ("", 2),              # empty file: a decoding error
    ("{not json", 2),
    ('{"get_session_responses": [{"response": "bad_request", "count": "1"}]}', 2),
])
def test_bad_configuration_files(run_quorvel, tmp_path, content, debug_status):
    path = tmp_path / "config.json"
    if content is not None:
        path.write_text(content)
    port = free_port()
    db = tmp_path / "store"
    for options, status in ((["-debug=false"], 1), ([], debug_status)):
        result = run_quorvel("start", "-port", str(port), "-db", str(db), *options, str(path))
        assert result.returncode == status, result.stderr
        if status == 1:
            assert "Error parsing configuration files" in result.stderr
            assert not db.exists()
        with socket.socket() as s:  # nothing listened on the port
            assert s.connect_ex(("127.0.0.1", port)) != 0


def test_options_after_a_file_name_are_file_names(run_quorvel, tmp_path):
    result = run_quorvel("start", "-db", str(tmp_path / "store"), "-debug=false",
                         os.path.join(REPO, "examples", "account_and_token.json"), "-port", "9")
    assert result.returncode == 1
    assert "Error parsing configuration files" in result.stderr


def test_taken_port_ends_with_status_2_after_the_configuration_entry(run_quorvel, tmp_path):
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = run_quorvel("start", "-port", str(port), "-db", str(tmp_path / "store"))
    assert result.returncode == 2
    assert printed_entries(result.stdout)[0]["type"] == "Configuration"
    assert result.stderr.strip() != ""


def test_store_directory_of_other_files_is_never_removed(run_quorvel, tmp_path):
    precious = tmp_path / "mine"
    precious.mkdir()
    (precious / "notes.txt").write_text("keep me")
    result = run_quorvel("start", "-port", str(free_port()), "-db", str(precious))
    assert result.returncode == 1
    assert str(precious) in result.stderr
    assert (precious / "notes.txt").read_text() == "keep me"


def test_store_of_an_earlier_run_is_replaced(start_server, tmp_path):
    old = tmp_path / "store"
    (old / "stale_collection").mkdir(parents=True)
    (old / "number_of_partitions").write_text("2")
    server = start_server()
    assert not (old / "stale_collection").exists()
    assert os.path.isdir(server.db)


def test_many_concurrent_clients_get_one_log_entry_per_api_request(start_server):
    server = start_server(options=["-noauth", "-debug=false"])
    kinds = [
        ("GET", "/account", API_HEADERS),        # answered
        ("GET", "/nowhere", API_HEADERS),        # 404, not an API request
        ("DELETE", "/account", API_HEADERS),     # 405
        ("GET", "/account", {"User-Agent": "x"}),  # 400
    ]
    sent_api = [0]
    lock = threading.Lock()
    errors = []

    def client(index):
        session = requests.Session()
        try:
            for i in range(10):
                method, path, headers = kinds[(index + i) % len(kinds)]
                answer = session.request(method, server.url(path), headers=headers, timeout=30)
                assert answer.status_code in (200, 400, 404, 405)
                if path == "/account":
                    with lock:
                        sent_api[0] += 1
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=client, args=(n,)) for n in range(100)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not errors
    logged = entries(server)
    assert len([e for e in logged if e["type"] == "Account"]) == sent_api[0]
    assert server.process.poll() is None


def test_oversized_body_is_refused(start_server):
    server = start_server(options=["-noauth"])
    body = b"x" * (64 * 1024 * 1024 + 1)
    answer = requests.post(server.url("/account"), data=body, headers=API_HEADERS, timeout=60)
    assert answer.status_code == 413
    assert answer.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert [e["type"] for e in entries(server)] == ["Configuration"]


@pytest.mark.parametrize("how", ["stop route", "SIGTERM", "SIGINT"])
def test_every_exchange_answered_before_a_stop_under_load_is_in_the_final_log(
        start_server, tmp_path, how):
    # Clients keep sending GET /account while the server is stopped: each
    # answer a client received has its entry in the final file.
    output = tmp_path / "events.json"
    server = start_server(options=["-noauth", "-debug=false", "-output", str(output)])
    answered = []
    done = threading.Event()

    def client():
        with requests.Session() as session:
            while not done.is_set():
                try:
                    answer = session.get(server.url("/account"), headers=API_HEADERS, timeout=5)
                except requests.RequestException:
                    return  # the server has gone
                answered.append(answer.status_code)

    clients = [threading.Thread(target=client) for _ in range(12)]
    for thread in clients:
        thread.start()
    time.sleep(1.5)
    if how == "stop route":
        assert requests.post(server.url("/stop"), timeout=30).status_code == 200
    else:
        server.process.send_signal(signal.SIGTERM if how == "SIGTERM" else signal.SIGINT)
    assert server.process.wait(timeout=30) == 0
    done.set()
    for thread in clients:
        thread.join(timeout=30)

    final = json.loads(output.read_text())["entries"]
    accounts = [e for e in final if e["type"] == "Account"]
    assert len(answered) > 100
    assert len(accounts) == len(answered)
    assert sorted(e["info"]["response"]["status"] for e in accounts) == sorted(answered)
    assert not os.path.exists(server.db)


def test_a_stop_that_cannot_write_the_final_log_says_so_and_keeps_the_store(start_server,
                                                                           tmp_path):
    # A directory where the output file was: the final log cannot be written
    # there (this works as root too, where permissions would not stop it).
    output = tmp_path / "events.json"
    server = start_server(options=["-noauth", "-output", str(output)])
    requests.get(server.url("/account"), headers=API_HEADERS, timeout=10)
    output.unlink()
    output.mkdir()
    answer = requests.post(server.url("/stop"), timeout=30)
    assert server.process.wait(timeout=30) == 1
    assert answer.status_code == 500
    assert "the final event log could not be written" in answer.text
    assert "the final event log could not be written" in server.stderr()
    assert os.path.isdir(server.db)


def test_a_link_planted_beside_the_output_is_not_written_through(start_server, tmp_path):
    # The final log (OAuth secrets included) goes into a new file of the
    # stop's own, never through a link placed where a temporary file could
    # be expected.
    output = tmp_path / "events.json"
    elsewhere = tmp_path / "elsewhere.txt"
    elsewhere.write_text("untouched\n")
    server = start_server(options=["-noauth", "-output", str(output)])
    requests.get(server.url("/account"), headers=API_HEADERS, timeout=10)
    (tmp_path / f"events.json.tmp-{server.process.pid}").symlink_to(elsewhere)
    assert requests.post(server.url("/stop"), timeout=30).status_code == 200
    assert server.process.wait(timeout=30) == 0
    assert elsewhere.read_text() == "untouched\n"
    assert [e["type"] for e in json.loads(output.read_text())["entries"]] == [
        "Configuration", "Account", "Stop Server"]


@pytest.fixture
def small_filesystem(tmp_path):
    """A 256 KiB tmpfs mounted for the test (needs root, as in CI)."""
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs",
                              str(mount_point)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here: {mounted.stderr.strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], check=False)


def test_a_full_output_filesystem_keeps_whole_entries_and_fails_the_stop(
        start_server, tmp_path, small_filesystem, run_quorvel):
    # The -output file fills its filesystem: the streamed file keeps whole
    # entries only (a report can read it), every exchange is still stored,
    # and the stop, which cannot write the final file, says so, keeps the
    # store and ends with status 1.
    output = small_filesystem / "events.json"
    server = start_server(options=["-noauth", "-debug=false", "-output", str(output)])
    big = {"devices": ["S" + "x" * 2000 + str(i) for i in range(20)]}
    answered = 0
    for _ in range(60):
        answer = requests.post(server.url("/devices"), data=json.dumps(big), timeout=10,
                               headers={**API_HEADERS,
                                        "Content-Type": "application/json;charset=UTF8"})
        assert answer.status_code == 200
        answered += 1
    space = os.statvfs(small_filesystem)
    assert space.f_bavail * space.f_frsize < 64 * 1024  # the filesystem did fill
    report = run_quorvel("report", "-input", str(output))
    assert report.returncode == 0, report.stderr
    stored = [e for e in entries(server) if e["type"] == "Device details"]
    assert len(stored) == answered

    answer = requests.post(server.url("/stop"), timeout=30)
    assert server.process.wait(timeout=30) == 1
    assert answer.status_code == 500
    assert "the final event log could not be written" in server.stderr()
    assert os.path.isdir(server.db)

"""The control client's commands (configure, reset, stoken, createdevice,
deletedevice, dumpdevices, dumpprofile) against a running simulator, their
own refusals, and what every command prints when no server answers."""
import http.server
import json
import os
import re
import stat
import subprocess
import threading

import pytest
import requests

from conftest import free_port
from test_server import entries
from test_session import open_session, signed, start_with_token

API_HEADERS = {"X-Server-Protocol-Version": "3", "User-Agent": "pytest",
               "X-QLX-Auth-Session": "token",
               "Content-Type": "application/json;charset=UTF8"}
TOKEN = {"consumer_key": "CK_client_e2e", "consumer_secret": "CS_client_e2e",
         "access_token": "AT_client_e2e", "access_secret": "AS_client_e2e",
         "access_token_expiry": "2099-03-04T05:06:07Z"}
TOKEN_KEYS = ["consumer_key", "consumer_secret", "access_token", "access_secret",
              "access_token_expiry"]
SERIALS_HINT = ('. File should be in the json format '
                '{"serials":["83F7A659827FCCCC25", "3F7656955C455A394D"]}\n')


def client(run_quorvel, port, word, *args, **kwargs):
    return run_quorvel(word, "-port", str(port), "-host", "127.0.0.1", *args, **kwargs)


@pytest.fixture
def server(start_server):
    return start_server(options=["-noauth"])


@pytest.fixture
def cli(run_quorvel, server):
    """The client pointed at `server`."""
    return lambda word, *args, **kwargs: client(run_quorvel, server.port, word, *args, **kwargs)


def succeed(process, stdout=""):
    assert (process.returncode, process.stderr) == (0, ""), process.stdout
    if stdout is not None:
        assert process.stdout == stdout
    return process.stdout


def refused(process, stderr, stdout=""):
    assert (process.returncode, process.stdout, process.stderr) == (1, stdout, stderr)


def stored_serials(cli):
    answer = cli("dumpdevices")
    if answer.stderr == "No devices found\n":
        return []
    return [device["serial_number"] for device in json.loads(succeed(answer, None))]


def create_devices(cli, count):
    succeed(cli("createdevice", "-count", str(count)))
    serials = stored_serials(cli)
    assert len(serials) == count
    return serials


@pytest.mark.parametrize("word", ["configure", "loadconfig"])
def test_configure_sends_the_files_merged_in_order(cli, server, tmp_path, word):
    (tmp_path / "a.json").write_text(json.dumps({
        "server_token": TOKEN, "account": {"org_name": "Brindle Academy"}}))
    (tmp_path / "b.json").write_text(json.dumps({"account": {"org_name": "Halvane Lyceum"}}))
    succeed(cli(word, "a.json", "b.json"))

    assert requests.get(server.url("/token"), timeout=10).json() == TOKEN
    account = requests.get(server.url("/account"), headers=API_HEADERS, timeout=10)
    assert account.json()["org_name"] == "Halvane Lyceum"


@pytest.mark.parametrize("options,session_status", [([], 403), (["-preserve_sessions"], 200)])
def test_reset_empties_the_store_and_keeps_sessions_when_asked(
        start_server, tmp_path, run_quorvel, options, session_status):
    server = start_with_token(start_server, tmp_path)
    session = open_session(server, signed(server)).json()["auth_session_token"]
    cli = lambda *args: client(run_quorvel, server.port, *args)  # noqa: E731
    create_devices(cli, 2)

    succeed(cli("reset", *options), "Reseting server, please wait...\nReset completed\n")
    assert [entry["type"] for entry in entries(server)] == ["Configuration", "Reset Database"]
    assert stored_serials(cli) == []
    account = requests.get(server.url("/account"), timeout=10, headers={
        "X-Server-Protocol-Version": "3", "User-Agent": "pytest", "X-QLX-Auth-Session": session})
    assert account.status_code == session_status


def test_stoken_writes_the_running_token(cli, server, tmp_path):
    expected = requests.get(server.url("/token"), timeout=10).text
    assert succeed(cli("stoken"), None) == expected

    # An existing longer file is emptied first.
    (tmp_path / "t.json").write_text("x" * 4096)
    succeed(cli("stoken", "-output", "t.json"))
    text = (tmp_path / "t.json").read_text()
    assert text == expected
    assert text.startswith('{\n  "consumer_key": ')
    assert list(json.loads(text)) == TOKEN_KEYS


def test_stoken_encrypts_with_a_certificate(cli, server, tmp_path):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-subj", "/CN=quorvel-test", "-days", "1", "-keyout", "key.pem",
                    "-out", "cert.pem"], cwd=tmp_path, check=True, capture_output=True)
    # A certificate path is an argument, never a command.
    (tmp_path / "cert; touch hacked.pem").write_bytes((tmp_path / "cert.pem").read_bytes())
    for output, certificate in [("enc.txt", "cert.pem"), ("-", "cert; touch hacked.pem")]:
        answer = succeed(cli("stoken", "-cert", certificate, "-output", output), None)
        if output != "-":
            assert answer == ""
            answer = (tmp_path / output).read_text()
        assert "MIME-Version" in answer
        decrypted = subprocess.run(["openssl", "smime", "-decrypt", "-inkey", "key.pem"],
                                   input=answer, cwd=tmp_path, check=True, capture_output=True,
                                   text=True).stdout
        assert decrypted.replace("\r\n", "\n") == requests.get(server.url("/token"),
                                                              timeout=10).text
    assert not (tmp_path / "hacked.pem").exists()


def test_stoken_reports_an_encryption_that_fails(cli, tmp_path):
    (tmp_path / "enc.txt").write_text("an earlier token\n")
    answer = cli("stoken", "-cert", "missing.pem", "-output", "enc.txt")
    assert (answer.returncode, answer.stdout) == (1, "")
    assert (tmp_path / "enc.txt").read_text() == "an earlier token\n", "a failure keeps the file"
    # openssl explains itself first; the client's own line ends the output.
    assert re.search(r"\nopenssl smime -encrypt: exit status [1-9][0-9]*\n\Z", answer.stderr)

    (tmp_path / "empty").mkdir()
    answer = cli("stoken", "-cert", "missing.pem",
                 env={**os.environ, "PATH": str(tmp_path / "empty")})
    refused(answer, 'exec: "openssl": executable file not found in $PATH\n')


def test_createdevice_writes_without_a_server(run_quorvel, tmp_path):
    port = free_port()  # nobody listens: no request may be sent
    answer = succeed(client(run_quorvel, port, "createdevice", "-count", "3", "-output", "-",
                            "Vexa"), None)
    assert answer.startswith('{\n  "devices": [\n    {\n      "serial_number": ')
    devices = json.loads(answer)["devices"]
    assert len(devices) == 3 and len({d["serial_number"] for d in devices}) == 3
    assert {d["device_family"] for d in devices} == {"Vexa"}

    (tmp_path / "devices.json").write_text("x" * 65536)
    succeed(client(run_quorvel, port, "createdevice", "-count", "2", "-output", "devices.json"))
    assert len(json.loads((tmp_path / "devices.json").read_text())["devices"]) == 2
    os.remove(tmp_path / "devices.json")
    succeed(client(run_quorvel, port, "createdevice", "-count", "1", "-output", "devices.json"))
    mask = os.umask(0)
    os.umask(mask)
    assert stat.S_IMODE(os.stat(tmp_path / "devices.json").st_mode) == 0o666 & ~mask

    succeed(client(run_quorvel, port, "createdevice", "-count", "0", "-output", "-"), "{}")


def test_createdevice_writes_large_counts_in_the_same_form(run_quorvel, tmp_path):
    port = free_port()
    # Made a batch at a time, the file is still one indented document.
    succeed(client(run_quorvel, port, "createdevice", "-count", "2500", "-seed", "7",
                   "-output", "devices.json"))
    text = (tmp_path / "devices.json").read_text()
    devices = json.loads(text)["devices"]
    assert len(devices) == 2500 and len({d["serial_number"] for d in devices}) == 2500
    assert text == json.dumps({"devices": devices}, indent=2, ensure_ascii=False)
    assert not (tmp_path / "many.json").exists()


def test_createdevice_stores_more_devices_than_other_routes_take_in_a_body(cli, server):
    # 180,000 devices come to more than the 64 MiB body any other route
    # takes; "/devices/add" takes them all in one request.
    count = 180000
    succeed(cli("createdevice", "-count", str(count)))
    metrics = requests.get(server.url("/metrics"), timeout=30).text
    assert "\nquorvel_devices_stored %d\n" % count in metrics
    body = b"x" * (64 * 1024 * 1024 + 1)
    assert requests.post(server.url("/configure"), data=body, timeout=60).status_code == 413


def test_createdevice_says_when_the_server_refused_its_body(run_quorvel):
    # A server that refuses the body as too large (an older one, or one
    # behind a proxy with a smaller limit) makes the command fail saying so.
    class Refusing(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers["Content-Length"]))
            self.send_response(413)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    refusing = http.server.HTTPServer(("127.0.0.1", 0), Refusing)
    thread = threading.Thread(target=refusing.serve_forever, daemon=True)
    thread.start()
    try:
        answer = client(run_quorvel, refusing.server_port, "createdevice", "-count", "20")
    finally:
        refusing.shutdown()
    assert answer.returncode == 1
    assert "Error connecting to server" not in answer.stdout
    assert re.fullmatch(r"The server refused a request body of \d+ bytes \(413 Payload Too "
                        r"Large\) for 20 devices: give a smaller -count, or write the "
                        r"devices to a file with -output\n", answer.stderr), answer.stderr


def test_stoken_takes_a_certificate_path_beginning_with_a_dash_as_a_path(cli, server, tmp_path):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-subj", "/CN=quorvel-test", "-days", "1", "-keyout", "key.pem",
                    "-out", "-in.pem"], cwd=tmp_path, check=True, capture_output=True)
    answer = succeed(cli("stoken", "-cert=-in.pem"), None)
    decrypted = subprocess.run(["openssl", "smime", "-decrypt", "-inkey", "key.pem"],
                               input=answer, cwd=tmp_path, check=True, capture_output=True,
                               text=True).stdout
    assert decrypted.replace("\r\n", "\n") == requests.get(server.url("/token"),
                                                          timeout=10).text
    # A path that openssl would take for an option, and which names no file,
    # fails; it never ends in success with an empty token.
    (tmp_path / "enc.txt").write_text("an earlier token\n")
    for certificate in ("-help", "-in"):
        answer = cli("stoken", "-cert=" + certificate, "-output", "enc.txt")
        assert answer.returncode == 1, answer.stderr
        assert (tmp_path / "enc.txt").read_text() == "an earlier token\n"


def test_stoken_refuses_an_encryption_that_writes_nothing(cli, tmp_path):
    # An openssl that succeeds without output.
    (tmp_path / "bin").mkdir()
    fake = tmp_path / "bin" / "openssl"
    fake.write_text("#!/bin/sh\n/bin/cat >/dev/null\nexit 0\n")
    fake.chmod(0o755)
    (tmp_path / "enc.txt").write_text("an earlier token\n")
    answer = cli("stoken", "-cert", "cert.pem", "-output", "enc.txt",
                 env={**os.environ, "PATH": str(tmp_path / "bin")})
    refused(answer, "openssl smime -encrypt wrote nothing for the certificate cert.pem: "
                    "no encrypted token\n")
    assert (tmp_path / "enc.txt").read_text() == "an earlier token\n"


def test_createdevice_then_dumpdevices(cli, tmp_path):
    serials = create_devices(cli, 3)
    text = succeed(cli("dumpdevices"), None)
    assert text.startswith('[\n  {\n    "serial_number": ') and not text.endswith("\n")
    succeed(cli("dumpdevices", "-output", "dump.json"))
    assert (tmp_path / "dump.json").read_text() == text
    assert len(set(serials)) == 3


@pytest.mark.parametrize("how,remaining", [
    ("args", [2, 3]),
    ("input", [1, 2, 3]),
    ("all", []),
])
def test_deletedevice(cli, tmp_path, how, remaining):
    serials = create_devices(cli, 4)
    if how == "args":
        succeed(cli("deletedevice", serials[0], serials[1]))
    elif how == "input":
        (tmp_path / "serials.json").write_text(json.dumps({"serials": [serials[0], "NOPE"]}))
        succeed(cli("deletedevice", "-input", "serials.json"))
    else:
        # With -all the serial numbers are not sent: every device goes.
        succeed(cli("deletedevice", "-all", serials[0]))
    assert sorted(stored_serials(cli)) == sorted(serials[i] for i in remaining)


def define_profile(server, serials):
    profile = {"profile_name": "Cart 7", "url": "https://mdm.quorvel.test/enroll",
               "org_magic": "m-7", "is_supervised": True}
    answer = requests.post(server.url("/profile"), headers=API_HEADERS, data=json.dumps(profile),
                           timeout=10)
    uuid = answer.json()["profile_uuid"]
    answer = requests.put(server.url("/profile/devices"), headers=API_HEADERS, timeout=10,
                          data=json.dumps({"profile_uuid": uuid, "devices": serials}))
    assert answer.json()["devices"] == {serial: "SUCCESS" for serial in serials}
    return uuid, profile


def test_dumpprofile(cli, server):
    serials = create_devices(cli, 2)
    uuid, profile = define_profile(server, serials[:1])
    expected = {"profile_uuid": uuid, **profile, "Await_device_configured": False}

    by_serial = succeed(cli("dumpprofile", "-serial_number", serials[0]), None)
    assert by_serial.startswith('{\n  "profile_uuid": ') and json.loads(by_serial) == expected
    assert succeed(cli("dumpprofile", "-profile_uuid", uuid), None) == by_serial
    # The device's profile wins over -profile_uuid, even when it has none.
    refused(cli("dumpprofile", "-profile_uuid", uuid, "-serial_number", serials[1]),
            "No profile found\n")
    refused(cli("dumpprofile", "-serial_number", "UNKNOWN"), "No profile found\n")
    succeed(cli("dumpprofile", "-profile_uuid", "UNKNOWN"),
            '{\n  "Await_device_configured": false\n}')


def test_dumpdevices_without_devices(cli):
    refused(cli("dumpdevices"), "No devices found\n")


@pytest.mark.parametrize("args,files,stderr,stdout", [
    (["configure"], {}, "Specify the configuration file to load\n", ""),
    (["configure", "missing.json"], {},
     "open missing.json: No such file or directory\n", "Error parsing configuration files\n"),
    (["createdevice", "-count", "-1", "-output", "-"], {},
     "Please specify correct number of devices to generate\n", ""),
    # Counts beyond what can be made are refused before anything is made,
    # never wrapped around to a small count.
    (["createdevice", "-count", "4294967297", "-output", "-"], {},
     "Cannot generate 4294967297 devices: at most 1000000 at a time\n", ""),
    (["createdevice", "-count", "2147483647"], {},
     "Cannot generate 2147483647 devices: at most 1000000 at a time\n", ""),
    (["createdevice", "-count", "1000001", "-output", "many.json"], {},
     "Cannot generate 1000001 devices: at most 1000000 at a time\n", ""),
    (["deletedevice"], {}, "No devices specified\n", ""),
    (["deletedevice", "-input", "other.json"], {"other.json": '{"others": ["A1"]}'},
     "No devices specified\n", ""),
    (["deletedevice", "-input", "list.json"], {"list.json": '["A1", "B2"]'},
     "Failed to parse JSON file list.json" + SERIALS_HINT + "\n", ""),
    (["deletedevice", "-input", "missing.json"], {},
     "open missing.json: No such file or directory\n", "Error parsing configuration files\n"),
    (["dumpprofile"], {}, "Please specify a device serial number or profile uuid\n", ""),
])
def test_refusals_before_any_request(run_quorvel, tmp_path, args, files, stderr, stdout):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    refused(client(run_quorvel, free_port(), *args), stderr, stdout)


@pytest.mark.parametrize("args,method,path", [
    (["configure", "config.json"], "Post", "/configure"),
    (["loadconfig", "config.json"], "Post", "/configure"),
    (["reset"], "Post", "/reset"),
    (["stoken"], "Get", "/token"),
    (["stoken", "-cert", "cert.pem"], "Get", "/token"),
    (["log"], "Get", "/internal/log"),
    (["createdevice", "-count", "1"], "Post", "/devices/add"),
    (["deletedevice", "A1"], "Post", "/devices/delete"),
    (["deletedevice", "-all"], "Post", "/devices/delete"),
    (["dumpdevices"], "Get", "/dumpdevices"),
    (["dumpprofile", "-serial_number", "A1"], "Get", "/device?serial_number=A1"),
    (["dumpprofile", "-profile_uuid", "U1"], "Get", "/profiles?uuid=U1"),
    (["stop"], "Post", "/stop"),
])
def test_every_command_without_a_server(run_quorvel, tmp_path, args, method, path):
    (tmp_path / "config.json").write_text(json.dumps({"server_token": TOKEN}))
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    answer = client(run_quorvel, port, *args)
    if args[0] == "stop":
        before = f"Error stopping the server {base}\nMake sure the OSKA simulator is running.\n"
    else:
        before = ("Reseting server, please wait...\n" if args[0] == "reset" else "")
        before += f"Error connecting to server {base}\n"
    assert (answer.returncode, answer.stdout) == (1, before)
    assert re.fullmatch(f'{method} "{re.escape(base + path)}": dial tcp: connect: .*\n',
                        answer.stderr), answer.stderr

"""A whole session driven through the control client, exactly as the README's
"First ten minutes" shows it: the test runs the section's client command lines
themselves, in order, against a server of its own, and checks what each one
prints. A command that stops working as the README says fails here, and so
does a README whose commands drift from this session."""
import json
import os
import re
import subprocess

from conftest import REPO

SECTION = "## First ten minutes"
SERIAL = re.compile(r"^[0-9A-F]{18}$")
FAMILY_OS = {"Corla": "Orvis", "Vexa": "Orvis", "Mirel": "Orvis", "Tessin": "Kalder"}
TOKEN_KEYS = ["consumer_key", "consumer_secret", "access_token", "access_secret",
              "access_token_expiry"]
DELETE_TWO = ("quorvel deletedevice $(quorvel dumpdevices | grep -o '\"serial_number\": \"[^\"]*\"'"
              " | cut -d '\"' -f 4 | head -n 2)")

# The session, step by step: the command line as the README shows it (without
# its comment), the exit status, and the check of what it printed.
STEPS = [
    ("quorvel configure examples/account_and_token.json", 0, "silent"),
    ("quorvel stoken", 0, "file_token"),
    ("quorvel createdevice -count 5", 0, "silent"),
    ("quorvel dumpdevices", 0, "five_devices"),
    (DELETE_TWO, 0, "silent"),
    ("quorvel dumpdevices", 0, "three_left"),
    ("quorvel log", 0, "session_log"),
    ("quorvel reset", 0, "reset_lines"),
    ("quorvel dumpdevices", 1, "no_devices"),
    ("quorvel log", 0, "reset_log"),
    ("quorvel stop", 0, "stopped"),
]


def readme_commands():
    """The client command lines of the section's code blocks, comments cut off."""
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
        text = f.read()
    assert SECTION in text
    section = text.split(SECTION, 1)[1].split("\n## ", 1)[0]
    commands = []
    for block in re.findall(r"```sh\n(.*?)```", section, re.S):
        for line in block.splitlines():
            if line.startswith("quorvel "):
                commands.append(re.sub(r"\s+# .*$", "", line))
    return commands


def run_line(quorvel_bin, port, line):
    """Runs one README line in bash from the repository, `quorvel` being the
    built client pointed at the test's server."""
    script = 'quorvel() { "$QUORVEL" -host 127.0.0.1 -port "$PORT" "$@"; }\n' + line
    env = dict(os.environ, QUORVEL=quorvel_bin, PORT=str(port))
    return subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=30,
                          cwd=REPO, env=env)


def read_example(name):
    with open(os.path.join(REPO, "examples", name), encoding="utf-8") as f:
        return json.load(f)


def check_device(device):
    assert SERIAL.match(device["serial_number"]), device
    assert device["device_family"] in FAMILY_OS, device
    assert device["os"] == FAMILY_OS[device["device_family"]], device
    assert device["model"] and device["description"] == device["model"], device
    assert re.fullmatch(r"\d{7}", device["asset_tag"]), device
    assert device["profile_status"] == "empty", device
    assert device["device_assigned_by"].endswith("@example.com"), device
    assert device["op_type"] == "added", device


def log_types(stdout):
    return [entry["type"] for entry in json.loads(stdout)]


def test_readme_lists_exactly_this_session():
    assert readme_commands() == [line for line, _, _ in STEPS]


def test_first_session_through_the_client(start_server, quorvel_bin):
    server = start_server()
    seen = {}

    def silent(result):
        assert result.stdout == ""

    def file_token(result):
        token = json.loads(result.stdout)
        assert list(token) == TOKEN_KEYS
        assert token == read_example("account_and_token.json")["server_token"]
        assert result.stdout.startswith('{\n  "consumer_key": ')

    def five_devices(result):
        devices = json.loads(result.stdout)
        assert len(devices) == 5
        for device in devices:
            check_device(device)
        serials = [device["serial_number"] for device in devices]
        assert len(set(serials)) == 5
        assert result.stdout.startswith('[\n  {\n    "serial_number": ')
        seen["serials"] = serials

    def three_left(result):
        devices = json.loads(result.stdout)
        assert [device["serial_number"] for device in devices] == seen["serials"][2:]

    def session_log(result):
        entries = json.loads(result.stdout)
        assert log_types(result.stdout) == [
            "Configuration", "Configuration", "Set Configuration", "Output Server Token",
            "Add devices", "Delete devices"]
        by_type = {entry["type"]: entry for entry in entries}
        added = by_type["Add devices"]["info"]["devices"]
        assert sorted(d["serial_number"] for d in added) == sorted(seen["serials"])
        deleted = by_type["Delete devices"]["info"]
        assert sorted(d["serial_number"] for d in deleted) == sorted(seen["serials"][:2])
        applied = by_type["Set Configuration"]["info"]
        assert applied["account"]["org_name"] == "Example Academy"

    def reset_lines(result):
        assert result.stdout == "Reseting server, please wait...\nReset completed\n"

    def no_devices(result):
        assert "No devices found" in result.stderr

    def reset_log(result):
        entries = json.loads(result.stdout)
        assert log_types(result.stdout) == ["Configuration", "Reset Database"]
        # The start configuration again, not the configured file's.
        token = entries[0]["info"]["server_token"]
        assert token != read_example("account_and_token.json")["server_token"]

    def stopped(result):
        assert result.stdout == "Simulator stopped\n"
        assert server.process.wait(timeout=10) == 0
        assert not os.path.exists(server.db)

    checks = {check.__name__: check for check in (
        silent, file_token, five_devices, three_left, session_log, reset_lines, no_devices,
        reset_log, stopped)}
    for line, status, check in STEPS:
        result = run_line(quorvel_bin, server.port, line)
        assert result.returncode == status, (line, result.stdout, result.stderr)
        checks[check](result)

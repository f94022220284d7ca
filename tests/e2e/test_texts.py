"""The documentation texts: `quorvel help` carries every section in order, and
every configuration example under examples/ is valid, uses only the keys and
value types of the configuration records, names responses that its API's table
holds, and is printed verbatim in the help text."""
import glob
import json
import os
import re
import subprocess

import pytest

QUORVEL = os.environ.get("QUORVEL_BIN", "")
if not QUORVEL or not os.path.isfile(QUORVEL):
    pytest.skip("QUORVEL_BIN is not set or does not name a built quorvel",
                allow_module_level=True)

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TEXTS = os.path.join(REPO, "server", "cli", "texts")
EXAMPLES = sorted(glob.glob(os.path.join(REPO, "examples", "*.json")))

HEADINGS = [
    "DESCRIPTION", "SYNOPSIS", "COMMANDS",
    "OPTIONS", "EXAMPLES", "CONFIGURATION FORMAT", "CONFIGURATION CATEGORIES",
    "CONFIGURATION KEYS", "DEVICE RECORD KEYS", "VALID RESPONSES PER API",
    "CONFIGURATION EXAMPLES",
]
# Example blocks stand in the help text indented by this many spaces.
EXAMPLE_INDENT = " " * 8

# The configuration records: a dict is an object with these keys, [x] a list of x.
DEVICE = {key: str for key in (
    "serial_number", "model", "description", "color", "asset_tag", "profile_status",
    "profile_uuid", "profile_assign_time", "profile_push_time", "device_assigned_date", "os",
    "device_family", "device_assigned_by", "response_status", "op_type", "op_date",
    "mod_timestamp")}
ACTION = {"interval_in_seconds": int, "initial_delay_in_seconds": int,
          "devices_per_event": int, "max_event_count": int,
          "device_list": [DEVICE], "device_types": [str]}
# A delay: whole milliseconds, or [min, max]; a tuple is one of its shapes.
DELAY = (int, [int])
RESPONSE = {"device_list": [DEVICE], "response": str, "count": int, "retry_after": str,
            "delay_ms": DELAY, "fault": str, "dribble_ms": int}
FAULTS = {"reset", "close", "no_answer", "truncate", "dribble"}
RESPONSE_LISTS = (
    "get_session_responses", "get_account_responses", "post_server_devices_responses",
    "post_devices_sync_responses", "post_devices_responses", "post_devices_disown_responses",
    "post_profile_responses", "put_profile_devices_responses", "get_profile_responses",
    "delete_profile_devices_responses")
CONFIGURATION = {
    "account": {key: str for key in (
        "server_name", "server_uuid", "facilitator_id", "org_phone", "org_name", "org_email",
        "org_address", "org_type", "org_version", "admin_id")},
    "server_token": {key: str for key in (
        "consumer_key", "consumer_secret", "access_token", "access_secret",
        "access_token_expiry")},
    "device_insertions": ACTION,
    "device_deletions": ACTION,
    **{key: [RESPONSE] for key in RESPONSE_LISTS},
    "latency": {path: {"delay_ms": DELAY} for path in (
        "/session", "/account", "/server/devices", "/devices/sync", "/devices",
        "/devices/disown", "/profile", "/profile/devices")},
}


def check_shape(value, shape, path="$"):
    if isinstance(shape, tuple):
        errors = []
        for option in shape:
            try:
                return check_shape(value, option, path)
            except AssertionError as error:
                errors.append(str(error))
        raise AssertionError("; ".join(errors))
    if isinstance(shape, dict):
        assert isinstance(value, dict), f"{path} should be an object"
        for key, item in value.items():
            assert key in shape, f"{path}: unknown key {key!r}"
            check_shape(item, shape[key], f"{path}.{key}")
    elif isinstance(shape, list):
        assert isinstance(value, list), f"{path} should be a list"
        for i, item in enumerate(value):
            check_shape(item, shape[0], f"{path}[{i}]")
    elif shape is int:
        assert isinstance(value, int) and not isinstance(value, bool), f"{path}: integer"
    else:
        assert isinstance(value, shape), f"{path}: {shape.__name__}"


def run(*args):
    return subprocess.run([QUORVEL, *args], capture_output=True, text=True, timeout=30)


@pytest.fixture(scope="module")
def help_text():
    result = run("help")
    assert result.returncode == 0
    return result.stdout


@pytest.fixture(scope="module")
def response_tables(help_text):
    """Per response list key: {response name: status}, read from VALID RESPONSES PER API."""
    section = help_text.split("\nVALID RESPONSES PER API\n")[1].split("\nCONFIGURATION EXAMPLES\n")[0]
    tables, current = {}, None
    for line in section.splitlines():
        header = re.match(r"    \S.*\s\"(\w+_responses)\"$", line)
        row = re.match(r"      \"(\w+)\"\s+(\d{3})\s", line)
        if header:
            current = tables.setdefault(header.group(1), {})
        elif row and current is not None:
            current[row.group(1)] = int(row.group(2))
    assert sorted(tables) == sorted(RESPONSE_LISTS)
    return tables


def test_help_has_every_section_in_order(help_text):
    lines = help_text.splitlines()
    positions = [lines.index(heading) for heading in HEADINGS]
    assert positions == sorted(positions)


def test_text_files_are_plain_ascii_with_short_lines():
    for name in ("description.txt", "options.txt", "acknowledgments.txt"):
        with open(os.path.join(TEXTS, name), "rb") as f:
            data = f.read()
        assert data.isascii() and b"\t" not in data, name
        assert not data.endswith(b"\n"), f"{name}: the program adds the final newline"
        assert max(len(line) for line in data.split(b"\n")) <= 100, name


def test_there_are_examples():
    assert len(EXAMPLES) >= 6


@pytest.mark.parametrize("path", EXAMPLES, ids=os.path.basename)
def test_example_is_valid_and_printed(path, help_text, response_tables):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    configuration = json.loads(text)
    check_shape(configuration, CONFIGURATION)

    for key in RESPONSE_LISTS:
        for entry in configuration.get(key, []):
            name = entry["response"].strip().lower()
            assert name in response_tables[key], f"{key}: {name!r} is not in its table"
            assert entry.get("count", 0) >= 1, f"{key}: {name!r} would never be used"
            if response_tables[key][name] == 200 and name != "expected_response":
                devices = entry.get("device_list", [])
                assert devices and all(d.get("serial_number") for d in devices), name
            if "retry_after" in entry:
                assert response_tables[key][name] == 429, f"{key}: retry_after on {name!r}"
            if "fault" in entry:
                assert entry["fault"] in FAULTS, f"{key}: fault {entry['fault']!r}"
            if "dribble_ms" in entry:
                assert entry.get("fault") == "dribble", f"{key}: dribble_ms without dribble"

    block = "\n".join(EXAMPLE_INDENT + line if line else line
                      for line in text.rstrip("\n").split("\n"))
    assert "\n" + block + "\n" in help_text + "\n"
    assert f"(examples/{os.path.basename(path)})" in help_text
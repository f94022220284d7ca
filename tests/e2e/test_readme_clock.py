"""The README's "Testing time" steps, run exactly as written: every command
line of the section's code block runs in bash, in order, in a fresh
directory, with `quorvel` being the built binary on a port of the test's own,
in the UTC zone (so the dates read as the README shows them), and what each
line prints is checked. A step that stops working as the README says fails
here, and so does a README whose steps drift from this list."""
import os
import time

import requests

from conftest import REPO, free_port
from readme_steps import readme_lines, run_steps

SECTION = "## Testing time: sessions, cursors and churn in seconds"

# The example's insertions: 10 s delay, then every 30 s, four events.
DUE = ["2030-01-01T00:00:40Z", "2030-01-01T00:01:10Z", "2030-01-01T00:01:40Z",
       "2030-01-01T00:02:10Z"]

# The steps: the line, the exit status, and what it must print (a regular
# expression searched for in standard output followed by standard error).
STEPS = [
    ("quorvel start -seed 4242 -clock_start 2030-01-01T00:00:00Z "
     "examples/scheduled_insertions.json &", None, None),
    ("quorvel clock", 0, r"^Simulator time: 2030-01-01T00:00:\d\dZ\nOffset: \d+ s\n$"),
    ("quorvel clock -advance 25h", 0, r"^Simulator time: 2030-01-02T01:00:\d\dZ\nOffset: \d+ s\n$"),
    ("quorvel log | grep -A1 '\"Insert generated devices\"'", 0,
     "(?s)" + ".*?".join(f'"type": "Insert generated devices",\n\\s*"date": "{due}"'
                         for due in DUE)),
    ("quorvel clock -set 2030-01-09T00:00:00Z", 0, r"^Simulator time: 2030-01-09T00:00:\d\dZ\n"),
    ("quorvel clock -set 2030-01-01T00:00:00Z", 1, r"never goes back"),
    ("quorvel stop", 0, r"^Simulator stopped\n$"),
]

PRELUDE = """
quorvel() { "$QUORVEL" -port "$PORT" -db "$DB" "$@"; }
"""


def test_readme_clock_steps_work_as_written(quorvel_bin, tmp_path):
    assert readme_lines(SECTION) == [step[0] for step in STEPS]
    (tmp_path / "examples").symlink_to(os.path.join(REPO, "examples"))
    port = free_port()
    env = dict(os.environ, QUORVEL=quorvel_bin, PORT=str(port), DB=str(tmp_path / "store"),
               TZ="UTC")
    run_steps(STEPS, PRELUDE, tmp_path, env, lambda server: wait_until_served(port, server))


def wait_until_served(port, server):
    deadline = time.monotonic() + 10
    while True:
        assert server.poll() is None, server.stderr.read().decode()
        try:
            requests.get(f"http://localhost:{port}/clock", timeout=1)
            return
        except requests.ConnectionError:
            assert time.monotonic() < deadline, "the server did not answer within 10 s"
            time.sleep(0.05)


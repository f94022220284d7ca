"""The README's "The API in your tools: OpenAPI" steps, run exactly as
written: the server starts, curl saves the description it serves, and that
file is docs/openapi.yaml byte for byte. A step that stops working as the
README says fails here, and so does a README whose steps drift from this
list."""
import os
import subprocess
import time

from conftest import REPO, free_port
from readme_steps import QUORVEL_AND_CURL_PRELUDE, readme_lines, run_steps

SECTION = "## The API in your tools: OpenAPI"

# The steps: the line, the exit status, and what it must print (a regular
# expression searched for in standard output followed by standard error).
STEPS = [
    ("quorvel start &", None, None),
    ("curl -s localhost:8080/openapi.yaml -o quorvel-openapi.yaml", 0, r"^$"),
    ("head -n 1 quorvel-openapi.yaml", 0, r"^openapi: 3\.1\.0\n$"),
    ("quorvel stop", 0, r"^Simulator stopped\n$"),
]

def test_readme_openapi_steps_work_as_written(quorvel_bin, tmp_path):
    assert readme_lines(SECTION) == [step[0] for step in STEPS]
    env = dict(os.environ, QUORVEL=quorvel_bin, PORT=str(free_port()),
               DB=str(tmp_path / "store"))
    run_steps(STEPS, QUORVEL_AND_CURL_PRELUDE, tmp_path, env,
              lambda server: wait_until_served(env, server))
    with open(os.path.join(REPO, "docs", "openapi.yaml"), "rb") as f:
        assert (tmp_path / "quorvel-openapi.yaml").read_bytes() == f.read()


def wait_until_served(env, server):
    deadline = time.monotonic() + 10
    while True:
        assert server.poll() is None, server.stderr.read().decode()
        probe = subprocess.run(["curl", "-s", "-o", "/dev/null", "-f",
                                f"http://localhost:{env['PORT']}/clock"])
        if probe.returncode == 0:
            return
        assert time.monotonic() < deadline, "the server did not answer within 10 s"
        time.sleep(0.05)

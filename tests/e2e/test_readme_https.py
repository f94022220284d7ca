"""The README's "Serving HTTPS" steps, run exactly as written: every command
line of the section's code block runs in bash, in order, in a fresh
directory, with `quorvel` being the built binary on a port of the test's own
(curl's "localhost:8080" is pointed at that port the same way), and what
each line prints is checked. A step that stops working as the README says
fails here, and so does a README whose steps drift from this list."""
import os
import subprocess
import time

from conftest import free_port
from readme_steps import QUORVEL_AND_CURL_PRELUDE, readme_lines, run_steps

SECTION = "## Serving HTTPS"

# The steps: how the line starts, the exit status, and what it must print
# (a regular expression searched for in standard output followed by standard
# error).
STEPS = [
    ("quorvel cert -dir tls", 0,
     r"^Serve HTTPS with: quorvel start -tls_cert tls/server\.pem -tls_key tls/server-key\.pem\n"
     r"Add tls/ca\.pem to the trust store of the MDM server"),
    ("quorvel start -tls_cert tls/server.pem -tls_key tls/server-key.pem &", None, None),
    ("curl --cacert tls/ca.pem https://localhost:8080/metrics", 0,
     r"# TYPE quorvel_api_requests_total counter"),
    ("curl -s http://localhost:8080/metrics", 0, r"^This port serves HTTPS only: "),
    ("quorvel -tls -tls_ca tls/ca.pem dumpdevices", 1, r"^No devices found\n$"),
    ("quorvel -tls -tls_ca tls/ca.pem stop", 0, r"^Simulator stopped\n$"),
]

def test_readme_https_steps_work_as_written(quorvel_bin, tmp_path):
    assert readme_lines(SECTION) == [step[0] for step in STEPS]
    env = dict(os.environ, QUORVEL=quorvel_bin, PORT=str(free_port()),
               DB=str(tmp_path / "store"))
    run_steps(STEPS, QUORVEL_AND_CURL_PRELUDE, tmp_path, env,
              lambda server: wait_until_served(tmp_path, env, server))


def wait_until_served(directory, env, server):
    deadline = time.monotonic() + 10
    while True:
        assert server.poll() is None, server.stderr.read().decode()
        probe = subprocess.run(["curl", "-s", "-o", "/dev/null", "--cacert", "tls/ca.pem",
                                f"https://localhost:{env['PORT']}/metrics"], cwd=directory)
        if probe.returncode == 0:
            return
        assert time.monotonic() < deadline, "the server did not answer within 10 s"
        time.sleep(0.05)

"""Runs a README section's shell steps exactly as written: every command
line of the section's one code block runs in bash, in order, in the test's
directory, and each line's exit status and what it prints are checked. A
line ending in "&" starts the server in the background of a shell of its
own, in a process group the test ends should a step fail."""
import os
import re
import signal
import subprocess

from conftest import REPO


def readme_lines(section):
    """The command lines of `section`'s code block, comments dropped."""
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
        text = f.read()
    assert section in text
    body = text.split(section, 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```sh\n(.*?)```", body, re.S)
    assert len(blocks) == 1
    return [re.sub(r"\s+# .*$", "", line) for line in blocks[0].splitlines() if line.strip()]


# A prelude for steps that run `quorvel` and `curl`: `quorvel` is the built
# binary on the test's port and store ($QUORVEL, $PORT, $DB), and curl reaches
# that port where a line says localhost:8080.
QUORVEL_AND_CURL_PRELUDE = """
quorvel() { "$QUORVEL" -port "$PORT" -db "$DB" "$@"; }
curl() { command curl --max-time 10 "${@//localhost:8080/localhost:$PORT}"; }
"""


def run_steps(steps, prelude, cwd, env, wait_until_served):
    """Runs (line, status, printed) steps: `printed` is a regular expression
    searched for in standard output followed by standard error.
    wait_until_served(server) returns once the started server answers."""
    server = None
    try:
        for line, status, printed in steps:
            if line.endswith("&"):
                server = subprocess.Popen(["bash", "-c", prelude + line + "\nwait"], cwd=cwd,
                                          env=env, start_new_session=True,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                wait_until_served(server)
                continue
            done = subprocess.run(["bash", "-c", prelude + line], cwd=cwd, env=env,
                                  capture_output=True, text=True, timeout=30)
            assert done.returncode == status, (line, done.stdout, done.stderr)
            assert re.search(printed, done.stdout + done.stderr), (line, done.stdout, done.stderr)
        assert server.wait(timeout=10) == 0
    finally:
        if server is not None and server.poll() is None:
            os.killpg(server.pid, signal.SIGKILL)
            server.wait(timeout=10)

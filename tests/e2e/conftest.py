"""Shared fixtures of the black-box tests: where the built executables are.
Every answer the tests receive through `requests` is held against
docs/openapi.yaml (openapi_check.py)."""
import os
import subprocess

import pytest

import openapi_check

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def pytest_configure(config):
    if openapi_check.enabled():
        config.pluginmanager.register(openapi_check.AnswerCheck(), "openapi_check")


def _binary(variable, name):
    path = os.path.abspath(os.environ.get(variable) or os.path.join(REPO, "build", "bin", name))
    if not os.path.exists(path):
        pytest.skip(f"{name} is not built ({path})")
    return path


@pytest.fixture(scope="session")
def quorvel_bin():
    return _binary("QUORVEL_BIN", "quorvel")


def docstore_path():
    """The docstore shell under test (DOCSTORE_BIN, else build/bin/docstore)."""
    return _binary("DOCSTORE_BIN", "docstore")


@pytest.fixture(scope="session")
def docstore_bin():
    return docstore_path()


@pytest.fixture
def run_quorvel(quorvel_bin, tmp_path):
    """Runs quorvel with the given arguments and returns the finished process."""

    def run(*args, timeout=30, **kwargs):
        return subprocess.run([quorvel_bin, *args], capture_output=True, text=True,
                              timeout=timeout, cwd=tmp_path, **kwargs)

    return run


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RunningServer:
    """A `quorvel start` child process on a free loopback port."""

    def __init__(self, binary, workdir, args=(), options=(), preexec_fn=None):
        import time
        import requests
        self.port = free_port()
        self.db = os.path.join(workdir, "store")
        self.base = f"http://127.0.0.1:{self.port}"
        self.stdout_path = os.path.join(workdir, "stdout.txt")
        self.stderr_path = os.path.join(workdir, "stderr.txt")
        self.process = subprocess.Popen(
            [binary, "start", "-port", str(self.port), "-db", self.db, *options, *args],
            stdout=open(self.stdout_path, "wb"), stderr=open(self.stderr_path, "wb"), cwd=workdir,
            preexec_fn=preexec_fn)
        deadline = time.monotonic() + 10
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"server ended with {self.process.returncode}: {self.stderr()}")
            try:
                requests.get(self.base + "/ready-check", timeout=1)
                break
            except requests.ConnectionError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def url(self, path):
        return self.base + path

    def stdout(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)


@pytest.fixture
def start_server(quorvel_bin, tmp_path):
    """Starts servers (stopped again at the end of the test)."""
    servers = []

    def start(*args, options=(), preexec_fn=None):
        server = RunningServer(quorvel_bin, str(tmp_path), args, options, preexec_fn)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()

"""Shared fixtures of the black-box tests: where the built executables are."""
import os
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _binary(variable, name):
    path = os.path.abspath(os.environ.get(variable) or os.path.join(REPO, "build", "bin", name))
    if not os.path.exists(path):
        pytest.skip(f"{name} is not built ({path})")
    return path


@pytest.fixture(scope="session")
def quorvel_bin():
    return _binary("QUORVEL_BIN", "quorvel")


@pytest.fixture
def run_quorvel(quorvel_bin, tmp_path):
    """Runs quorvel with the given arguments and returns the finished process."""

    def run(*args, timeout=30, **kwargs):
        return subprocess.run([quorvel_bin, *args], capture_output=True, text=True,
                              timeout=timeout, cwd=tmp_path, **kwargs)

    return run

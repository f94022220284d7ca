"""One process per store directory: a second server or a writing docstore
shell is refused while a server holds the directory, and touches nothing; a
reader with -r may look at the live store; the lock dies with its holder."""
import os
import signal
import subprocess

import requests

from conftest import free_port

API_HEADERS = {"X-Server-Protocol-Version": "3", "User-Agent": "pytest",
               "X-QLX-Auth-Session": "token"}


def tree(root):
    """Every path below root with its size (files) or None (directories)."""
    found = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs:
            found[os.path.relpath(os.path.join(directory, name), root)] = None
        for name in files:
            path = os.path.join(directory, name)
            found[os.path.relpath(path, root)] = os.path.getsize(path)
    return found


def log_types(server):
    answer = requests.get(server.url("/internal/log"), timeout=10)
    assert answer.status_code == 200
    return [entry["type"] for entry in answer.json()["entries"]]


def test_a_second_server_on_the_same_store_is_refused(start_server, run_quorvel):
    first = start_server(options=["-noauth"])
    requests.get(first.url("/account"), headers=API_HEADERS, timeout=10)
    before = tree(first.db)
    # Another port, and the first server's own port (where listening would
    # fail too): both are refused before the store is touched.
    for port in (free_port(), first.port):
        result = run_quorvel("start", "-port", str(port), "-db", first.db)
        assert result.returncode == 1, result.stderr
        assert f"Database directory {first.db} is in use by process {first.process.pid}" \
            in result.stderr
    assert os.path.isdir(first.db)
    assert tree(first.db).keys() == before.keys()
    assert log_types(first) == ["Configuration", "Account"]


def test_a_killed_server_leaves_no_lock_behind(start_server):
    first = start_server()
    first.process.send_signal(signal.SIGKILL)
    first.process.wait(timeout=10)
    assert os.path.exists(os.path.join(first.db, "LOCK"))
    second = start_server()
    assert second.db == first.db
    assert log_types(second) == ["Configuration"]


def test_docstore_writes_are_refused_but_reads_with_r_work_on_a_live_store(
        start_server, docstore_bin):  # noqa: F811 - fixture
    server = start_server(options=["-noauth"])
    requests.get(server.url("/account"), headers=API_HEADERS, timeout=10)

    def docstore(*args):
        return subprocess.run([docstore_bin, *args], capture_output=True, text=True, timeout=60)

    before = tree(server.db)
    for args in (["create", "x"], ["insert", "event_log"], ["cols"]):
        result = docstore(server.db, *args)
        assert result.returncode == 1
        assert f"is in use by process {server.process.pid}" in result.stderr
    assert tree(server.db).keys() == before.keys()

    cols = docstore("-r", server.db, "cols")
    assert cols.returncode == 0, cols.stderr
    assert "event_log" in cols.stdout.split()
    ids = docstore("-r", server.db, "query", "event_log", '"all"')
    assert ids.returncode == 0, ids.stderr
    assert len(ids.stdout.split()) == 2  # the configuration and the account exchange
    refused = docstore("-r", server.db, "create", "x")
    assert refused.returncode == 2
    assert "create writes, so it cannot run with -r" in refused.stderr
    # The server never noticed.
    assert log_types(server) == ["Configuration", "Account"]

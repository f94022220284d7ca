"""A store that runs out of room: on a file system that fills up (a small
tmpfs this test mounts; skipped where mounting is refused) and with its files
held to the file-size limit (ulimit -f). The write that needed the room fails
as an error (500 and the plain-text reason for /devices/add, a message and
status 1 for the docstore shell), the process lives on, everything stored
before stays, and writes work again once there is room."""
import json
import resource
import subprocess
import time

import pytest
import requests

from test_control_routes import control

MIB = 1024 * 1024
PLAIN = "text/plain; charset=utf-8"


@pytest.fixture
def mount_tmpfs():
    """Mounts a tmpfs of a given size on a directory; unmounted at the end."""
    mounted = []

    def mount(path, size):
        path.mkdir(exist_ok=True)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700",
                               "quorvel_test", str(path)], capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"mounting a tmpfs was refused (needs root): {done.stderr.strip()}")
        mounted.append(path)

        def resize(new_size):
            subprocess.run(["mount", "-o", f"remount,size={new_size}", str(path)], check=True)

        return resize

    yield mount
    for path in mounted:
        subprocess.run(["umount", "-l", str(path)], check=False)


def devices(first, count, padding):
    return [{"serial_number": f"FULL{n:05d}", "model": "Corla Slate 2", "os": "Orvis",
             "device_family": "Corla", "color": padding} for n in range(first, first + count)]


def add_until_refused(server, padding, batch, limit_seconds=20):
    """Adds batches of devices until one is refused; answers the serials
    added and the refusal."""
    added = []
    deadline = time.monotonic() + limit_seconds
    while time.monotonic() < deadline:
        sent = devices(len(added), batch, padding)
        answer = control(server, "/devices/add", {"devices": sent})
        if answer.status_code != 200:
            return added, answer
        added += [d["serial_number"] for d in sent]
    pytest.fail(f"no write was refused in {limit_seconds} s ({len(added)} devices)")


def dumped_serials(server):
    answer = control(server, "/dumpdevices", method="GET")
    assert answer.status_code == 200, answer.text
    return {d["serial_number"] for d in json.loads(answer.text) or []}


def assert_refused_then_recovers(server, added, refusal, reason, make_room):
    assert refusal.status_code == 500, refusal.text
    assert refusal.headers["Content-Type"] == PLAIN
    assert reason in refusal.text
    # The process lives, reads and other routes answer, nothing stored is lost.
    assert server.process.poll() is None, server.stderr()
    assert set(added) <= dumped_serials(server)
    assert control(server, "/internal/log", method="GET").status_code == 200
    make_room()
    answer = control(server, "/devices/add", {"devices": devices(90000, 3, "x")})
    assert (answer.status_code, answer.text) == (200, "")
    assert {"FULL90000", "FULL90001", "FULL90002"} <= dumped_serials(server)
    assert set(added) <= dumped_serials(server)
    assert server.process.poll() is None


def test_a_full_file_system_refuses_the_write_and_the_server_lives_on(start_server,
                                                                      mount_tmpfs, tmp_path):
    # The server's store directory is the mount itself.
    resize = mount_tmpfs(tmp_path / "store", 6 * MIB)
    server = start_server(options=["-noauth", "-debug=false"])
    added, refusal = add_until_refused(server, "p" * 4000, batch=20)
    assert_refused_then_recovers(server, added, refusal, "No space left on device",
                                 lambda: resize(64 * MIB))


def test_a_store_file_at_the_file_size_limit_refuses_the_write(start_server):
    # Every store file starts 32 MiB long; its first growth (to 64 MiB)
    # passes the limit and fails with EFBIG instead of ending the server
    # with SIGXFSZ.
    limit = 48 * MIB

    # Only the soft limit: raising it again later needs no privilege.
    hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]

    def lower_limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))

    server = start_server(options=["-noauth", "-debug=false"], preexec_fn=lower_limit)
    added, refusal = add_until_refused(server, "q" * 100_000, batch=8)

    def raise_limit():
        resource.prlimit(server.process.pid, resource.RLIMIT_FSIZE, (hard, hard))

    assert_refused_then_recovers(server, added, refusal, "File too large", raise_limit)


def test_the_docstore_shell_on_a_full_file_system(docstore_bin, mount_tmpfs, tmp_path):
    resize = mount_tmpfs(tmp_path / "disk", 2 * MIB)
    directory = str(tmp_path / "disk" / "store")

    def run(*args, stdin=None):
        return subprocess.run([docstore_bin, directory, *args], input=stdin, capture_output=True,
                              text=True, timeout=60)

    assert run("create", "x").returncode == 0
    lines = "".join(f'{{"n":{n},"f":"{"z" * 3000}"}}\n' for n in range(1000))
    full = run("insert", "x", stdin=lines)
    assert full.returncode == 1, full.stderr
    assert "No space left on device" in full.stderr, full.stderr
    stored = [int(line) for line in run("query", "x", '"all"').stdout.split()]
    assert 0 < len(stored) < 1000
    for doc_id in stored[:5] + stored[-5:]:
        read = run("read", "x", str(doc_id))
        assert read.returncode == 0, read.stderr
        assert json.loads(read.stdout)["f"] == "z" * 3000

    resize(16 * MIB)
    more = run("insert", "x", stdin='{"n":"after"}\n')
    assert more.returncode == 0, more.stderr
    after = int(more.stdout)
    assert json.loads(run("read", "x", str(after)).stdout) == {"n": "after"}
    assert len(run("query", "x", '"all"').stdout.split()) == len(stored) + 1

"""HTTPS with the real binary: `quorvel cert` makes a CA and a server
certificate, `start -tls_cert -tls_key` serves every route kind over TLS to
clients that trust that CA (python requests, curl, the control client with
-tls -tls_ca, an OAuth 1.0 client signing the https URL), and everything that
must be refused is: bad certificate files at start, clients that trust
another CA or reach the server by a name it does not have, an expired
certificate, TLS 1.1, plain HTTP on the TLS port, and handshakes that stall."""
import datetime
import json
import os
import socket
import ssl
import stat
import subprocess
import threading
import time

import pytest
import requests
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

import openapi_check
from conftest import free_port
from test_session import SESSION_HEADERS, authorization, start_with_token

CERT_FILES = ["ca.pem", "ca-key.pem", "server.pem", "server-key.pem"]


def make_certificates(quorvel_bin, directory, *names):
    args = [quorvel_bin, "cert", "-dir", str(directory)]
    for name in names:
        args += ["-name", name]
    return subprocess.run(args, capture_output=True, text=True, timeout=30)


@pytest.fixture(scope="module")
def certs(quorvel_bin, tmp_path_factory):
    directory = tmp_path_factory.mktemp("tls") / "certs"
    made = make_certificates(quorvel_bin, directory, "mdm.test")
    assert made.returncode == 0, made.stderr
    return directory


@pytest.fixture(scope="module")
def other_ca(quorvel_bin, tmp_path_factory):
    directory = tmp_path_factory.mktemp("tls") / "other"
    assert make_certificates(quorvel_bin, directory).returncode == 0
    return directory / "ca.pem"


def tls_options(directory, cert="server.pem", key="server-key.pem"):
    return ("-tls_cert", str(directory / cert), "-tls_key", str(directory / key))


@pytest.fixture
def server(start_server, tmp_path, certs):
    server = start_with_token(start_server, tmp_path, options=tls_options(certs))
    server.base = f"https://localhost:{server.port}"
    return server


def client(quorvel_bin, server, *args, ca, host="localhost"):
    return subprocess.run([quorvel_bin, "-tls", "-tls_ca", str(ca), "-host", host,
                           "-port", str(server.port), *args],
                          capture_output=True, text=True, timeout=30)


def curl(*args):
    return subprocess.run(["curl", "-sS", "--max-time", "10", *args], capture_output=True,
                          text=True, timeout=30)


def s_client(port, *args):
    return subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", *args],
                          input="", capture_output=True, text=True, timeout=30)


def sign_certificate(certs, path, not_before, not_after):
    """A server certificate for localhost that the CA of `certs` signs, valid
    from `not_before` to `not_after`, with its key beside it."""
    ca_key = serialization.load_pem_private_key((certs / "ca-key.pem").read_bytes(), None)
    ca = x509.load_pem_x509_certificate((certs / "ca.pem").read_bytes())
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, "localhost")])
    certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(ca.subject)
                   .public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(not_before).not_valid_after(not_after)
                   .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]),
                                  critical=False)
                   .sign(ca_key, hashes.SHA256()))
    path.write_bytes(certificate.public_bytes(serialization.Encoding.PEM))
    key_path = path.with_name(path.stem + "-key.pem")
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return path, key_path


def assert_no_key_material(directory, output):
    for key in ("ca-key.pem", "server-key.pem"):
        for line in (directory / key).read_text().splitlines()[1:-1]:
            assert line not in output


# --- The cert command ------------------------------------------------------

def test_cert_writes_a_ca_and_a_server_certificate_for_local_and_given_names(quorvel_bin,
                                                                              tmp_path):
    directory = tmp_path / "new" / "certs"
    made = make_certificates(quorvel_bin, directory, "mdm.test", "*.lab.test", "192.0.2.7")
    assert made.returncode == 0, made.stderr
    lines = made.stdout.splitlines()
    assert lines == [
        f"Serve HTTPS with: quorvel start -tls_cert {directory}/server.pem"
        f" -tls_key {directory}/server-key.pem",
        f"Add {directory}/ca.pem to the trust store of the MDM server (and give it to clients:"
        " curl --cacert, quorvel -tls -tls_ca).",
    ]
    assert_no_key_material(directory, made.stdout + made.stderr)
    assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
    assert sorted(os.listdir(directory)) == sorted(CERT_FILES)
    for key in ("ca-key.pem", "server-key.pem"):
        assert stat.S_IMODE(os.stat(directory / key).st_mode) == 0o600

    ca = x509.load_pem_x509_certificate((directory / "ca.pem").read_bytes())
    server = x509.load_pem_x509_certificate((directory / "server.pem").read_bytes())
    assert ca.extensions.get_extension_for_class(x509.BasicConstraints).value.ca
    assert server.issuer == ca.subject
    names = server.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert names.get_values_for_type(x509.DNSName) == ["localhost", "mdm.test", "*.lab.test"]
    assert [str(a) for a in names.get_values_for_type(x509.IPAddress)] == [
        "127.0.0.1", "::1", "192.0.2.7"]
    usage = server.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
    assert x509.ExtendedKeyUsageOID.SERVER_AUTH in usage
    verified = subprocess.run(["openssl", "verify", "-CAfile", str(directory / "ca.pem"),
                               str(directory / "server.pem")], capture_output=True, text=True)
    assert verified.returncode == 0, verified.stdout + verified.stderr


def test_cert_keeps_existing_files_unless_forced_and_refuses_bad_names(quorvel_bin, tmp_path):
    directory = tmp_path / "certs"
    assert make_certificates(quorvel_bin, directory).returncode == 0
    before = {name: (directory / name).read_bytes() for name in CERT_FILES}

    again = make_certificates(quorvel_bin, directory)
    assert again.returncode == 1
    assert "exists already" in again.stderr and "-force" in again.stderr
    for bad in ("mdm test", "a..test", "-x.test,DNS:evil.test"):
        refused = make_certificates(quorvel_bin, directory, bad)
        assert refused.returncode == 1
        assert "neither a DNS name nor an IP address" in refused.stderr
    missing_dir = subprocess.run([quorvel_bin, "cert"], capture_output=True, text=True)
    assert missing_dir.returncode == 1 and "-dir" in missing_dir.stderr
    assert {name: (directory / name).read_bytes() for name in CERT_FILES} == before

    forced = subprocess.run([quorvel_bin, "cert", "-dir", str(directory), "-force"],
                            capture_output=True, text=True)
    assert forced.returncode == 0, forced.stderr
    for name in CERT_FILES:
        assert (directory / name).read_bytes() != before[name]


# --- Serving HTTPS -----------------------------------------------------------

def test_every_route_kind_over_https_with_an_oauth_session_signed_for_https(server, certs):
    ca = str(certs / "ca.pem")
    url = server.url("/session")
    assert url.startswith("https://localhost:")
    opened = requests.get(url, headers=dict(SESSION_HEADERS, Authorization=authorization(url)),
                          verify=ca, timeout=10)
    assert opened.status_code == 200, server.stdout()[-2000:]
    token = opened.json()["auth_session_token"]
    account = requests.get(server.url("/account"), verify=ca, timeout=10, headers=dict(
        SESSION_HEADERS, **{"X-QLX-Auth-Session": token}))
    assert account.status_code == 200 and account.json()["server_name"]

    # Control, live view and metrics, on one kept-alive connection.
    with requests.Session() as session:
        session.verify = ca
        session.trust_env = False  # REQUESTS_CA_BUNDLE would outrank `verify`
        assert session.post(server.url("/devices/add"), timeout=10, data=json.dumps(
            {"devices": [{"serial_number": "C0FFEE0000000000A1"}]})).status_code == 200
        dumped = session.get(server.url("/dumpdevices"), timeout=10)
        assert [d["serial_number"] for d in dumped.json()] == ["C0FFEE0000000000A1"]
        page = session.get(server.url("/view"), timeout=10)
        assert page.status_code == 200 and "<html" in page.text.lower()
        view = session.get(server.url("/view/entries"), timeout=10).json()
        assert {"Session", "Account"} <= {e["type"] for e in view["entries"]}
        # The log shows how the client reached the server: the https URL.
        [account_entry] = [e for e in view["entries"] if e["type"] == "Account"]
        shown = session.get(server.url("/view/entry"), timeout=10,
                            params={"sequence": account_entry["sequence"]}).json()["entry"]
        assert shown["info"]["request"]["url"] == server.url("/account")
        assert session.get(server.url("/view/summary"), timeout=10).status_code == 200
        metrics = session.get(server.url("/metrics"), timeout=10)
        assert 'quorvel_api_requests_total{route="/session",method="GET",status="200"} 1' \
            in metrics.text

    # A long poll of the live view waits over TLS and is answered when an
    # entry is logged.
    result = {}

    def poll():
        result["answer"] = requests.get(server.url("/view/entries"), verify=ca, timeout=20,
                                        params={"after": view["newest"], "wait": 10})
    waiter = threading.Thread(target=poll)
    waiter.start()
    time.sleep(0.5)
    assert requests.post(server.url("/devices/add"), verify=ca, timeout=10, data=json.dumps(
        {"devices": [{"serial_number": "C0FFEE0000000000A2"}]})).status_code == 200
    waiter.join(20)
    assert result["answer"].status_code == 200
    assert [e["type"] for e in result["answer"].json()["entries"]] == ["Add devices"]


def test_large_bodies_large_answers_and_pipelined_requests_over_tls(server, certs):
    """Many TLS records each way: a body of about 3 MB in, an answer of about
    as much out, two requests sent in one write, and a clean TLS closure."""
    ca = str(certs / "ca.pem")
    devices = [{"serial_number": f"C0FFEE{n:012d}", "model": "Corla Slate 2",
                "description": "d" * 200} for n in range(10000)]
    with requests.Session() as session:
        session.verify = ca
        session.trust_env = False
        added = session.post(server.url("/devices/add"), timeout=30,
                             data=json.dumps({"devices": devices}))
        assert added.status_code == 200, added.text
        dumped = session.get(server.url("/dumpdevices"), timeout=30)
        assert dumped.status_code == 200
        assert len(dumped.content) > 2_000_000
        assert {d["serial_number"] for d in dumped.json()} == \
            {d["serial_number"] for d in devices}

    context = ssl.create_default_context(cafile=ca)
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as tls:
            request = b"GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n"
            pipelined = request + request.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n")
            tls.sendall(pipelined)
            received = b""
            while chunk := tls.recv(65536):
                received += chunk
            # The server ends with its closure alert: recv answered b"" above
            # instead of raising on a connection cut short.
            assert received.count(b"HTTP/1.1 200 OK") == 2
            openapi_check.check_raw(pipelined, received)


def test_signature_over_the_http_url_is_refused_over_tls_and_the_debug_lines_say_https(server,
                                                                                        certs):
    https_url = server.url("/session")
    http_url = https_url.replace("https://", "http://", 1)
    answer = requests.get(https_url, verify=str(certs / "ca.pem"), timeout=10,
                          headers=dict(SESSION_HEADERS, Authorization=authorization(http_url)))
    assert answer.status_code == 401
    assert f"  URL: {https_url}" in server.stdout()


def test_curl_with_the_ca_speaks_http_1_1_over_tls_1_2_and_1_3(server, certs):
    for version in ("--tlsv1.2 --tls-max 1.2", "--tlsv1.3"):
        answer = curl("--cacert", str(certs / "ca.pem"), *version.split(), "--http2",
                      "-o", "/dev/null", "-w", "%{http_code} %{http_version}",
                      server.url("/metrics"))
        assert answer.returncode == 0, answer.stderr
        assert answer.stdout == "200 1.1"
    for host in ("127.0.0.1", "[::1]"):
        by_address = curl("--cacert", str(certs / "ca.pem"), "-o", "/dev/null", "-w",
                          "%{http_code}", f"https://{host}:{server.port}/metrics")
        assert by_address.stdout == "200", by_address.stderr


def test_control_client_with_tls_and_the_ca(quorvel_bin, server, certs):
    ca = certs / "ca.pem"
    assert client(quorvel_bin, server, "createdevice", "-count", "3", ca=ca).returncode == 0
    dumped = client(quorvel_bin, server, "dumpdevices", ca=ca)
    assert dumped.returncode == 0, dumped.stderr
    assert len(json.loads(dumped.stdout)) == 3
    # By address: the certificate names 127.0.0.1 too.
    log = client(quorvel_bin, server, "log", ca=ca, host="127.0.0.1")
    assert log.returncode == 0 and "Add devices" in log.stdout
    stopped = client(quorvel_bin, server, "stop", ca=ca)
    assert stopped.stdout == "Simulator stopped\n"
    assert server.process.wait(timeout=10) == 0


@pytest.mark.parametrize("case", ["other_ca", "name_not_in_certificate", "plain_client"])
def test_clients_that_cannot_verify_the_server_fail_with_the_reason(quorvel_bin, server, certs,
                                                                   other_ca, case):
    if case == "other_ca":
        refused = client(quorvel_bin, server, "dumpdevices", ca=other_ca)
        reason = "certificate does not verify: "
        with pytest.raises(requests.exceptions.SSLError):
            requests.get(server.url("/metrics"), verify=str(other_ca), timeout=10)
        assert curl("--cacert", str(other_ca), server.url("/metrics")).returncode == 60
    elif case == "name_not_in_certificate":
        # 127.0.0.2 is this machine too, but the certificate does not name it.
        refused = client(quorvel_bin, server, "dumpdevices", ca=certs / "ca.pem",
                         host="127.0.0.2")
        reason = "mismatch"
    else:
        # Without -tls the client speaks HTTP and is told to give -tls.
        for command in ("dumpdevices", "stop"):
            refused = subprocess.run([quorvel_bin, "-port", str(server.port), command],
                                     capture_output=True, text=True, timeout=30)
            assert refused.returncode == 1
            assert refused.stdout == ""
            assert refused.stderr == (f"The server at http://localhost:{server.port} serves HTTPS "
                                      "only: give -tls, and -tls_ca with the CA that signed its "
                                      "certificate.\n")
        assert server.process.poll() is None
        return
    assert refused.returncode == 1
    assert f"Error connecting to server https://" in refused.stdout
    assert reason in refused.stderr, refused.stderr


def test_expired_certificate_is_served_with_a_warning_and_refused_by_clients(
        quorvel_bin, start_server, tmp_path, certs):
    now = datetime.datetime.now(datetime.timezone.utc)
    cert, key = sign_certificate(certs, tmp_path / "expired.pem", now - datetime.timedelta(days=30),
                                 now - datetime.timedelta(days=1))
    server = start_server(options=("-tls_cert", str(cert), "-tls_key", str(key)))
    assert "certificate expired on" in server.stderr()
    refused = client(quorvel_bin, server, "dumpdevices", ca=certs / "ca.pem")
    assert refused.returncode == 1
    assert "certificate has expired" in refused.stderr
    with pytest.raises(requests.exceptions.SSLError):
        requests.get(f"https://localhost:{server.port}/metrics", verify=str(certs / "ca.pem"),
                     timeout=10)


def test_plain_http_on_the_tls_port_is_refused_with_a_clear_answer(server):
    answer = requests.get(f"http://127.0.0.1:{server.port}/metrics", timeout=5)
    assert answer.status_code == 400
    assert "HTTPS only" in answer.text and "https://" in answer.text
    # The headers of every plain-text refusal.
    assert answer.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert answer.headers["X-Content-Type-Options"] == "nosniff"


def test_only_tls_1_2_and_1_3_are_spoken_and_alpn_picks_http_1_1(server):
    # The client side of OpenSSL refuses TLS 1.1 at its default security
    # level by itself; level 0 makes it offer TLS 1.1 for real.
    old = s_client(server.port, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0")
    assert old.returncode != 0
    assert "protocol version" in old.stdout + old.stderr
    for version in ("-tls1_2", "-tls1_3"):
        current = s_client(server.port, version, "-alpn", "h2,http/1.1")
        assert current.returncode == 0, current.stderr
        assert "ALPN protocol: http/1.1" in current.stdout
    # TLS 1.2 without forward secrecy or authenticated encryption is refused.
    cbc = s_client(server.port, "-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA")
    assert cbc.returncode != 0 and "handshake failure" in cbc.stdout + cbc.stderr


# --- Refusals at start -------------------------------------------------------

def encrypted_key(certs, path):
    key = serialization.load_pem_private_key((certs / "server-key.pem").read_bytes(), None)
    path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                       serialization.PrivateFormat.PKCS8,
                                       serialization.BestAvailableEncryption(b"passphrase")))
    return path


BAD_FILES = [
    # (name, what -tls_cert and -tls_key are, what the message says)
    ("missing certificate", ("missing.pem", "server-key.pem"),
     "-tls_cert: open {dir}/missing.pem: No such file or directory"),
    ("missing key", ("server.pem", "missing-key.pem"),
     "-tls_key: open {dir}/missing-key.pem: No such file or directory"),
    ("certificate not PEM", ("notes.txt", "server-key.pem"),
     "-tls_cert {dir}/notes.txt: no PEM certificate in the file"),
    ("key not PEM", ("server.pem", "notes.txt"), "-tls_key {dir}/notes.txt: no PEM private key"),
    ("key and certificate swapped", ("server-key.pem", "server.pem"),
     "-tls_cert {dir}/server-key.pem: no PEM certificate"),
    ("key of another certificate", ("server.pem", "ca-key.pem"),
     "-tls_key {dir}/ca-key.pem: the private key does not belong to the certificate in "
     "-tls_cert {dir}/server.pem"),
    ("encrypted key", ("server.pem", "encrypted-key.pem"),
     "-tls_key {dir}/encrypted-key.pem: the private key is encrypted"),
    ("certificate without key", ("server.pem", None), "-tls_cert and -tls_key go together"),
]


@pytest.mark.parametrize("name,files,message", BAD_FILES, ids=[c[0] for c in BAD_FILES])
def test_bad_certificate_files_end_start_before_anything_is_served(quorvel_bin, tmp_path, certs,
                                                                   name, files, message):
    directory = tmp_path / "files"
    directory.mkdir()
    for file in CERT_FILES:
        (directory / file).write_bytes((certs / file).read_bytes())
    (directory / "notes.txt").write_text("not a certificate\n")
    encrypted_key(certs, directory / "encrypted-key.pem")
    cert, key = files
    options = ["-tls_cert", str(directory / cert)]
    if key is not None:
        options += ["-tls_key", str(directory / key)]
    port = free_port()
    store = tmp_path / "store"
    started = subprocess.run([quorvel_bin, "start", "-port", str(port), "-db", str(store),
                              *options], capture_output=True, text=True, timeout=30)
    assert started.returncode == 1
    assert message.format(dir=directory) in started.stderr
    assert_no_key_material(certs, started.stdout + started.stderr)
    assert not store.exists()


# --- Connection deadlines over TLS ------------------------------------------

def test_stalled_handshakes_are_cut_at_the_read_timeout_and_starve_nobody(start_server, certs):
    server = start_server(options=(*tls_options(certs), "-noauth", "-debug=false",
                                   "-read_timeout", "1"))
    ca = str(certs / "ca.pem")
    # The first bytes of a TLS record, then nothing: a handshake that stalls.
    stalled = []
    for _ in range(300):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
        s.sendall(b"\x16\x03\x01")
        stalled.append(s)
    silent = [socket.create_connection(("127.0.0.1", server.port), timeout=5)
              for _ in range(50)]
    started = time.monotonic()
    answer = requests.get(f"https://localhost:{server.port}/metrics", verify=ca, timeout=5)
    assert answer.status_code == 200
    assert time.monotonic() - started < 1
    for s in stalled + silent:
        s.settimeout(5)
        try:
            assert s.recv(1) == b""
        except ConnectionResetError:
            pass
        s.close()
    assert time.monotonic() - started < 6
    assert requests.get(f"https://localhost:{server.port}/metrics", verify=ca,
                        timeout=5).status_code == 200

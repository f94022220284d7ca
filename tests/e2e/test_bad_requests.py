"""Requests the simulator must refuse rather than half-accept: a
configuration file whose server token cannot be used ends `start` before
anything listens."""
import json
import socket

import pytest

from conftest import free_port


@pytest.mark.parametrize("expiry", ["tomorrow", "2036-01-01", "2036-01-01T00:00:00"])
def test_start_refuses_a_server_token_expiry_that_is_not_a_time_string(
        run_quorvel, tmp_path, expiry):
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"server_token": {
        "consumer_key": "CK_e2e", "consumer_secret": "CS", "access_token": "AT",
        "access_secret": "AS", "access_token_expiry": expiry}}))
    port = free_port()
    db = tmp_path / "store"
    message = (f'server token access_token_expiry "{expiry}" '
               "is not a time string like 2006-01-02T15:04:05Z")
    # As any other bad configuration file: status 1 and the usual message
    # without debug mode; in debug mode the error itself and status 2.
    for options, status, expected in ((["-debug=false"], 1, "Error parsing configuration files"),
                                      ([], 2, message)):
        result = run_quorvel("start", "-port", str(port), "-db", str(db), *options, str(path))
        assert result.returncode == status, result.stderr
        assert expected in result.stderr
        if status == 1:
            assert not db.exists()
        with socket.socket() as s:  # nothing listened on the port
            assert s.connect_ex(("127.0.0.1", port)) != 0

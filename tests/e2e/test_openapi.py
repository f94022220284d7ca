"""The OpenAPI description, docs/openapi.yaml: the running simulator serves
it as built, it names exactly the routes the simulator registers, its
examples hold to their own schemas (the configuration examples are the files
of examples/), and the answer check that every black-box test runs under
(openapi_check.py) refuses what the description does not allow."""
import json
import os
import re

import requests
import yaml

import openapi_check
from conftest import REPO

API_HEADERS = {"X-Server-Protocol-Version": "3", "User-Agent": "pytest"}
JSON = "application/json;charset=UTF8"
NOW = "2026-12-16T21:50:50Z"


def read(relative):
    with open(os.path.join(REPO, relative), encoding="utf-8") as f:
        return f.read()


def description():
    return openapi_check.Description.load()


def test_the_simulator_serves_the_description_it_was_built_with(start_server):
    server = start_server()
    answer = requests.get(server.url("/openapi.yaml"), timeout=10)
    assert answer.status_code == 200
    assert answer.headers["Content-Type"] == "application/yaml"
    with open(openapi_check.DESCRIPTION, "rb") as f:
        assert answer.content == f.read()
    document = yaml.safe_load(answer.text)
    assert document["openapi"] == "3.1.0"


def routes_in(source, table_start):
    """The paths (and the methods of each, where the table names them) of a
    route table in a C++ source."""
    table = read(source).split(table_start, 1)[1]
    routes = {}
    for block in re.split(r'\n\s+\{"(?=/)', table)[1:]:
        path = block.split('"', 1)[0]
        routes[path] = set(re.findall(r'\{"(GET|POST|PUT|DELETE)"', block))
    return routes


def test_the_description_names_every_route_and_no_other():
    api = routes_in("server/api/api_routes.cpp", "std::vector<ApiRoute> buildRoutes()")
    control = routes_in("server/cli/start.cpp", "const std::vector<ControlRoute>& controlRoutes()")
    assert len(api) == 8 and len(control) >= 19
    paths = description().document["paths"]
    assert set(paths) == set(api) | set(control)
    for path, methods in api.items():
        listed = {m.upper() for m in paths[path] if m in openapi_check.METHODS}
        assert listed == methods, path
        assert "response" in paths[path]["x-other-methods"], path  # 405 for the rest
    for path in control:
        assert "operation" in paths[path]["x-other-methods"], path
        assert paths[path][paths[path]["x-other-methods"]["operation"]], path


def examples_of(node, where=""):
    """(where, schema, example value) for every example in the document: of
    media types, parameters and schemas."""
    if isinstance(node, dict):
        schema = node.get("schema")
        if schema is not None:
            if "example" in node:
                yield where, schema, node["example"]
            for name, example in node.get("examples", {}).items():
                yield f"{where}/examples/{name}", schema, example["value"]
        if "type" in node or "properties" in node or "allOf" in node:
            for i, value in enumerate(node.get("examples", [])
                                      if isinstance(node.get("examples"), list) else []):
                yield f"{where}/examples/{i}", node, value
        for key, value in node.items():
            yield from examples_of(value, f"{where}/{key}")
    elif isinstance(node, list):
        for i, value in enumerate(node):
            yield from examples_of(value, f"{where}/{i}")


def test_every_example_holds_to_its_schema():
    checked = description()
    found = list(examples_of(checked.document))
    assert len(found) > 30
    for where, schema, value in found:
        if isinstance(value, str) and schema.get("type") not in ("string", None):
            continue  # a JSON text shown as it is sent (text/plain)
        errors = [e.message for e in checked.validator(schema).iter_errors(value)]
        assert not errors, (where, errors)


def test_the_configuration_examples_are_the_files_of_examples():
    operation = description().document["paths"]["/configure"]["post"]
    examples = operation["requestBody"]["content"]["application/json"]["examples"]
    files = {example["x-file"]: example["value"] for example in examples.values()}
    assert set(files) == {"examples/" + name for name in os.listdir(os.path.join(REPO, "examples"))}
    for name, value in files.items():
        assert value == json.loads(read(name)), name


# Answers the check must refuse: (method, path, status, headers, body, what
# the complaint says).
REFUSED = [
    ("GET", "/account", 418, {"Content-Type": JSON, "Date": NOW}, b"null",
     "status 418 is not described"),
    ("GET", "/session", 429, {"Content-Type": JSON, "Date": NOW}, b'"TOO_MANY_REQUESTS"',
     "header Retry-After is missing"),
    ("GET", "/account", 403, {"Content-Type": JSON}, b'"FORBIDDEN"', "header Date is missing"),
    ("GET", "/account", 403, {"Content-Type": JSON, "Date": "Thu, 17 Dec 2026 20:46:03 GMT"},
     b'"FORBIDDEN"', "header Date"),
    ("GET", "/account", 403, {"Content-Type": "application/json", "Date": NOW}, b'"FORBIDDEN"',
     "Content-Type 'application/json' is not one of"),
    ("GET", "/account", 403, {"Content-Type": JSON, "Date": NOW}, b'"NOT_ALLOWED"',
     "'FORBIDDEN' was expected"),
    ("POST", "/server/devices", 400, {"Content-Type": JSON, "Date": NOW}, b'"CURSOR_REQUIRED"',
     "is not one of"),
    ("POST", "/server/devices", 200, {"Content-Type": JSON, "Date": NOW},
     b'{"cursor": "x", "devices": [{"serial_number": "A", "op_type": "added"}], '
     b'"fetched_until": "' + NOW.encode() + b'", "more_to_follow": false}', "op_type"),
    ("POST", "/devices/disown", 200, {"Content-Type": JSON, "Date": NOW},
     b'{"devices": {"A": "GONE"}}', "'GONE' is not one of"),
    ("PATCH", "/devices", 200, {"Content-Type": JSON, "Date": NOW}, b"null",
     "status 200 is not described"),
    ("GET", "/no-such-route", 200, {"Content-Type": "text/plain; charset=utf-8"}, b"\n",
     "status 200 is not described"),
    ("GET", "/dumpdevices", 200, {"Content-Type": "text/plain; charset=utf-8"},
     b'[{"model": "no serial number"}]', "'serial_number' is a required property"),
    ("GET", "/dumpdevices", 200, {"Content-Type": "text/plain; charset=utf-8"}, b"[{",
     "is not JSON text"),
    ("POST", "/stop", 200, {"Content-Type": "text/plain; charset=utf-8"}, b"stopped\n",
     "a body where none is described"),
    ("GET", "/metrics", 401, {"Content-Type": "text/plain; charset=utf-8"}, b"no\n",
     "header WWW-Authenticate is missing"),
    ("GET", "/internal/log", 200, {"Content-Type": "text/plain; charset=utf-8"},
     b'{"entries": [{"type": "Fetch", "date": "' + NOW.encode() + b'", '
     b'"info": {"request": {"method": "POST", "cookie": "c"}}}]}', "'cookie' was unexpected"),
]

# Answers it must let through, among them requests sent outside the
# description on purpose.
ALLOWED = [
    ("GET", "/session", 429, {"Content-Type": JSON, "Date": NOW, "Retry-After": "30"},
     b'"TOO_MANY_REQUESTS"'),
    ("PATCH", "/devices", 405, {"Content-Type": JSON, "Date": NOW}, b"null"),
    ("GET", "/no-such-route", 404,
     {"Content-Type": "text/plain; charset=utf-8", "X-Content-Type-Options": "nosniff"}, b"\n"),
    ("PUT", "/clock", 200, {"Content-Type": "application/json", "Cache-Control": "no-store"},
     b'{"now": "' + NOW.encode() + b'", "offset_seconds": 0}'),
    ("POST", "/session", 413,
     {"Content-Type": "text/plain; charset=utf-8", "X-Content-Type-Options": "nosniff"},
     b"http: request body too large\n"),
    ("POST", "/configurator/devices", 200, {}, b""),
    ("POST", "/devices", 200, {"Content-Type": JSON, "Date": NOW},
     b'{"devices": {"A": {"response_status": "NOT_FOUND"}, '
     b'"B": {"serial_number": "B", "model": "M", "response_status": "SUCCESS"}}}'),
]


def test_the_check_refuses_answers_the_description_does_not_allow():
    checked = description()
    for method, path, status, headers, body, complaint in REFUSED:
        problems = checked.check(method, "http://127.0.0.1:1" + path, status, headers, body)
        assert any(complaint in p for p in problems), (method, path, status, problems)
    for method, path, status, headers, body in ALLOWED:
        assert checked.check(method, "http://127.0.0.1:1" + path, status, headers, body) == [], \
            (method, path, status)


def test_the_check_watches_the_answers_of_this_run(start_server, tmp_path):
    # The plugin is registered for this run: requests' sending goes through it.
    assert "AnswerCheck" in requests.Session.send.__qualname__
    # A check held to a description that expects another code records the
    # simulator's real answer as a problem.
    doctored = read("docs/openapi.yaml").replace("schema: {const: FORBIDDEN}",
                                                 "schema: {const: FORBIDDEN_ELSEWHERE}")
    check = openapi_check.AnswerCheck(openapi_check.Description(yaml.safe_load(doctored)))
    server = start_server()
    answer = requests.get(server.url("/account"), headers=API_HEADERS, timeout=10)
    assert (answer.status_code, answer.json()) == (403, "FORBIDDEN")
    check.record(answer, stream=False)
    problems = check.take()
    assert len(problems) == 1 and "'FORBIDDEN_ELSEWHERE' was expected" in problems[0]


def test_the_check_reads_answers_from_raw_sockets_too():
    # Two pipelined requests and their answers as a socket received them: the
    # first as described, the second a 405 without its Date header.
    sent = (b"GET /no-such-route HTTP/1.1\r\nHost: h\r\n\r\n"
            b"PATCH /account HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
    received = (b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                b"X-Content-Type-Options: nosniff\r\nContent-Length: 1\r\n\r\n\n"
                b"HTTP/1.1 405 Method Not Allowed\r\n"
                b"Content-Type: application/json;charset=UTF8\r\n"
                b"Content-Length: 4\r\nConnection: close\r\n\r\nnull")
    running, openapi_check._active = openapi_check._active, openapi_check.AnswerCheck(description())
    try:
        openapi_check.check_raw(sent, received)
        check = openapi_check._active
        problems = check.take()
    finally:
        openapi_check._active = running
    assert check.checked == 2
    assert len(problems) == 1 and "PATCH" in problems[0] and "header Date is missing" in problems[0]

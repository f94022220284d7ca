"""Holds every answer the black-box tests receive against the OpenAPI
description, docs/openapi.yaml: its status must be one the description lists
for that path and method, its Content-Type one of that answer's media types,
its required headers present and valid, and its body valid against the
schema (JSON Schema 2020-12, python3-jsonschema). An answer the description
does not allow fails the test that received it, whatever the test itself
asserted.

Requests go through `requests` (every Session.send is watched); answers from
other hosts than this machine's loopback addresses are not looked at. Tests
that read answers on raw sockets or through http.client hand the whole
answers to check_raw or check_answer; answers a scripted network fault cuts
short are left alone. Requests sent outside the description on purpose are
held against what it says of them: a method a path does not list
("x-other-methods": 405 on API paths, the named operation on control paths),
a path it does not list ("x-unknown-paths"), and the refusals of the HTTP
layer ("x-transport-answers").

QUORVEL_OPENAPI_CHECK=0 in the environment turns the check off."""
import http.client
import io
import json
import os
import re
import threading
import urllib.parse

import jsonschema
import jsonschema.validators
import pytest
import requests
import yaml

DESCRIPTION = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "docs", "openapi.yaml")
LOOPBACK = {"127.0.0.1", "localhost", "::1"}
METHODS = {"get", "put", "post", "delete", "options", "head", "patch", "trace"}


def _content_schema(validator, content_schema, instance, schema):
    """contentSchema as an assertion for JSON text: the string is parsed and
    its value validated (2020-12 leaves content keywords as annotations)."""
    if schema.get("contentMediaType") != "application/json" or not isinstance(instance, str):
        return
    try:
        value = json.loads(instance)
    except ValueError as error:
        yield jsonschema.ValidationError(f"is not JSON text ({error}): {instance[:200]!r}")
        return
    yield from validator.descend(value, content_schema)


AnswerValidator = jsonschema.validators.extend(
    jsonschema.Draft202012Validator, {"contentSchema": _content_schema})


class Description:
    """docs/openapi.yaml, with a compiled validator per schema, made once."""

    def __init__(self, document):
        self.document = document
        self._resolver = jsonschema.RefResolver("", document)
        self._validators = {}
        self._lock = threading.Lock()

    @classmethod
    def load(cls, path=DESCRIPTION):
        with open(path, encoding="utf-8") as f:
            return cls(yaml.safe_load(f))

    def resolve(self, node):
        """An OpenAPI object with its $ref chain followed."""
        while isinstance(node, dict) and "$ref" in node:
            _, node = self._resolver.resolve(node["$ref"])
        return node

    def validator(self, schema):
        with self._lock:
            found = self._validators.get(id(schema))
            if found is None:
                found = AnswerValidator(schema, resolver=self._resolver)
                self._validators[id(schema)] = found
            return found

    def responses_for(self, method, path):
        """The answers the description allows for METHOD PATH, by status."""
        item = self.document["paths"].get(path)
        if item is None:
            return {"404": self.document["x-unknown-paths"]}, f"unknown path {path}"
        method = method.lower()
        what = f"{method.upper()} {path}"
        if method in item:
            return item[method]["responses"], what
        other = item.get("x-other-methods", {})
        if "response" in other:
            return {"405": other["response"]}, what + " (a method it does not list)"
        operation = other.get("operation") or next(m for m in item if m in METHODS)
        return item[operation]["responses"], what + f" (served as {operation.upper()})"

    def check(self, method, url, status, headers, body):
        """The ways an answer breaks the description; [] when it does not."""
        path = urllib.parse.urlsplit(url).path or "/"
        responses, what = self.responses_for(method, path)
        content_type = headers.get("Content-Type")
        answer = responses.get(str(status))
        transport = self.document["x-transport-answers"].get(str(status))
        if transport is not None and content_type == "text/plain; charset=utf-8" and (
                answer is None or "text/plain; charset=utf-8" not in
                self.resolve(answer).get("content", {})):
            answer = transport
        if answer is None:
            return [f"{what}: status {status} is not described (described: {sorted(responses)})"]
        answer = self.resolve(answer)
        problems = []
        for name, header in answer.get("headers", {}).items():
            header = self.resolve(header)
            value = headers.get(name)
            if value is None:
                if header.get("required"):
                    problems.append(f"{what} {status}: header {name} is missing")
                continue
            if "schema" in header:
                problems += self._invalid(header["schema"], value,
                                          f"{what} {status}: header {name}")
        if method.upper() == "HEAD":
            return problems
        content = answer.get("content")
        if not content:
            if body:
                problems.append(f"{what} {status}: a body where none is described: {body[:200]!r}")
            return problems
        if content_type is None:
            if body:
                problems.append(f"{what} {status}: a body without a Content-Type")
                return problems
            if len(content) != 1:
                problems.append(f"{what} {status}: no body and no Content-Type")
                return problems
            content_type = next(iter(content))
        if content_type not in content:
            problems.append(f"{what} {status}: Content-Type {content_type!r} is not one of "
                            f"{sorted(content)}")
            return problems
        schema = content[content_type].get("schema")
        if schema is None:
            return problems
        text = body.decode("utf-8", errors="replace")
        if content_type.startswith("application/json"):
            try:
                instance = json.loads(text)
            except ValueError:
                return problems + [f"{what} {status}: the body is not JSON: {text[:200]!r}"]
        else:
            instance = text
        return problems + self._invalid(schema, instance, f"{what} {status}: body")

    def _invalid(self, schema, instance, what):
        errors = sorted(self.validator(schema).iter_errors(instance), key=lambda e: e.path)
        problems = []
        for error in errors[:3]:
            where = "/".join(str(p) for p in error.absolute_path)
            problems.append(f"{what}{' at ' + where if where else ''}: {error.message[:300]}")
        return problems


class AnswerCheck:
    """The pytest plugin: watches requests' Session.send and fails the test
    phase (setup, call or teardown) during which an answer broke the
    description."""

    def __init__(self, description=None):
        self.description = description or Description.load()
        self._problems = []
        self._lock = threading.Lock()
        self._original_send = None
        self.checked = 0  # answers held against the description in this run
        self.refused = 0  # of them, answers it does not allow

    def record(self, response, stream):
        host = urllib.parse.urlsplit(response.url).hostname
        if host not in LOOPBACK:
            return
        body = b"" if stream else response.content
        self.note(response.request.method, response.url, response.status_code, response.headers,
                  body)

    def note(self, method, url, status, headers, body):
        problems = self.description.check(method, url, status, headers, body)
        with self._lock:
            self.checked += 1
            self.refused += bool(problems)
            if problems:
                self._problems.append(f"{method} {url} answered {status}:\n    " +
                                      "\n    ".join(problems))

    def take(self):
        with self._lock:
            taken, self._problems = self._problems, []
        return taken

    def pytest_configure(self, config):
        global _active
        _active = self
        original = self._original_send = requests.Session.send
        check = self

        def send(session, request, **kwargs):
            response = original(session, request, **kwargs)
            try:
                check.record(response, kwargs.get("stream", False))
            except requests.RequestException:
                raise  # reading the body failed: the test meets it as it would without the check
            except Exception as error:  # a fault of the check itself still fails the test
                with check._lock:
                    check._problems.append(f"{request.method} {request.url}: the check failed: "
                                           f"{error!r}")
            return response

        requests.Session.send = send

    def pytest_unconfigure(self, config):
        global _active
        _active = None
        if self._original_send is not None:
            requests.Session.send = self._original_send

    def pytest_terminal_summary(self, terminalreporter):
        terminalreporter.write_line(
            f"openapi_check: {self.checked} answers held against docs/openapi.yaml, "
            f"{self.refused} outside it")

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_makereport(self, item, call):
        outcome = yield
        report = outcome.get_result()
        problems = self.take()
        if not problems:
            return
        text = "answers outside docs/openapi.yaml:\n  " + "\n  ".join(problems)
        if report.passed:
            report.outcome = "failed"
            report.longrepr = text
        else:
            report.sections.append(("answers outside docs/openapi.yaml", text))


# The check of this run, once registered.
_active = None


class _Unclosed(io.BytesIO):
    def close(self):
        pass  # http.client closes it after an answer; the next answer follows


class _Received:
    """What a socket received, for http.client to parse answer after answer."""

    def __init__(self, data):
        self._file = _Unclosed(data)

    def makefile(self, *args, **kwargs):
        return self._file

    def exhausted(self):
        return self._file.tell() >= len(self._file.getbuffer())


def check_raw(request, received):
    """Holds the HTTP/1.1 answers a test read from a raw socket against the
    description, each paired, in order, with a request line of the bytes it
    sent. Answers cut short are left alone (a test may read them on purpose)."""
    if _active is None:
        return
    asked = re.findall(rb"^([A-Z]+) (\S+) HTTP/1\.1\r\n", request, re.M)
    source = _Received(received)
    for method, target in asked:
        if source.exhausted():
            return
        answer = http.client.HTTPResponse(source, method=method.decode())
        try:
            answer.begin()
            body = answer.read()
        except (http.client.HTTPException, OSError):
            return
        check_answer(method.decode(), target.decode(), answer.status, answer.headers, body)


def check_answer(method, target, status, headers, body):
    """Holds one whole answer that a test read by other means than
    `requests` (http.client, a raw socket) against the description."""
    if _active is None:
        return
    url = target if "://" in target else "http://127.0.0.1" + target
    _active.note(method, url, status, headers, body)


def enabled():
    return os.environ.get("QUORVEL_OPENAPI_CHECK", "1") != "0"

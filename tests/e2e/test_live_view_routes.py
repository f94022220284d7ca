"""The live view's JSON routes as its page uses them: paging newest first
through the filters, long polls that answer as soon as a matching entry is
logged (and not for others), marks for scripted answers, 429 periods and
scheduled insertions, the details of one entry, the header's counts, the
start over after a reset, and clear refusals of bad parameters."""
import json
import re
import threading
import time

import requests

HEADERS = {"X-Server-Protocol-Version": "3", "User-Agent": "pytest",
           "X-QLX-Auth-Session": "token", "Content-Type": "application/json;charset=UTF8"}
SCRIPT = {
    "get_account_responses": [{"response": "forbidden", "count": 1}],
    "get_session_responses": [{"response": "too_many_requests", "count": 1,
                               "retry_after": "30"}],
    "device_insertions": {"initial_delay_in_seconds": 1, "max_event_count": 1},
}


def view(server, path, **params):
    answer = requests.get(server.url(path), params=params, timeout=40)
    assert answer.status_code == 200, answer.text
    assert answer.headers["Content-Type"] == "application/json"
    return answer.json()


def api(server, method, path, body=None):
    data = None if body is None else json.dumps(body)
    return requests.request(method, server.url(path), headers=HEADERS, data=data, timeout=10)


def start(start_server, tmp_path, configuration=None):
    args = []
    if configuration is not None:
        path = tmp_path / "view.json"
        path.write_text(json.dumps(configuration))
        args.append(str(path))
    return start_server(*args, options=["-noauth"])


def test_pages_walk_the_log_newest_first_through_filters(start_server, tmp_path):
    server = start(start_server, tmp_path)
    for i in range(120):
        api(server, "GET", "/account")
        if i % 10 == 0:
            api(server, "POST", "/server/devices", {"limit": 1})
    first = view(server, "/view/entries", limit=50)
    assert first["total"] == 1 + 120 + 12 and first["newest"] == first["total"]
    assert first["more"] and len(first["entries"]) == 50
    newest = first["entries"][0]
    assert newest["type"] == "Account" and newest["route"] == "/account"
    assert newest["method"] == "GET" and newest["status"] == 200 and newest["stored"]
    assert newest["duration_ms"] > 0 and newest["mark"] == ""

    # Paging back reaches every entry once, in order.
    seen = [e["sequence"] for e in first["entries"]]
    page = first
    while page["more"]:
        page = view(server, "/view/entries", limit=50, before=seen[-1])
        seen += [e["sequence"] for e in page["entries"]]
    assert seen == list(range(first["total"], 0, -1))

    fetches = view(server, "/view/entries", route="/server/devices", limit=500)["entries"]
    assert len(fetches) == 12 and {e["type"] for e in fetches} == {"Fetch"}
    configuration = view(server, "/view/entries", type="Configuration")["entries"]
    assert [e["sequence"] for e in configuration] == [1]
    assert configuration[0]["route"] == "" and configuration[0]["status"] == 0
    assert view(server, "/view/entries", status="4xx")["entries"] == []
    assert len(view(server, "/view/entries", status="2xx", limit=500)["entries"]) == 132
    assert view(server, "/view/entries", route="/nowhere")["entries"] == []


def test_long_polls_answer_when_a_matching_entry_is_logged(start_server, tmp_path):
    server = start(start_server, tmp_path)
    newest = view(server, "/view/entries")["newest"]
    answers = {}

    def poll(name, **filters):
        began = time.monotonic()
        answers[name] = (view(server, "/view/entries", after=newest, wait=10, **filters),
                         time.monotonic() - began)

    polls = [threading.Thread(target=poll, args=("any",)),
             threading.Thread(target=poll, args=("errors",), kwargs={"status": "4xx"})]
    for thread in polls:
        thread.start()
    time.sleep(0.5)
    assert api(server, "GET", "/account").status_code == 200
    polls[0].join(timeout=15)
    page, waited = answers["any"]
    assert [e["type"] for e in page["entries"]] == ["Account"]
    assert waited < 5, "the poll is answered when the entry arrives, not at its end"
    assert polls[1].is_alive(), "a 200 does not wake a poll for 4xx"
    assert api(server, "GET", "/account", ).status_code == 200
    requests.get(server.url("/account"), headers={"User-Agent": "pytest"}, timeout=10)  # 400
    polls[1].join(timeout=15)
    page, waited = answers["errors"]
    assert [e["status"] for e in page["entries"]] == [400]

    # With nothing new the poll ends at its wait, with no entries.
    began = time.monotonic()
    quiet = view(server, "/view/entries", after=10**6, wait=1)
    assert quiet["entries"] == [] and 0.9 < time.monotonic() - began < 5

    # Many waiting polls do not keep the API from being served.
    waiting = [threading.Thread(target=lambda: view(server, "/view/entries", after=10**6,
                                                    wait=3)) for _ in range(40)]
    for thread in waiting:
        thread.start()
    time.sleep(0.5)
    began = time.monotonic()
    assert api(server, "GET", "/account").status_code == 200
    assert time.monotonic() - began < 2
    for thread in waiting:
        thread.join(timeout=15)


def test_marks_details_counts_and_reset(start_server, tmp_path):
    server = start(start_server, tmp_path, SCRIPT)
    assert api(server, "GET", "/account").status_code == 403
    assert api(server, "GET", "/session").status_code == 429
    assert api(server, "GET", "/session").status_code == 429
    assert api(server, "POST", "/server/devices", {"limit": 2}).status_code == 200
    deadline = time.monotonic() + 10
    while not view(server, "/view/entries", type="Insert generated devices")["entries"]:
        assert time.monotonic() < deadline, "no scheduled insertion"
        time.sleep(0.2)

    marks = {(e["type"], e["mark"]) for e in view(server, "/view/entries")["entries"]}
    assert ("Account", "scripted") in marks
    assert ("Session", "retry_after") in marks
    assert ("Fetch", "") in marks
    assert ("Insert generated devices", "scheduled_insertion") in marks

    fetch = view(server, "/view/entries", route="/server/devices")["entries"][0]
    details = view(server, "/view/entry", sequence=fetch["sequence"])
    assert details["sequence"] == fetch["sequence"]
    entry = details["entry"]
    assert entry["type"] == "Fetch" and entry["date"] == fetch["date"]
    assert entry["info"]["request"]["body"] == {"limit": 2}
    assert entry["info"]["response"]["status"] == 200
    assert "devices" in entry["info"]["response"]["body"]
    # The same entry as the whole log holds it.
    log = requests.get(server.url("/internal/log"), timeout=10).json()["entries"]
    assert entry in log

    summary = view(server, "/view/summary")
    assert summary["requests"] == {"2xx": 1, "3xx": 0, "4xx": 3, "5xx": 0}
    assert summary["devices"] == len(requests.get(server.url("/dumpdevices"), timeout=10).json())
    assert summary["sessions"] == 0 and summary["entries"] == len(log)
    assert summary["routes"] == ["/account", "/server/devices", "/session"]
    assert "Insert generated devices" in summary["types"]

    # A reset empties the log: a waiting poll learns the new epoch at once.
    before = view(server, "/view/entries")
    answers = []
    poll = threading.Thread(target=lambda: answers.append(
        view(server, "/view/entries", after=before["newest"], wait=10, type="Nothing")))
    poll.start()
    time.sleep(0.3)
    assert requests.post(server.url("/reset"), data="{}", timeout=10).status_code == 200
    poll.join(timeout=15)
    assert answers and answers[0]["epoch"] != before["epoch"]
    after = view(server, "/view/entries")
    assert [e["type"] for e in after["entries"]] == ["Reset Database", "Configuration"]
    assert after["entries"][-1]["sequence"] > before["newest"], "sequences are never reused"
    gone = requests.get(server.url("/view/entry"), params={"sequence": 2}, timeout=10)
    assert gone.status_code == 404 and gone.text == "the log holds no entry 2\n"


def test_bad_parameters_are_refused_in_plain_text(start_server, tmp_path):
    server = start(start_server, tmp_path)
    cases = [
        ("/view/entries", {"limit": "0"}, "limit must be 1 to 500"),
        ("/view/entries", {"limit": "501"}, "limit must be 1 to 500"),
        ("/view/entries", {"limit": "ten"}, 'limit must be an integer, not "ten"'),
        ("/view/entries", {"before": "1", "after": "2"}, "before and after cannot be combined"),
        ("/view/entries", {"after": "1", "wait": "31"}, "wait must be 0 to 30 seconds"),
        ("/view/entries", {"wait": "5"}, "wait needs after"),
        ("/view/entries", {"status": "200"}, 'status must be a status class such as 2xx, not "200"'),
        ("/view/entries", {"status": "9xx"}, 'status must be a status class such as 2xx, not "9xx"'),
        ("/view/entries", {"after": "1e3"}, 'after must be an integer, not "1e3"'),
        ("/view/entry", {}, 'sequence must be an integer, not ""'),
        ("/view/entry", {"sequence": "x"}, 'sequence must be an integer, not "x"'),
    ]
    for path, params, message in cases:
        answer = requests.get(server.url(path), params=params, timeout=10)
        assert answer.status_code == 400, (path, params)
        assert answer.headers["Content-Type"] == "text/plain; charset=utf-8"
        assert answer.text == message + "\n"
    missing = requests.get(server.url("/view/entry"), params={"sequence": 99}, timeout=10)
    assert missing.status_code == 404
    # The server goes on serving.
    assert view(server, "/view/entries")["total"] == 1


def test_the_page_and_its_files_are_served_from_the_binary(start_server, tmp_path):
    server = start(start_server, tmp_path)
    for path, content_type in [("/view", "text/html; charset=utf-8"),
                               ("/view/view.css", "text/css; charset=utf-8"),
                               ("/view/view.js", "text/javascript; charset=utf-8")]:
        answer = requests.get(server.url(path), timeout=10)
        assert answer.status_code == 200 and answer.headers["Content-Type"] == content_type
        assert answer.text.strip(), path
        assert "script-src 'self'" in answer.headers["Content-Security-Policy"]
        assert answer.headers["X-Content-Type-Options"] == "nosniff"
    page = requests.get(server.url("/view"), timeout=10).text
    assert "/view/view.js" in page and "/view/view.css" in page
    # Nothing is fetched from elsewhere (the policy above would block it too).
    remote = re.compile(r"""(src|href)\s*=\s*["']?(https?:)?//|url\(\s*["']?(https?:)?//|@import|fetch\(\s*["'`]https?:""")
    for path in ("/view", "/view/view.js", "/view/view.css"):
        text = requests.get(server.url(path), timeout=10).text
        assert not remote.search(text), (path, remote.search(text))

"""The live view (/view) in headless Chromium, against a running simulator:
the header's counts, rows that arrive without a reload, marked rows of
scripted answers, 429 periods, scheduled insertions and clock jumps, the
simulator time in the header once the clock has moved, the filters (also for
live rows), pausing, the detail panel with pretty-printed and escaped bodies,
a reset of the log; the page behind a control token, a filter the server
refuses, a server that went away; and a log of thousands of entries that the
page pages through while keeping the table bounded, reloading the newest page
after a burst larger than one live answer.

Every row is compared with what /view/entries says, so the page is checked
against the server's own answer rather than against numbers written here."""
import datetime
import json
import os
import threading
import time

import pytest
import requests

from conftest import REPO

try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    webdriver = None

CHROMEDRIVER = "/usr/bin/chromedriver"
CHROMIUM = "/usr/bin/chromium"
SCREENSHOT = os.path.join(REPO, "build", "screenshots", "live-view.png")
HEADERS = {"X-Server-Protocol-Version": "3", "User-Agent": "pytest",
           "X-QLX-Auth-Session": "token", "Content-Type": "application/json;charset=UTF8"}
# Markup in a request body: the page must show it as text.
MARKUP = "<img src=x onerror=\"window.injected=1\"><b>bold</b>"
# A script for /account, a 429 period on /session and a one-time scheduled
# insertion a second after the start.
CONFIGURATION = {
    "get_account_responses": [{"response": "forbidden", "count": 1}],
    "get_session_responses": [{"response": "too_many_requests", "count": 1,
                               "retry_after": "30"}],
    "device_insertions": {"initial_delay_in_seconds": 1,
                          "device_list": [{"serial_number": "LVIEW0000000000001"}]},
}
WAIT = 20  # seconds an expected change may take to show (generous: CI machines are loaded)

# The rows as the page holds them, in one round trip (no stale elements).
ROWS_SCRIPT = """return [...document.querySelectorAll('#entries tr')].map(row => ({
    sequence: Number(row.dataset.sequence), status: Number(row.dataset.status || 0),
    route: row.dataset.route, type: row.dataset.type, mark: row.dataset.mark,
    badge: row.querySelector('.badge')?.textContent ?? ''}));"""


@pytest.fixture(scope="module")
def browser():
    if webdriver is None:
        pytest.skip("python3-selenium is not installed")
    if not os.path.exists(CHROMEDRIVER):
        pytest.skip(f"{CHROMEDRIVER} is not installed")
    options = webdriver.ChromeOptions()
    if os.path.exists(CHROMIUM):
        options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                     "--window-size=1280,800"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    yield driver
    driver.quit()


def api(server, method, path, body=None):
    data = None if body is None else json.dumps(body)
    return requests.request(method, server.url(path), headers=HEADERS, data=data, timeout=10)


def logged(server, **params):
    """The log's entries as /view/entries lists them (newest first)."""
    answer = requests.get(server.url("/view/entries"), params={"limit": 500, **params},
                          timeout=10)
    assert answer.status_code == 200, answer.text
    return answer.json()["entries"]


def shown(row):
    return {k: row[k] for k in ("sequence", "status", "route", "type", "mark")}


def rows(driver):
    return driver.execute_script(ROWS_SCRIPT)


def wait_for(driver, condition, what):
    """Waits until condition() is true; the failure says `what` was awaited."""
    try:
        WebDriverWait(driver, WAIT, poll_frequency=0.05).until(lambda _: condition())
    except TimeoutException:
        raise AssertionError(f"waited {WAIT} s for {what}") from None


def wait_for_log(driver, server, what, **params):
    """Waits until the table shows exactly the log's entries through the filter."""
    def same():
        expected = [shown(e) for e in logged(server, **params)]
        return bool(expected) and [shown(r) for r in rows(driver)] == expected
    wait_for(driver, same, what)


def text(driver, element_id):
    """An element's text as shown (empty while hidden)."""
    return driver.find_element(By.ID, element_id).text


def content(driver, element_id):
    """An element's whole text, also what a scrolled box hides."""
    return driver.find_element(By.ID, element_id).get_attribute("textContent")


def choose(driver, element_id, value):
    """Picks a filter value once the select offers it (routes come with the summary)."""
    select = Select(driver.find_element(By.ID, element_id))
    wait_for(driver, lambda: value in [o.get_attribute("value") for o in select.options],
             f"{value!r} in #{element_id}")
    select.select_by_value(value)


def detail_of(driver, row_sequence):
    """Clicks a row and waits for its detail panel to show the entry."""
    driver.find_element(By.CSS_SELECTOR, f'#entries tr[data-sequence="{row_sequence}"]').click()
    panel = driver.find_element(By.ID, "detail")
    wait_for(driver, lambda: panel.is_displayed() and text(driver, "detail-message") == "",
             f"the detail of entry {row_sequence}")
    return panel


def stored_entry(server, sequence):
    answer = requests.get(server.url("/view/entry"), params={"sequence": sequence}, timeout=10)
    assert answer.status_code == 200, answer.text
    return answer.json()["entry"]


def indented(value):
    """The text JSON.stringify(value, null, 2) gives."""
    return json.dumps(value, indent=2, ensure_ascii=False)


def save_screenshot(driver):
    os.makedirs(os.path.dirname(SCREENSHOT), exist_ok=True)
    driver.save_screenshot(SCREENSHOT)


def test_the_page_follows_the_log_live(browser, start_server, tmp_path):
    path = tmp_path / "scene.json"
    path.write_text(json.dumps(CONFIGURATION))
    server = start_server(str(path), options=["-noauth"])
    added = requests.post(server.url("/devices/add"), timeout=10, data=json.dumps(
        {"devices": [{"serial_number": f"LVIEW00000000000{i}"} for i in (10, 11)]}))
    assert added.status_code == 200, added.text
    try:
        browser.get(server.url("/view"))
        # Two devices, or three once the scheduled insertion (a second after
        # the start) has run: a loaded machine may show the page after it.
        wait_for(browser, lambda: text(browser, "count-devices") in ("2", "3")
                 and text(browser, "count-sessions") == "0", "the header's counts")
        wait_for_log(browser, server, "the first page")
        browser.execute_script("window.loadedOnce = true")

        # Rows arrive without a reload: a scripted 403, a fetch with markup
        # in its body, a 429 that opens a Retry-After period, a normal answer.
        assert api(server, "GET", "/account").status_code == 403
        fetch = api(server, "POST", "/server/devices", {"limit": 5, "note": MARKUP})
        assert fetch.status_code == 200, fetch.text
        assert api(server, "GET", "/session").status_code == 429
        assert api(server, "GET", "/account").status_code == 200
        wait_for(browser, lambda: any(r["mark"] == "scheduled_insertion" for r in rows(browser)),
                 "the scheduled insertion's row")
        wait_for_log(browser, server, "the new rows")
        assert browser.execute_script("return window.loadedOnce") is True
        wait_for(browser, lambda: (text(browser, "count-2xx"), text(browser, "count-4xx"))
                 == ("2", "2"), "the status counts")
        badges = {(r["route"], r["status"], r["badge"]) for r in rows(browser) if r["mark"]}
        assert badges == {("/account", 403, "scripted"), ("/session", 429, "429 period"),
                          ("", 0, "scheduled insertion")}

        # Paused, arriving rows wait; resuming shows them.
        browser.find_element(By.ID, "pause").click()
        assert api(server, "GET", "/account").status_code == 200
        wait_for(browser, lambda: "1 new entry waits" in text(browser, "list-note"),
                 "the paused note")
        assert rows(browser)[0]["sequence"] < logged(server)[0]["sequence"]
        browser.find_element(By.ID, "pause").click()
        wait_for_log(browser, server, "the rows kept while paused")

        # Filters reload the table and apply to live rows too: the /account
        # answer (200) stays out, the /session answer (429 again) comes in.
        choose(browser, "filter-status", "4xx")
        wait_for_log(browser, server, "the 4xx rows", status="4xx")
        assert api(server, "GET", "/account").status_code == 200
        assert api(server, "GET", "/session").status_code == 429
        wait_for_log(browser, server, "the live 4xx row", status="4xx")
        assert {r["status"] // 100 for r in rows(browser)} == {4}
        choose(browser, "filter-status", "")
        choose(browser, "filter-route", "/server/devices")
        wait_for_log(browser, server, "the rows of /server/devices", route="/server/devices")
        assert api(server, "GET", "/account").status_code == 200
        assert api(server, "POST", "/server/devices", {"limit": 1}).status_code == 200
        wait_for_log(browser, server, "the live fetch row", route="/server/devices")
        assert len(rows(browser)) == 2
        assert "route=%2Fserver%2Fdevices" in browser.current_url

        # The detail shows the request and response bodies as indented JSON,
        # markup as text; Escape closes it.
        sequence = fetch_sequence = rows(browser)[-1]["sequence"]
        stored = stored_entry(server, sequence)["info"]
        assert stored["request"]["body"]["note"] == MARKUP
        detail_of(browser, sequence)
        assert content(browser, "detail-request-body") == indented(stored["request"]["body"])
        assert content(browser, "detail-response-body") == indented(stored["response"]["body"])
        assert text(browser, "detail-response-status") == "200"
        assert browser.find_elements(By.CSS_SELECTOR, "#detail img, #detail b") == []
        assert browser.execute_script("return window.injected") is None
        browser.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
        wait_for(browser, lambda: not browser.find_element(By.ID, "detail").is_displayed(),
                 "the detail to close")

        # An entry that is no exchange shows its whole info.
        choose(browser, "filter-route", "")
        choose(browser, "filter-type", "Insert from device list")
        wait_for_log(browser, server, "the insertion row", type="Insert from device list")
        [insertion] = rows(browser)
        detail_of(browser, insertion["sequence"])
        assert content(browser, "detail-info") == indented(
            stored_entry(server, insertion["sequence"])["info"])
        assert "LVIEW0000000000001" in content(browser, "detail-info")
        browser.find_element(By.ID, "detail-close").click()

        # A reset empties the log: the page drops its rows and shows the new log.
        choose(browser, "filter-type", "")
        wait_for_log(browser, server, "the whole log again")
        assert requests.post(server.url("/reset"), data="{}", timeout=10).status_code == 200
        wait_for_log(browser, server, "the log after the reset")
        assert min(r["sequence"] for r in rows(browser)) > fetch_sequence
    finally:
        save_screenshot(browser)


def test_behind_a_control_token_and_with_a_bad_filter_in_the_address(browser, start_server):
    server = start_server(options=["-noauth", "-control_token", "T0ken"])
    token = {"Authorization": "Bearer T0ken"}
    assert requests.get(server.url("/view/summary"), timeout=10).status_code == 401
    # Credentials in the address: the page's own requests must not carry
    # them in their URLs (fetch refuses such URLs), the browser adds them.
    address = server.url("/view?status=7xx").replace("http://", "http://viewer:T0ken@")
    browser.get(address)
    wait_for(browser, lambda: text(browser, "count-entries") != "–", "the header's counts")
    wait_for(browser, lambda: "status must be a status class" in text(browser, "list-note"),
             "the server's refusal of the filter")
    assert rows(browser) == []
    choose(browser, "filter-status", "2xx")
    assert api(server, "GET", "/account").status_code == 200
    answer = requests.get(server.url("/view/entries"), params={"status": "2xx"}, headers=token,
                          timeout=10)
    [exchange] = answer.json()["entries"]
    wait_for(browser, lambda: [shown(r) for r in rows(browser)] == [shown(exchange)],
             "the 2xx row")
    assert text(browser, "list-note") == ""

    server.stop()
    wait_for(browser, lambda: text(browser, "connection") == "reconnecting", "reconnecting")


def test_a_clock_jump_is_marked_and_the_header_shows_the_simulator_time(browser, start_server):
    server = start_server(options=["-noauth"])
    browser.get(server.url("/view"))
    wait_for_log(browser, server, "the first page")
    assert not browser.find_element(By.ID, "sim-clock").is_displayed()  # offset 0: no time shown

    jump = requests.post(server.url("/clock"), data=json.dumps({"advance": "25h"}), timeout=10)
    assert jump.status_code == 200, jump.text
    wait_for(browser, lambda: any(r["mark"] == "clock" for r in rows(browser)),
             "the clock jump's row")
    [row] = [r for r in rows(browser) if r["mark"] == "clock"]
    assert (row["type"], row["badge"]) == ("Clock", "clock jump")
    wait_for(browser, lambda: browser.find_element(By.ID, "sim-clock").is_displayed(),
             "the simulator time in the header")
    shown_time = text(browser, "sim-clock-now")
    now = requests.get(server.url("/clock"), timeout=10).json()["now"]
    # The header refreshes every 2 s: it shows a time within a few seconds of the clock's.
    assert abs(seconds(now) - seconds(shown_time)) <= 5, (shown_time, now)
    assert seconds(shown_time) - time.time() > 24 * 3600


def seconds(time_string):
    return datetime.datetime.fromisoformat(time_string.replace("Z", "+00:00")).timestamp()


def log_requests(server, count):
    """Sends `count` API requests; returns the newest sequence of the log."""
    with requests.Session() as session:
        for _ in range(count):
            session.get(server.url("/account"), headers=HEADERS, timeout=10)
    return logged(server, limit=1)[0]["sequence"]


# Holds the page's script (so no answer of the live poll is handled) until
# the log holds arguments[0] entries.
HOLD_SCRIPT = """const wanted = arguments[0];
for (;;) {
  const request = new XMLHttpRequest();
  request.open("GET", "/view/summary", false);
  request.send();
  if (JSON.parse(request.responseText).entries >= wanted) return;
}"""


def sequences(driver):
    return [r["sequence"] for r in rows(driver)]


def newest_first(newest, count):
    return list(range(newest, newest - count, -1))


def test_a_long_log_is_paged_and_the_table_stays_bounded(browser, start_server):
    server = start_server(options=["-noauth"])
    newest = log_requests(server, 3000)
    browser.get(server.url("/view"))
    wait_for(browser, lambda: len(rows(browser)) == 100, "page 1")
    assert sequences(browser) == newest_first(newest, 100)

    older = browser.find_element(By.ID, "load-older")
    for pages in (2, 3):
        older.click()
        wait_for(browser, lambda: len(rows(browser)) == 100 * pages, f"page {pages}")
    assert sequences(browser) == newest_first(newest, 300)

    # Live rows beyond 1000 push the oldest out of the table.
    for _ in range(3):
        newest = log_requests(server, 300)
        wait_for(browser, lambda: sequences(browser)[0] == newest, "live rows")
    assert sequences(browser) == newest_first(newest, 1000)
    assert older.is_displayed()

    # "Load older" past the bound drops the newest rows and pauses;
    # resuming loads the newest page again.
    older.click()
    wait_for(browser, lambda: sequences(browser)[-1] == newest - 1099, "page 11")
    assert sequences(browser) == newest_first(newest - 100, 1000)
    assert text(browser, "connection") == "paused"
    newest = log_requests(server, 5)
    browser.find_element(By.ID, "pause").click()
    wait_for(browser, lambda: sequences(browser) == newest_first(newest, 100),
             "the newest page after resuming")
    assert text(browser, "connection") == "live"

    # More new entries than one live answer carries: page 1 is loaded again
    # instead of a table with a gap in it.
    total = requests.get(server.url("/view/summary"), timeout=10).json()["entries"]
    sender = threading.Thread(target=log_requests, args=(server, 600))
    sender.start()
    browser.execute_script(HOLD_SCRIPT, total + 600)
    sender.join()
    newest = logged(server, limit=1)[0]["sequence"]
    wait_for(browser, lambda: sequences(browser) == newest_first(newest, 100),
             "page 1 after a burst")


def test_the_page_follows_the_log_over_https(start_server, tmp_path, quorvel_bin):
    """The live view served over TLS, in a browser of its own. Chromium is
    told to accept certificate errors for the public key of this test's
    server certificate only (--ignore-certificate-errors-spki-list): the
    certificate chains to a CA made for the test that the browser's trust
    store does not hold. Every other certificate is checked as usual."""
    if webdriver is None or not os.path.exists(CHROMEDRIVER):
        pytest.skip("selenium or chromedriver is not installed")
    import base64
    import hashlib
    import subprocess
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization

    certs = tmp_path / "tls"
    made = subprocess.run([quorvel_bin, "cert", "-dir", str(certs)], capture_output=True,
                          text=True, timeout=30)
    assert made.returncode == 0, made.stderr
    certificate = x509.load_pem_x509_certificate((certs / "server.pem").read_bytes())
    spki = certificate.public_key().public_bytes(serialization.Encoding.DER,
                                                 serialization.PublicFormat.SubjectPublicKeyInfo)
    pin = base64.b64encode(hashlib.sha256(spki).digest()).decode()
    server = start_server(options=["-noauth", "-tls_cert", str(certs / "server.pem"),
                                   "-tls_key", str(certs / "server-key.pem")])
    base = f"https://localhost:{server.port}"
    ca = str(certs / "ca.pem")

    def newest_entries():
        answer = requests.get(base + "/view/entries", verify=ca, timeout=10)
        assert answer.status_code == 200, answer.text
        return [shown(e) for e in answer.json()["entries"]]

    options = webdriver.ChromeOptions()
    if os.path.exists(CHROMIUM):
        options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                     "--window-size=1280,800", f"--ignore-certificate-errors-spki-list={pin}"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    try:
        driver.get(base + "/view")
        assert driver.execute_script("return location.protocol") == "https:"
        wait_for(driver, lambda: text(driver, "count-entries") != "–", "the header's counts")
        wait_for(driver, lambda: [shown(r) for r in rows(driver)] == newest_entries(),
                 "the first page")
        # A row arrives without a reload: the long poll waits over TLS.
        assert requests.get(base + "/account", headers=HEADERS, verify=ca,
                            timeout=10).status_code == 200
        wait_for(driver, lambda: rows(driver) and rows(driver)[0]["route"] == "/account",
                 "the live /account row")
        assert [shown(r) for r in rows(driver)] == newest_entries()
    finally:
        driver.quit()

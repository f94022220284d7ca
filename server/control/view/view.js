// The live view of the simulator's event log.
//
// The page shows the newest log entries in a table and keeps it current by
// long polling /view/entries?after=S. Older entries are fetched a page at a
// time ("Load older"); the log can hold far more entries than a browser
// should keep, so the table never holds more than MAX_ROWS rows.
//
// Everything that comes from the log is put into the page with textContent
// (never innerHTML): the log holds whatever clients sent.
"use strict";

// ---------------------------------------------------------------------------
// Settings

const PAGE_SIZE = 100;        // entries per page (page 1 and each "Load older")
const POLL_LIMIT = 500;       // entries one live answer may carry (the server's maximum)
const POLL_WAIT_S = 25;       // how long the server may hold a live poll
const POLL_PAUSE_MS = 250;    // pause between live polls, so a burst arrives in few answers
const MAX_ROWS = 1000;        // rows the table keeps at most
const SUMMARY_EVERY_MS = 2000;
const BACKOFF_FIRST_MS = 1000;
const BACKOFF_MAX_MS = 10000;

const MARK_LABELS = {
  scripted: "scripted",
  retry_after: "429 period",
  scheduled_insertion: "scheduled insertion",
  scheduled_deletion: "scheduled deletion",
  clock: "clock jump",
  fault: "network fault",
  delayed: "slow answer",
};

// The badge text of a mark; an unknown mark shows as it is.
function markLabel(mark) {
  return Object.hasOwn(MARK_LABELS, mark) ? MARK_LABELS[mark] : mark;
}

// ---------------------------------------------------------------------------
// State
//
// `generation` grows whenever the table is loaded afresh (a filter change, a
// reset of the log, too many new entries at once); an answer to a request of
// an earlier generation is thrown away, so a slow old answer never mixes
// rows of two filters.

const state = {
  generation: 0,
  pollAbort: null,      // AbortController of the running live poll
  epoch: null,          // the log's epoch as of the last answer
  cursor: 0,            // live polls ask for entries after this sequence
  oldest: null,         // sequence of the oldest row shown (for "Load older")
  olderExist: false,    // the server has matching entries older than `oldest`
  paused: false,
  pending: [],          // entries that arrived while paused, newest first
  reloadOnResume: false, // paused and too much arrived, or the newest rows were dropped
  connection: "connecting",
  detailToken: 0,       // the detail request whose answer is still wanted
};

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------
// Talking to the server

// Error of a request that got an answer other than 2xx (the server explains
// in plain text).
class ServerError extends Error {
  constructor(status, text) {
    super(`${status}: ${text}`);
    this.status = status;
  }
}

// GETs `path` with `params` (empty values left out) and returns the parsed JSON.
async function getJSON(path, params = {}, signal = undefined) {
  const query = new URLSearchParams();
  for (const [name, value] of Object.entries(params)) {
    if (value !== "" && value !== null && value !== undefined) query.set(name, String(value));
  }
  // From the origin, not relative to the page's address: an address with
  // credentials in it (http://user:token@host/view) would make fetch() throw.
  const url = new URL(path, location.origin);
  url.search = query.toString();
  const answer = await fetch(url, { signal, cache: "no-store" });
  if (!answer.ok) throw new ServerError(answer.status, (await answer.text()).trim());
  return answer.json();
}

// The filter as the three selects set it, as query parameters.
function currentFilter() {
  return {
    route: $("filter-route").value,
    status: $("filter-status").value,
    type: $("filter-type").value,
  };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---------------------------------------------------------------------------
// Rows of the table

// A table cell with the given text and class; the title shows the whole
// text where the column cuts it short.
function cell(text, className = "") {
  const td = document.createElement("td");
  td.textContent = text;
  td.title = text;
  if (className) td.className = className;
  return td;
}

// "2xx" for 200 and so on; "" for entries that are not API exchanges.
function statusClass(status) {
  return status >= 100 && status <= 599 ? `${Math.floor(status / 100)}xx` : "";
}

// An answer time in milliseconds with two decimals below 100 ms, one above.
function formatDuration(ms) {
  if (!ms) return "";
  return ms < 100 ? ms.toFixed(2) : ms.toFixed(1);
}

// One table row for one entry of /view/entries. The data attributes name
// what the row shows, for the styles and for tests.
function makeRow(entry) {
  const row = document.createElement("tr");
  const cls = statusClass(entry.status);
  row.dataset.sequence = entry.sequence;
  row.dataset.status = entry.status || "";
  row.dataset.route = entry.route || "";
  row.dataset.type = entry.type;
  row.dataset.mark = entry.mark || "";
  row.tabIndex = 0;
  if (cls) row.classList.add(`status-${cls}`);
  if (Object.hasOwn(MARK_LABELS, entry.mark)) {
    row.classList.add("marked", `mark-${entry.mark.replace(/_/g, "-")}`);
  }
  if (entry.stored === false) row.dataset.unstored = "";

  const markCell = cell("", "mark");
  if (entry.mark) {
    const badge = document.createElement("span");
    badge.className = "badge";
    badge.textContent = markLabel(entry.mark);
    markCell.append(badge);
  }
  row.append(
    cell(entry.date, "time"),
    cell(entry.type, "type"),
    cell(entry.method || "", "method"),
    cell(entry.route || "", "route"),
    cell(entry.status ? String(entry.status) : "", "num status"),
    cell(formatDuration(entry.duration_ms), "num duration"),
    markCell,
  );
  return row;
}

// Adds entries (newest first) above the rows shown, then drops the oldest
// rows past MAX_ROWS; they can be fetched again with "Load older".
function prependEntries(entries) {
  if (!entries.length) return;
  const tbody = $("entries");
  const fragment = document.createDocumentFragment();
  for (const entry of entries) fragment.append(makeRow(entry));
  tbody.prepend(fragment);
  let dropped = false;
  while (tbody.rows.length > MAX_ROWS) {
    tbody.lastElementChild.remove();
    dropped = true;
  }
  if (dropped) state.olderExist = true;
  if (state.oldest === null || dropped) state.oldest = lastSequence();
  updateListState();
}

// Adds older entries (newest first) below the rows shown.
function appendEntries(entries) {
  const fragment = document.createDocumentFragment();
  for (const entry of entries) fragment.append(makeRow(entry));
  $("entries").append(fragment);
  if (entries.length) state.oldest = entries[entries.length - 1].sequence;
}

function lastSequence() {
  const last = $("entries").lastElementChild;
  return last ? Number(last.dataset.sequence) : null;
}

// Shows "Load older" while older entries exist and the empty note when no row does.
function updateListState() {
  const rows = $("entries").rows.length;
  $("load-older").hidden = !state.olderExist || rows === 0;
  $("empty").hidden = rows > 0;
}

// ---------------------------------------------------------------------------
// Loading pages

// Empties the table and loads the newest page for the current filter, then
// starts the live poll from there. Used at start, on a filter change, after
// a reset of the log and whenever the live poll fell too far behind.
async function loadFirstPage() {
  const generation = ++state.generation;
  if (state.pollAbort) state.pollAbort.abort();
  state.pending = [];
  state.reloadOnResume = false;
  updatePauseView();
  let backoff = BACKOFF_FIRST_MS;
  for (;;) {
    try {
      const page = await getJSON("/view/entries", { ...currentFilter(), limit: PAGE_SIZE });
      if (generation !== state.generation) return;
      $("entries").replaceChildren();
      state.oldest = null;
      state.olderExist = page.more;
      appendEntries(page.entries);
      updateListState();
      state.epoch = page.epoch;
      // The newest sequence of the whole log: entries up to it that match
      // the filter are on this page or older.
      state.cursor = page.newest;
      setConnection(state.paused ? "paused" : "live");
      showNote("");
      updatePauseView();
      pollLoop(generation);
      return;
    } catch (error) {
      if (generation !== state.generation) return;
      if (error instanceof ServerError && error.status === 400) {
        // The server refused the filter: say why and stop; a new choice retries.
        showNote(error.message);
        return;
      }
      setConnection("reconnecting");
      await sleep(backoff);
      backoff = Math.min(backoff * 2, BACKOFF_MAX_MS);
    }
  }
}

// Fetches the page of matching entries older than the oldest row shown.
async function loadOlder() {
  const generation = state.generation;
  const button = $("load-older");
  button.disabled = true;
  try {
    const page = await getJSON("/view/entries",
      { ...currentFilter(), before: state.oldest, limit: PAGE_SIZE });
    if (generation !== state.generation) return;
    appendEntries(page.entries);
    state.olderExist = page.more;
    dropNewestRows();
    updateListState();
  } catch (error) {
    showNote(`Could not load older entries (${error.message})`);
  } finally {
    button.disabled = false;
  }
}

// After "Load older" has pushed the table past MAX_ROWS, drops the newest
// rows. The table then no longer reaches the present, so the view pauses;
// resuming loads the newest page again.
function dropNewestRows() {
  const tbody = $("entries");
  if (tbody.rows.length <= MAX_ROWS) return;
  while (tbody.rows.length > MAX_ROWS) tbody.firstElementChild.remove();
  setPaused(true);
  state.reloadOnResume = true;
  state.pending = [];
  updatePauseView();
}

// ---------------------------------------------------------------------------
// Live updates
//
// One long poll at a time: GET /view/entries?after=cursor&wait=25 answers as
// soon as a matching entry arrives (or empty after 25 s). After an answer
// the next poll starts ~250 ms later, so a burst of requests arrives in a few
// answers instead of hundreds. On an error the poll retries with a growing
// pause and the header shows "reconnecting".

async function pollLoop(generation) {
  const controller = new AbortController();
  state.pollAbort = controller;
  let backoff = BACKOFF_FIRST_MS;
  let failed = false;
  while (generation === state.generation) {
    let answer;
    try {
      // After a failure the first poll is not held: the server may have been
      // restarted, and its answer's epoch and newest sequence tell at once.
      answer = await getJSON("/view/entries", {
        ...currentFilter(), after: state.cursor, wait: failed ? 0 : POLL_WAIT_S, limit: POLL_LIMIT,
      }, controller.signal);
    } catch (error) {
      if (controller.signal.aborted || generation !== state.generation) return;
      setConnection("reconnecting");
      failed = true;
      await sleep(backoff);
      backoff = Math.min(backoff * 2, BACKOFF_MAX_MS);
      continue;
    }
    if (generation !== state.generation) return;
    backoff = BACKOFF_FIRST_MS;
    failed = false;
    setConnection(state.paused ? "paused" : "live");
    if (answer.epoch !== state.epoch || answer.newest < state.cursor) {
      // The log was emptied (a reset), or is another one (the server was
      // restarted; sequences never go back within one process): the rows
      // shown are gone from it.
      closeDetail();
      loadFirstPage();
      refreshSummary();
      return;
    }
    if (answer.more) {
      // More arrived than one answer carries: the newest page is what to show.
      if (!state.paused) {
        loadFirstPage();
        return;
      }
      state.reloadOnResume = true;
      state.pending = [];
    } else {
      receive(answer.entries);
    }
    state.cursor = Math.max(state.cursor, answer.newest);
    await sleep(POLL_PAUSE_MS);
  }
}

// Shows new entries at once, or keeps them for later while paused.
function receive(entries) {
  if (!entries.length) return;
  if (!state.paused) {
    prependEntries(entries);
    return;
  }
  if (state.reloadOnResume) return;
  state.pending = entries.concat(state.pending);
  if (state.pending.length > MAX_ROWS) {
    state.pending = [];
    state.reloadOnResume = true;
  }
  updatePauseView();
}

// ---------------------------------------------------------------------------
// Pause, and the connection indicator

function setPaused(paused) {
  state.paused = paused;
  const button = $("pause");
  button.textContent = paused ? "Resume" : "Pause";
  button.setAttribute("aria-pressed", String(paused));
  if (state.connection !== "reconnecting") setConnection(paused ? "paused" : "live");
}

// Resuming shows what arrived meanwhile, or the newest page when that was too much.
function togglePause() {
  if (!state.paused) {
    setPaused(true);
    updatePauseView();
    return;
  }
  setPaused(false);
  if (state.reloadOnResume) {
    loadFirstPage();
    return;
  }
  const waiting = state.pending;
  state.pending = [];
  prependEntries(waiting);
  updatePauseView();
}

// The note beside the filters says what the pause holds back.
function updatePauseView() {
  if (!state.paused) {
    if ($("list-note").dataset.kind === "pause") showNote("");
    return;
  }
  const count = state.pending.length;
  if (state.reloadOnResume) {
    showNote("Paused: resume to load the newest entries.", "pause");
  } else if (count) {
    showNote(`Paused: ${count} new ${count === 1 ? "entry waits" : "entries wait"}.`, "pause");
  } else {
    showNote("Paused.", "pause");
  }
}

// A line of text beside the filters: the pause's state or a failure.
function showNote(text, kind = "") {
  const note = $("list-note");
  note.textContent = text;
  note.dataset.kind = kind;
}

// "live", "paused", "reconnecting" or "connecting", in the header.
function setConnection(connection) {
  state.connection = connection;
  const indicator = $("connection");
  indicator.dataset.state = connection;
  indicator.textContent = connection;
}

// ---------------------------------------------------------------------------
// The header's counts and the filters' choices, refreshed every 2 s

let summaryTimer = null;

// Also called at once when the log was emptied, so the counts do not lag.
async function refreshSummary() {
  clearTimeout(summaryTimer);
  try {
    const summary = await getJSON("/view/summary");
    $("count-devices").textContent = summary.devices;
    $("count-sessions").textContent = summary.sessions;
    $("count-entries").textContent = summary.entries;
    for (const cls of ["2xx", "3xx", "4xx", "5xx"]) {
      $(`count-${cls}`).textContent = summary.requests?.[cls] ?? 0;
    }
    showClock(summary.clock);
    setChoices($("filter-route"), summary.routes || []);
    setChoices($("filter-type"), summary.types || []);
  } catch {
    // The live poll shows the connection's state; the counts just wait.
  }
  clearTimeout(summaryTimer);
  summaryTimer = setTimeout(refreshSummary, SUMMARY_EVERY_MS);
}

// The simulator's time in the header, once the clock no longer shows the
// system time (after a jump, or with -clock_start).
function showClock(clock) {
  const shown = Boolean(clock && clock.offset_seconds !== 0);
  $("sim-clock").hidden = !shown;
  if (shown) $("sim-clock-now").textContent = clock.now;
}

// Fills a select with "all" and `values`, keeping the current choice (also
// when the log no longer holds it). Left alone when nothing changed, so an
// open select is not disturbed every 2 s.
function setChoices(select, values) {
  const chosen = select.value;
  const wanted = [...values];
  if (chosen && !wanted.includes(chosen)) wanted.push(chosen);
  const shown = [...select.options].slice(1).map((option) => option.value);
  if (shown.length === wanted.length && shown.every((value, i) => value === wanted[i])) return;
  const options = wanted.map((value) => new Option(value, value));
  select.replaceChildren(new Option("all", ""), ...options);
  select.value = chosen;
}

// A filter change reloads page 1 and keeps the filter in the address, so
// that a reload of the page keeps it too.
function onFilterChange() {
  const params = new URLSearchParams();
  for (const [name, value] of Object.entries(currentFilter())) {
    if (value) params.set(name, value);
  }
  const query = params.toString();
  history.replaceState(null, "", query ? `?${query}` : location.pathname);
  closeDetail();
  loadFirstPage();
}

// Takes the filter from the address (the select gets an option for it
// before the summary lists the choices).
function filterFromAddress() {
  const params = new URLSearchParams(location.search);
  for (const name of ["route", "status", "type"]) {
    const value = params.get(name);
    if (!value) continue;
    const select = $(`filter-${name}`);
    if (![...select.options].some((option) => option.value === value)) {
      select.append(new Option(value, value));
    }
    select.value = value;
  }
}

// ---------------------------------------------------------------------------
// The detail panel: one entry as the log holds it

async function openDetail(row) {
  const token = ++state.detailToken;
  for (const selected of document.querySelectorAll("#entries tr.selected")) {
    selected.classList.remove("selected");
  }
  row.classList.add("selected");
  const sequence = row.dataset.sequence;
  $("detail-title").textContent = `Entry ${sequence}`;
  $("detail-summary").textContent =
    [row.dataset.type, row.cells[0].textContent].filter(Boolean).join(" · ");
  $("detail-exchange").hidden = true;
  $("detail-other").hidden = true;
  showDetailMessage("Loading…");
  $("detail").hidden = false;
  if ("unstored" in row.dataset) {
    showDetailMessage("This entry was larger than 5 MiB; its details were not kept.");
    return;
  }
  try {
    const answer = await getJSON("/view/entry", { sequence });
    if (token !== state.detailToken) return;
    showDetailMessage("");
    showEntry(answer.entry);
  } catch (error) {
    if (token !== state.detailToken) return;
    showDetailMessage(error instanceof ServerError && error.status === 404
      ? "The log no longer holds this entry." : `Could not load the entry (${error.message})`);
  }
}

function showDetailMessage(text) {
  const message = $("detail-message");
  message.textContent = text;
  message.hidden = !text;
}

// An API exchange shows its request and response; any other entry its info.
function showEntry(entry) {
  const info = entry.info;
  const request = info?.request;
  const response = info?.response;
  if (!request || !response) {
    $("detail-info").textContent = pretty(info);
    $("detail-other").hidden = false;
    return;
  }
  $("detail-request-method").textContent = request.method || "";
  $("detail-request-url").textContent = urlWithQuery(request.url, request.query);
  showHeaders($("detail-request-headers"), request.headers);
  $("detail-request-body").textContent = pretty(request.body);
  $("detail-response-status").textContent = response.status ?? "";
  showHeaders($("detail-response-headers"), response.headers);
  $("detail-response-body").textContent = pretty(response.body);
  $("detail-exchange").hidden = false;
}

// JSON indented by two spaces; "(none)" for a missing value.
function pretty(value) {
  return value === undefined ? "(none)" : JSON.stringify(value, null, 2);
}

function urlWithQuery(url = "", query = {}) {
  const params = new URLSearchParams();
  for (const [name, value] of Object.entries(query || {})) {
    for (const one of Array.isArray(value) ? value : [value]) {
      params.append(name, typeof one === "string" ? one : JSON.stringify(one));
    }
  }
  const text = params.toString();
  return text ? `${url}?${text}` : url;
}

function showHeaders(list, headers = {}) {
  const items = [];
  for (const [name, value] of Object.entries(headers || {})) {
    const dt = document.createElement("dt");
    const dd = document.createElement("dd");
    dt.textContent = name;
    dd.textContent = typeof value === "string" ? value : JSON.stringify(value);
    items.push(dt, dd);
  }
  list.replaceChildren(...items);
}

function closeDetail() {
  state.detailToken++;
  $("detail").hidden = true;
  for (const selected of document.querySelectorAll("#entries tr.selected")) {
    selected.classList.remove("selected");
  }
}

// ---------------------------------------------------------------------------
// Start

function start() {
  filterFromAddress();
  for (const id of ["filter-route", "filter-status", "filter-type"]) {
    $(id).addEventListener("change", onFilterChange);
  }
  $("filters").addEventListener("submit", (event) => event.preventDefault());
  $("pause").addEventListener("click", togglePause);
  $("load-older").addEventListener("click", loadOlder);
  $("detail-close").addEventListener("click", closeDetail);
  // One listener for all rows: rows come and go by the thousand.
  const tbody = $("entries");
  tbody.addEventListener("click", (event) => {
    const row = event.target.closest("tr");
    if (row) openDetail(row);
  });
  tbody.addEventListener("keydown", (event) => {
    const row = event.target.closest("tr");
    if (row && event.key === "Enter") openDetail(row);
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !$("detail").hidden) closeDetail();
  });
  refreshSummary();
  loadFirstPage();
}

start();

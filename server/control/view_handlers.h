// The live view: a page served by the running simulator that shows its event
// log as it grows, and the JSON routes the page reads. The page, its style
// sheet and its script are embedded in the binary (server/control/view/).
//
// Live updates are long polls: "/view/entries?after=S&wait=W" is answered
// at once when entries after S match, else held (without a thread: see
// DeferAnswer) until one arrives, the log is emptied, or W seconds pass.
// Long polling rather than server-sent events because each poll is an
// ordinary request and answer: the connection layer's deadlines and
// keep-alive apply unchanged, a reconnecting page asks for exactly what it
// has not seen, and the same route serves paging.
//
// Thread safety: request threads; the feed and the store guard themselves.
#pragma once

#include <string_view>

#include "server/core/server.h"

namespace quorvel {

namespace view_assets {
// Embedded at build time from server/control/view/.
std::string_view page();
std::string_view style();
std::string_view script();
}  // namespace view_assets

// "/view", "/view/view.css", "/view/view.js": the embedded files.
void handleViewPage(Server& server, ResponseWriter& response, Request& request);
void handleViewStyle(Server& server, ResponseWriter& response, Request& request);
void handleViewScript(Server& server, ResponseWriter& response, Request& request);

// "/view/entries": a page of entry summaries, newest first, through the
// filter of the query (route, status class, type), before or after a
// sequence, at most `limit`; with `after` and `wait`, a long poll. Bad
// parameters: 400 with a plain-text message.
void handleViewEntries(Server& server, ResponseWriter& response, Request& request);

// "/view/entry?sequence=S": the stored entry as the log holds it; 404 when
// the log no longer has it.
void handleViewEntry(Server& server, ResponseWriter& response, Request& request);

// "/view/summary": the header's counts: devices, open sessions, nonces, log
// entries, API exchanges per status class, and the routes and types seen.
void handleViewSummary(Server& server, ResponseWriter& response, Request& request);

// "/metrics": the metrics in the Prometheus text exposition format.
void handleMetrics(Server& server, ResponseWriter& response, Request& request);

}  // namespace quorvel

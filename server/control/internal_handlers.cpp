/*
 * Answers the two control routes that read the whole event log and stop the server. Each works
 * directly on the store or the server and writes its own reply.
 */
#include "server/control/internal_handlers.h"

#include <cstdio>

#include "server/base/debug.h"
#include "server/core/pipeline.h"

namespace quorvel {
namespace {

namespace http = boost::beast::http;

}  // namespace

void handleReadLog(Server& server, ResponseWriter& response, Request&) {
  auto entries = server.db().GetAllLogEntries();
  if (!entries) {
    WritePlainError(response, http::status::internal_server_error,
                    "Couldn't get log entries from database");
    return;
  }
  ServerLog log;
  // Only a non-empty log is sorted and moved in. Otherwise Entries keeps its default, which
  // encodes as the null the header describes.
  if (!entries->empty()) {
    SortByDate(*entries);
    log.Entries = std::move(*entries);
  }
  auto text = common::json::Encode(log);
  if (!text) {
    // An encoding failure is escalated with dpanic, and no status or body is set here.
    dpanic(text.error());
    return;
  }
  response.result(http::status::ok);
  response.body() = std::move(*text);
}

void handleStop(Server& server, ResponseWriter& response, Request&) {
  LogEntry entry;
  entry.Type = "Stop Server";
  // The stop entry is logged before Exit, because Exit shuts the server down.
  server.LogEvent(std::move(entry));
  if (auto exited = server.Exit(); !exited) {
    // The store directory stays with the log; the process ends with status 1.
    std::fprintf(stderr, "%s\n", exited.error().message.c_str());
    WritePlainError(response, http::status::internal_server_error, exited.error().message);
    // The quit status tells the two outcomes apart: 1 after a failed Exit, 0 after a successful
    // one.
    server.SignalQuit(1);
    return;
  }
  server.SignalQuit(0);
  response.result(http::status::ok);
}

}  // namespace quorvel

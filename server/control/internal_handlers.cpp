#include "server/control/internal_handlers.h"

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
  if (!entries->empty()) {
    SortByDate(*entries);
    log.Entries = std::move(*entries);
  }
  auto text = common::json::Encode(log);
  if (!text) {
    dpanic(text.error());
    return;
  }
  response.result(http::status::ok);
  response.body() = std::move(*text);
}

void handleAddDevice(Server& server, ResponseWriter& response, Request& request) {
  Devices devices;
  if (auto decoded = readRequestBody(request, devices); !decoded) {
    dpanic(decoded.error());
    WritePlainError(response, http::status::internal_server_error, decoded.error().message);
    return;
  }
  LogEntry entry;
  entry.Type = "Add devices";
  entry.Info = devices;  // as received: the store stamps the records it inserts
  // Devices whose serial number is stored already are skipped; a store
  // failure has gone to dpanic inside InsertDevices.
  (void)server.db().InsertDevices(devices.Devices);
  server.LogEvent(std::move(entry));
  response.result(http::status::ok);
}

void handleStop(Server& server, ResponseWriter& response, Request&) {
  LogEntry entry;
  entry.Type = "Stop Server";
  server.LogEvent(std::move(entry));
  server.Exit();
  server.SignalQuit();
  response.result(http::status::ok);
}

}  // namespace quorvel

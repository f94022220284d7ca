#include "server/control/configuration_handlers.h"

#include <memory>
#include <utility>

#include "server/base/debug.h"
#include "server/core/pipeline.h"

namespace quorvel {
namespace {

namespace http = boost::beast::http;

// The configuration a "/configure" body describes, and nothing else: parts
// the body leaves out stay absent. An account takes the body's texts over the
// built-in URL list, which is never configurable, so GET /account still
// lists the service's APIs.
Configuration configurationFromBody(const Configuration& body) {
  Configuration fresh;
  if (body.Account) {
    fresh.Account.emplace();
    fresh.Account->URLS = NewAccount().URLS;
  }
  fresh.MergeConfiguration(body);
  return fresh;
}

// Logs `type` with the running configuration as its Info.
void logRunningConfiguration(Server& server, std::string type) {
  LogEntry entry;
  entry.Type = std::move(type);
  if (auto running = server.CopyRunningConfiguration()) entry.Info = std::move(*running);
  server.LogEvent(std::move(entry));
}

}  // namespace

void handleConfiguration(Server& server, ResponseWriter& response, Request& request) {
  // The decoder escalates its own errors with dpanic (debug mode abandons
  // the request there).
  auto decoded = NewConfigurationWithData(request.body());
  if (!decoded) {
    WritePlainError(response, http::status::bad_request, decoded.error().message);
    return;
  }
  auto applied =
      server.SetConfiguration(std::make_shared<Configuration>(configurationFromBody(*decoded)));
  logRunningConfiguration(server, "Set Configuration");
  if (!applied) {
    // The server token could not be stored: sessions would be checked
    // against the old one. Debug mode abandons the request here.
    dpanic(applied.error());
    WritePlainError(response, http::status::internal_server_error, applied.error().message);
    return;
  }
  response.result(http::status::ok);
}

void handleReset(Server& server, ResponseWriter& response, Request& request) {
  ResetRequest reset;
  if (auto decoded = readRequestBody(request, reset); !decoded) {
    dpanic(decoded.error());
    reset.Preserve_session = false;  // an unreadable body resets everything
  }
  server.Reset(reset.Preserve_session);
  LogEntry entry;
  entry.Type = "Reset Database";
  server.LogEvent(std::move(entry));
  response.result(http::status::ok);
}

void handleToken(Server& server, ResponseWriter& response, Request&) {
  std::optional<ServerToken> token;
  if (auto running = server.GetConfiguration()) token = running->Server_token;
  auto text = common::json::Encode(token, common::json::Layout::kIndented);
  if (!text) {
    dpanic(text.error());
    response.result(http::status::ok);
    return;
  }
  response.result(http::status::ok);
  response.body() = std::move(*text);
  LogEntry entry;
  entry.Type = "Output Server Token";
  entry.Info = token;
  server.LogEvent(std::move(entry));
}

}  // namespace quorvel

#include "server/core/pipeline.h"

#include <charconv>

#include "server/base/debug.h"
#include "server/core/server.h"
#include "server/base/utility.h"

namespace quorvel {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kJsonContentType = "application/json;charset=UTF8";

// What the scripted-response step decided for one request.
struct ScriptedResult {
  int status = 0;
  common::json::AnyValue body;
  std::optional<Request> filtered_request;  // the request without the scripted devices
  bool respond_now = false;
  std::string retry_after;
};

// The scripted-response step: answers a request from the configuration's
// response sequences. Scripted responses are not built yet, so every request
// goes on to normal handling.
ScriptedResult runScriptedStep(Server&, const std::string&, const Request&, const RequestHandler&) {
  return {};
}

// Looks up the session a token names and whether it is still valid.
enum class SessionState { kMissing, kExpired, kValid };
common::Result<SessionState> lookupSession(Server& server, const std::string& token) {
  auto consumer = server.db().GetAuthConsumerForSession(token);
  if (!consumer) return common::Fail(consumer.error());
  if (!*consumer) return SessionState::kMissing;
  return (*consumer)->isExpired() ? SessionState::kExpired : SessionState::kValid;
}

std::string trimmedHeader(const Request& request, std::string_view name) {
  return std::string(trimSpace(HeaderValue(request, name)));
}

}  // namespace

bool supportsMethod(const RequestHandler& handler, const std::string& method) {
  return handler.valid_responses.contains(method);
}

int checkRequestHeaders(const Request& request, bool requires_auth, bool body_exists) {
  int status = 0;
  if (trimmedHeader(request, "X-Server-Protocol-Version").empty()) {
    dlog("Missing request header. (X-Server-Protocol-Version)");
    status = 400;
  }
  if (trimmedHeader(request, "User-Agent").empty()) {
    dlog("Missing request header. (User-Agent)");
    status = 400;
  }
  if (requires_auth && trimmedHeader(request, "X-QLX-Auth-Session").empty()) {
    dlog("Missing request header. (X-QLX-Auth-Session)");
    status = 400;
  }
  if (body_exists && trimmedHeader(request, "Content-Type") != kJsonContentType) {
    dlog("Missing request headers. (Content-Type = application/json;charset=UTF8)");
    status = 400;
  }
  return status;
}

int64_t getServerProtocolVersion(const Request& request) {
  std::string text = trimmedHeader(request, "X-Server-Protocol-Version");
  if (text.empty()) {
    dlog("Missing request header. (X-Server-Protocol-Version)");
    return -1;
  }
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t version = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  // from_chars accepts a leading '-' but not a second sign after a '+'.
  if (error != std::errc() || end != digits.data() + digits.size() ||
      (text.starts_with('+') && digits.starts_with('-')) || digits.empty()) {
    dlog("Error parsing X-Server-Protocol-Version");
    return -1;
  }
  return version;
}

void mergeDeviceResponses(common::json::Object& statuses, const common::json::Object& predefined) {
  for (const auto& member : predefined)
    statuses[member.key()] = member.value();
}

std::optional<common::json::Value> MergeResponses(const common::json::AnyValue& response_body,
                                                  const common::json::AnyValue& predefined_body) {
  if (!response_body.has_value()) return std::nullopt;
  auto response = response_body.ToGeneric();
  auto predefined = predefined_body.ToGeneric();
  if (!response || !predefined) {
    dpanic(!response ? response.error() : predefined.error());
    return std::nullopt;
  }
  if (!response->is_object() || !predefined->is_object()) {
    dpanic(
        common::Error{"json: cannot merge device statuses into an answer that is not an object"});
    return std::nullopt;
  }
  // A handler answer without a "devices" object gets one, so that the
  // scripted statuses always have a place to go.
  common::json::Object devices;
  if (auto* own = response->as_object().if_contains("devices"); own && own->is_object())
    devices = own->as_object();
  if (auto* scripted = predefined->as_object().if_contains("devices");
      scripted && scripted->is_object())
    mergeDeviceResponses(devices, scripted->as_object());
  response->as_object()["devices"] = std::move(devices);
  return std::move(*response);
}

void runPipeline(Server& server, const RequestHandler& handler, const std::string& path,
                 Request& request, ResponseWriter& response) {
  const std::string method(request.method_string());

  // 1. The body as logged: a generic object, empty when it is not one.
  common::json::Object logged_body;
  (void)readRequestBody(request, logged_body);

  int status = 0;
  common::json::AnyValue body;
  ScriptedResult scripted;
  bool answered = false;

  // 2. Scripted step, for the route's own methods only.
  if (supportsMethod(handler, method)) {
    scripted = runScriptedStep(server, path, request, handler);
    if (scripted.respond_now && scripted.status != 200) {
      dlog("Predefined response!");
      status = scripted.status;
      body = scripted.body;
      answered = true;
    }
  }

  // 3. Method check.
  if (!answered && !supportsMethod(handler, method)) {
    dlog("Method (%v) not allowed", method);
    status = 405;
    answered = true;
  }

  // 4. Session check.
  if (!answered && handler.requires_auth && !server.settings().disable_auth) {
    const std::string token = HeaderValue(request, "X-QLX-Auth-Session");
    auto session = lookupSession(server, token);
    if (!session) {
      // The store could not tell whether the session exists: a fault of ours,
      // not the client's. Debug mode abandons the request (dpanic throws);
      // otherwise the client gets 500 with body null.
      dpanic(session.error());
      dlog("Error looking up the session: %s", session.error().message);
      status = 500;
      answered = true;
    } else if (*session == SessionState::kMissing) {
      status = 403;
      body = std::string("FORBIDDEN");
      answered = true;
    } else if (*session == SessionState::kExpired) {
      status = 401;
      body = std::string("UNAUTHORIZED");
      answered = true;
    } else {
      response.set("X-QLX-Auth-Session", token);
    }
  }

  // 5. Header check.
  if (!answered) {
    status = checkRequestHeaders(request, handler.requires_auth, handler.has_body);
    answered = status == 400;
  }

  // 6. The route's handler, on the filtered request when the scripted step
  // took some devices out of it.
  if (!answered) {
    HandlerResult result = handler.handler_func(
        server, scripted.filtered_request ? *scripted.filtered_request : request);
    status = result.status;
    body = std::move(result.body);
  }

  // 7. Merge the scripted per-device statuses into a successful answer.
  if (scripted.filtered_request && status == 0) {
    if (auto merged = MergeResponses(body, scripted.body)) {
      dlog("Response is merged with a predefined response!");
      body = std::move(*merged);
    }
  }

  // 8. Encode.
  std::string bytes;
  if (auto encoded = body.Encode(common::json::Layout::kIndented)) {
    bytes = std::move(*encoded);
  } else {
    dlog("Error: %#v\n Request: %#v", encoded.error(), std::string(request.target()));
    status = 500;
    bytes = encoded.error().message;
  }

  // 9-10. Headers and status.
  response.set(http::field::date, CurrentTimeString());
  if (!bytes.empty()) {
    response.set(http::field::content_type, kJsonContentType);
    response.set(http::field::content_length, std::to_string(bytes.size()));
  }
  if (status == 0) status = 200;
  if (status == 429) response.set(http::field::retry_after, scripted.retry_after);
  response.result(static_cast<unsigned>(status));

  // 11. The answer goes out when the connection loop writes the response.
  response.body() = std::move(bytes);

  // 12. Log the exchange: the request as received, the body before encoding.
  server.LogEvent(NewLogEntryForRequest(handler.Type, request, status, std::move(logged_body),
                                        std::move(body), response));
}

}  // namespace quorvel

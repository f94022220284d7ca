#include "server/core/pipeline.h"

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "common/json/raw_json.h"
#include "server/base/debug.h"
#include "server/base/utility.h"
#include "server/core/answer_delivery.h"
#include "server/core/scripted_step.h"
#include "server/core/server.h"

namespace quorvel {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kJsonContentType = "application/json;charset=UTF8";
constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

std::string trimmedHeader(const Request& request, std::string_view name) {
  return std::string(trimSpace(HeaderValue(request, name)));
}

}  // namespace

bool supportsMethod(const RequestHandler& handler, const std::string& method) {
  return handler.methods.contains(method);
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

void mergeDeviceResponses(common::json::Object& statuses, const common::json::Object& scripted) {
  for (const auto& member : scripted)
    statuses[member.key()] = member.value();
}

std::optional<common::json::Value> MergeResponses(const common::json::AnyValue& response_body,
                                                  const common::json::AnyValue& scripted_body) {
  if (!response_body.has_value()) return std::nullopt;
  auto response = response_body.ToGeneric();
  auto scripted_value = scripted_body.ToGeneric();
  if (!response || !scripted_value) {
    dpanic(!response ? response.error() : scripted_value.error());
    return std::nullopt;
  }
  if (!response->is_object() || !scripted_value->is_object()) {
    dpanic(
        common::Error{"json: cannot merge device statuses into an answer that is not an object"});
    return std::nullopt;
  }
  // A handler answer without a "devices" object gets one, so that the
  // scripted statuses always have a place to go.
  common::json::Object devices;
  if (auto* own = response->as_object().if_contains("devices"); own && own->is_object())
    devices = own->as_object();
  if (auto* scripted = scripted_value->as_object().if_contains("devices");
      scripted && scripted->is_object())
    mergeDeviceResponses(devices, scripted->as_object());
  response->as_object()["devices"] = std::move(devices);
  return std::move(*response);
}

namespace {

// How the pipeline answers a request. Status 0 is success and goes out as
// 200; an absent body goes out as null.
struct Answer {
  Answer() = default;
  explicit Answer(int status_code, common::json::AnyValue answer_body = {})
      : status(status_code), body(std::move(answer_body)) {}

  int status = 0;
  common::json::AnyValue body;
  std::string retry_after;            // sent as Retry-After with a 429
  EventMark mark = EventMark::kNone;  // how the live view and the metrics mark it
  AnswerShape shape;                  // the scripted entry's delay and fault
};

// What the scripted-response step decided for one request: answer it itself,
// or let it go on, perhaps without some of its devices.
struct ScriptedResult {
  // The scripted answer, sent as it is: an error of the route's answer table or a 429, or a
  // per-device answer that covers every device of the request (the handler
  // does not run then).
  std::optional<Answer> answer;
  // When the script answers for some devices only: the request without them,
  // for the handler, and their statuses ({"devices": {serial: status}}) to
  // merge into the handler's successful answer.
  std::optional<Request> filtered_request;
  common::json::AnyValue device_statuses;
  AnswerShape shape;  // the delay and fault of the entry used
};

// The scripted-response step: answers a request from the configuration's
// response sequences and the route's Retry-After period.
ScriptedResult runScriptedStep(Server& server, const std::string& path, const Request& request,
                               const RequestHandler& handler) {
  ScriptedDecision decision = handlePredefinedResponse(server, path, request, handler);
  ScriptedResult scripted;
  scripted.shape = decision.shape;
  if (decision.respond_now) {
    Answer answer(decision.status, std::move(decision.body));
    answer.retry_after = std::move(decision.retry_after);
    answer.mark = answer.status == 429 ? EventMark::kRetryAfter : EventMark::kScripted;
    answer.shape = decision.shape;
    scripted.answer = std::move(answer);
  } else if (decision.filtered_request) {
    scripted.filtered_request = std::move(decision.filtered_request);
    scripted.device_statuses = std::move(decision.body);
  }
  return scripted;
}

// Looks up the session a token names and whether it is still valid.
enum class SessionState { kMissing, kExpired, kValid };
common::Result<SessionState> lookupSession(Server& server, const std::string& token) {
  auto consumer = server.db().GetAuthConsumerForSession(token);
  if (!consumer) return common::Fail(consumer.error());
  if (!*consumer) return SessionState::kMissing;
  return (*consumer)->isExpired() ? SessionState::kExpired : SessionState::kValid;
}

std::optional<Answer> checkMethod(const RequestHandler& handler, const std::string& method) {
  if (supportsMethod(handler, method)) return std::nullopt;
  dlog("Method (%v) not allowed", method);
  return Answer(405);
}

// A valid token is echoed in the answer's headers.
std::optional<Answer> checkSession(Server& server, const RequestHandler& handler,
                                   const Request& request, ResponseWriter& response) {
  if (!handler.requires_auth || server.settings().disable_auth) return std::nullopt;
  const std::string token = HeaderValue(request, "X-QLX-Auth-Session");
  auto session = lookupSession(server, token);
  if (!session) {
    // The store could not tell whether the session exists: a fault of ours,
    // not the client's. Debug mode abandons the request (dpanic throws);
    // otherwise the client gets 500 with body null.
    dpanic(session.error());
    dlog("Error looking up the session: %s", session.error().message);
    return Answer(500);
  }
  switch (*session) {
    case SessionState::kMissing:
      return Answer(403, std::string("FORBIDDEN"));
    case SessionState::kExpired:
      return Answer(401, std::string("UNAUTHORIZED"));
    case SessionState::kValid:
      break;
  }
  response.set("X-QLX-Auth-Session", token);
  return std::nullopt;
}

std::optional<Answer> checkHeaders(const RequestHandler& handler, const Request& request) {
  const int status = checkRequestHeaders(request, handler.requires_auth, handler.has_body);
  if (status == 0) return std::nullopt;
  return Answer(status);
}

// The handler works on the request without the devices the script answered
// for; their statuses then join its successful answer.
Answer callHandler(Server& server, const RequestHandler& handler, Request& request,
                   ScriptedResult& scripted) {
  HandlerResult result = handler.handler_func(
      server, scripted.filtered_request ? *scripted.filtered_request : request);
  if (!result) {
    // A failure of the simulator, not of the request: never answered as a
    // success. Debug mode abandons the request here (dpanic throws).
    dpanic(result.error());
    dlog("Error handling the request: %s", result.error().message);
    Answer failed(500);
    if (scripted.filtered_request) failed.mark = EventMark::kScripted;
    return failed;
  }
  Answer answer(result->status, std::move(result->body));
  if (scripted.filtered_request) answer.mark = EventMark::kScripted;
  if (scripted.filtered_request && answer.status == 0) {
    if (auto merged = MergeResponses(answer.body, scripted.device_statuses)) {
      dlog("Response is merged with a predefined response!");
      answer.body = std::move(*merged);
    }
  }
  return answer;
}

// The steps in order; the first that answers ends the request.
Answer answerRequest(Server& server, const RequestHandler& handler, const std::string& path,
                     Request& request, ResponseWriter& response) {
  const std::string method(request.method_string());

  // Other methods are not scripted: they get their 405 next.
  ScriptedResult scripted;
  if (supportsMethod(handler, method)) {
    scripted = runScriptedStep(server, path, request, handler);
    if (scripted.answer) {
      dlog("Predefined response!");
      return std::move(*scripted.answer);
    }
  }
  Answer answer = [&] {
    if (auto refused = checkMethod(handler, method)) return std::move(*refused);
    if (auto refused = checkSession(server, handler, request, response)) return std::move(*refused);
    if (auto refused = checkHeaders(handler, request)) return std::move(*refused);
    return callHandler(server, handler, request, scripted);
  }();
  answer.shape = scripted.shape;
  return answer;
}

// How the answer travels: the scripted entry's delay and fault, else the
// route's background latency.
AnswerDelivery chooseDelivery(Server& server, const std::string& path, const Answer& answer) {
  std::optional<DelayRange> latency;
  if (std::shared_ptr<Configuration> configuration = server.GetConfiguration())
    latency = RouteLatencyFor(*configuration, path);
  return ChooseDelivery(answer.shape, latency);
}

// A broken or slow answer stands out in the live view above its other mark.
EventMark markOf(EventMark mark, const AnswerDelivery& delivery) {
  if (delivery.fault != AnswerFault::kNone) return EventMark::kFault;
  if (delivery.delay.count() >= kLongDelayMs) return EventMark::kDelayed;
  return mark;
}

// Puts the encoded answer and its headers into `response`; returns the status
// sent, which is 500 when the body cannot be encoded (then with a plain-text
// reason: what goes out is not JSON). `logged` becomes the body for the event
// log: the answer's text in both layouts, so that the log copies it instead
// of encoding the answer again.
int writeAnswer(const Answer& answer, const Request& request, ResponseWriter& response,
                common::json::AnyValue& logged) {
  int status = answer.status;
  std::string bytes;
  std::string_view content_type = kJsonContentType;
  auto compact = answer.body.Encode(common::json::Layout::kCompact);
  auto encoded = compact ? answer.body.Encode(common::json::Layout::kIndented) : compact;
  // The log takes the answer's text unless the body is absent or null (it
  // stays so in the log) or failed to encode: then it takes the body itself.
  const bool logged_as_text = encoded && answer.body.has_value() && *compact != "null";
  if (!logged_as_text) logged = answer.body;
  if (encoded) {
    bytes = std::move(*encoded);
    if (logged_as_text)
      logged = common::json::RawJson{.text = std::move(*compact), .indented = bytes};
  } else {
    dlog("Error: %#v\n Request: %#v", encoded.error(), std::string(request.target()));
    status = 500;
    bytes = "the answer could not be encoded as JSON\n";
    content_type = kPlainTextContentType;
    response.set("X-Content-Type-Options", "nosniff");
  }
  response.set(http::field::date, CurrentTimeString());
  if (!bytes.empty()) {
    response.set(http::field::content_type, content_type);
    response.set(http::field::content_length, std::to_string(bytes.size()));
  }
  if (status == 0) status = 200;
  if (status == 429) response.set(http::field::retry_after, answer.retry_after);
  response.result(static_cast<unsigned>(status));
  // The answer goes out when the connection loop writes the response.
  response.body() = std::move(bytes);
  return status;
}

}  // namespace

void runPipeline(Server& server, const RequestHandler& handler, const std::string& path,
                 Request& request, ResponseWriter& response) {
  const auto arrived = std::chrono::steady_clock::now();
  // Read first: the handler may change the request. A body that is not a
  // JSON object is logged as an empty one.
  common::json::Object logged_body;
  (void)readRequestBody(request, logged_body);

  // The log has the request as received and the answer before encoding.
  const auto logExchange = [&](int status, common::json::AnyValue body, EventMark mark,
                               const AnswerDelivery& delivery) {
    EventFacts facts{.route = path,
                     .method = std::string(request.method_string()),
                     .status = SendsNoAnswer(delivery.fault) ? 0 : status,
                     .duration = std::chrono::steady_clock::now() - arrived,
                     .mark = markOf(mark, delivery),
                     .fault = delivery.fault};
    server.LogEvent(
        NewLogEntryForRequest(handler.Type, request, status, std::move(logged_body),
                              std::move(body), response, server.http().serves_tls(), delivery),
        facts);
  };
  Answer answer;
  try {
    answer = answerRequest(server, handler, path, request, response);
  } catch (const RequestAbandoned&) {
    // Debug mode abandons a request the simulator failed: the client gets no
    // answer, and the log still has the exchange, as the failure it was.
    logExchange(500, {}, EventMark::kNone, {});
    throw;
  }
  common::json::AnyValue logged_answer;
  const int status = writeAnswer(answer, request, response, logged_answer);
  // The connection sends the answer when and as the delivery says.
  const AnswerDelivery delivery = chooseDelivery(server, path, answer);
  if (!delivery.plain()) ShapeAnswer(delivery);
  logExchange(status, std::move(logged_answer), answer.mark, delivery);
}

}  // namespace quorvel

// The pipeline every simulated API request passes through, and the request
// helpers the handlers share.
//
// Order, per request: log body -> scripted step -> method check -> session
// check -> header check -> handler -> merge -> encode -> headers -> write ->
// event log. See runPipeline.
//
// Thread safety: runs on many request threads at once; per-request state is
// its own, the route descriptor is only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json/any_value.h"
#include "common/json/record.h"
#include "server/core/http_server.h"

namespace quorvel {

class Server;
struct RequestHandler;

// Serves one request of the API route `path` described by `handler`.
void runPipeline(Server& server, const RequestHandler& handler, const std::string& path,
                 Request& request, ResponseWriter& response);

// Decodes the request's JSON body into `record`. The body stays readable for
// the next reader. An empty or malformed body is the decoder's error.
template <class T>
common::Status readRequestBody(const Request& request, T& record) {
  return common::json::Decode(request.body(), record);
}

// The same request with its body replaced by the compact JSON of `value`
// (an encoding failure gives an empty body). Content-Length is left as it
// was.
template <class T>
Request SetRequestBody(Request request, const T& value) {
  auto text = common::json::Encode(value);
  request.body() = text ? std::move(*text) : std::string();
  return request;
}

// Whether `method` is one of the route's methods (exact comparison).
bool supportsMethod(const RequestHandler& handler, const std::string& method);

// 400 when a required header is missing or blank or the Content-Type is not
// exactly "application/json;charset=UTF8" for a route with a body; else 0.
// Every failed test writes its debug line.
int checkRequestHeaders(const Request& request, bool requires_auth, bool body_exists);

// The integer in "X-Server-Protocol-Version" (trimmed; an optional sign is
// allowed), or -1 when it is missing or not a 64-bit integer.
int64_t getServerProtocolVersion(const Request& request);

// A handler's answer with the scripted per-device statuses merged into its
// "devices" object; nothing when there is no handler answer or a conversion
// fails.
std::optional<common::json::Value> MergeResponses(const common::json::AnyValue& response_body,
                                                  const common::json::AnyValue& scripted_body);
// Copies every entry of `scripted` into `statuses`, replacing equal keys.
void mergeDeviceResponses(common::json::Object& statuses, const common::json::Object& scripted);

}  // namespace quorvel

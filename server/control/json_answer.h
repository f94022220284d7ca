// The JSON answers of the control routes that a page polls (the live view,
// the clock): 200, "application/json", never cached.
#pragma once

#include <utility>

#include "common/json/record.h"
#include "server/core/http_server.h"

namespace quorvel {

// Answers `value` encoded as JSON; a value that cannot be encoded gets a
// plain-text 500 with the reason.
template <class T>
void WriteJsonAnswer(ResponseWriter& response, const T& value) {
  namespace http = boost::beast::http;
  auto text = common::json::Encode(value);
  if (!text) {
    WritePlainError(response, http::status::internal_server_error, text.error().message);
    return;
  }
  response.result(http::status::ok);
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(*text);
}

}  // namespace quorvel

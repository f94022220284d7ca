// The error answer every API handler gives: an HTTP status and the error code
// (for example "MALFORMED_REQUEST_BODY") as a JSON string.
//
// Thread safety: pure function.
#pragma once

#include <string>
#include <utility>

#include "server/core/server.h"

namespace quorvel {

// `result` (by default empty; pass the handler's own to keep its request
// echo) with `status` and the code as its body.
inline HandlerResult errorAnswer(int status, std::string code, HandlerResult result = {}) {
  result.status = status;
  result.body = std::move(code);
  return result;
}

}  // namespace quorvel

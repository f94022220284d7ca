// The error answer every API handler gives: an HTTP status and the error code
// (for example "MALFORMED_REQUEST_BODY") as a JSON string.
//
// Thread safety: pure function.
#pragma once

#include <string>
#include <utility>

#include "server/core/server.h"

namespace quorvel {

// An answer with `status` and the code as its body.
inline HandlerAnswer errorAnswer(int status, std::string code) {
  return {.status = status, .body = std::move(code)};
}

}  // namespace quorvel

// The control client's HTTP/1.1 client (Boost.Beast): one request per call on
// a fresh connection.
//
// Thread safety: calls are independent; safe from any thread.
#pragma once

#include <string>

#include "common/error.h"

namespace quorvel {

struct ClientResponse {
  int status = 0;
  std::string body;
};

// GET `url` ("http://host:port/path?query"). Errors: the URL cannot be
// parsed, the host cannot be resolved or reached, the connection breaks, or
// the answer cannot be read. A non-success HTTP status is not an error.
common::Result<ClientResponse> HttpGet(const std::string& url);
// POST `body` to `url` with "Content-Type" set to `content_type`.
common::Result<ClientResponse> HttpPost(const std::string& url, const std::string& body,
                                        const std::string& content_type = "text/plain");

}  // namespace quorvel

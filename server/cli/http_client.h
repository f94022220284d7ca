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

// GET `url` ("http://host:port/path?query"; the port defaults to 80, an IPv6
// host is written in brackets). The request carries "Host" as the URL names
// it and "Connection: close". Errors: the URL cannot be parsed, the host
// cannot be resolved or reached, the connection breaks, or the answer cannot
// be read; the text names the request and the step, e.g. `Get "http://...":
// dial tcp: connect: Connection refused`. A non-success HTTP status is not an
// error.
common::Result<ClientResponse> HttpGet(const std::string& url);
// POST `body` to `url` with "Content-Type" set to `content_type` and a
// "Content-Length" (also for an empty body).
common::Result<ClientResponse> HttpPost(const std::string& url, const std::string& body,
                                        const std::string& content_type = "text/plain");

}  // namespace quorvel

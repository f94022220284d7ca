// The control client's HTTP/1.1 client (Boost.Beast): one request per call on
// a fresh connection, bounded in time so that a server that never answers
// cannot leave the client waiting forever.
//
// Thread safety: calls are independent; safe from any thread.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"

namespace quorvel {

struct ClientResponse {
  int status = 0;
  std::string body;
};

// How long one request may take. Zero means no limit for that step.
struct ClientTimeouts {
  // Resolving the host name and opening the TCP connection, together.
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  // Sending the request and reading the whole answer, together.
  std::chrono::milliseconds answer = std::chrono::seconds(60);
};

// The client's TLS settings, for "https://" URLs.
struct ClientTls {
  // The PEM certificates of the authorities trusted; "" trusts the system's
  // trust store.
  std::string ca_file;
};

// GET `url` ("http://host:port/path?query"; the port defaults to 80, an IPv6
// host is written in brackets). An "https://" URL (port 443 by default)
// speaks TLS 1.2 or 1.3: the server's certificate must verify against
// `tls.ca_file` and name the URL's host (a DNS name or an IP address), or
// the request fails with the reason, e.g. `Get "https://...": tls: the
// server's certificate does not verify: certificate has expired`. The TLS
// handshake counts towards the connect time-out. The request carries "Host" as the URL names
// it and "Connection: close". Errors: the URL cannot be parsed, the host
// cannot be resolved or reached, the connection breaks, the answer cannot be
// read, or a step outlasts its time-out; the text names the request and the
// step, e.g. `Get "http://...": dial tcp: connect: Connection refused`,
// `Get "http://...": dial tcp: i/o timeout after 10s` or `Get "http://...":
// timeout awaiting response after 60s`. A non-success HTTP status is not an
// error. A non-empty `bearer_token` is sent as "Authorization: Bearer ...".
common::Result<ClientResponse> HttpGet(const std::string& url, ClientTimeouts timeouts = {},
                                       const std::string& bearer_token = "",
                                       const ClientTls& tls = {});
// POST `body` to `url` with "Content-Type" set to `content_type` and a
// "Content-Length" (also for an empty body).
common::Result<ClientResponse> HttpPost(const std::string& url, const std::string& body,
                                        const std::string& content_type = "text/plain",
                                        ClientTimeouts timeouts = {},
                                        const std::string& bearer_token = "",
                                        const ClientTls& tls = {});

}  // namespace quorvel

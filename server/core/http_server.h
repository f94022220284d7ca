// The HTTP/1.1 server the simulator runs on (Boost.Beast, keep-alive).
// Connections are served asynchronously by a small pool of I/O threads, so an
// open connection costs a descriptor and a few kilobytes, never a thread; a
// handler runs on the I/O thread that read its request, so a slow handler
// holds up that thread only. A request must arrive whole within the read
// timeout and an idle kept-alive connection is closed after the idle
// timeout, so idle and slow clients cannot pile up. When the process runs
// out of descriptors, new connections are accepted and closed at once.
//
// Routing is by exact path: the request target up to its query string must
// equal a registered path; everything else goes to the catch-all. A target in
// absolute form ("http://host:port/path?query") is routed by its path, which
// is "/" when it names none. Every method token is accepted and routed;
// handlers decide what a method means.
//
// What the layer adds to every answer a handler leaves incomplete: an HTTP
// "Date" header when the handler set none, "Content-Type: text/plain;
// charset=utf-8" when the body is not empty and no type was set (none for an
// empty body), and the Content-Length. Request bodies up to kMaxBodyBytes are
// accepted (up to the path's own limit where SetBodyLimit gave one); a larger
// one is answered 413 with a plain-text message, is never handed to a
// handler, and the connection is closed. A request whose header
// passes 1 MiB, or holds a field name or value longer than 65533 bytes, is
// answered 431 the same way. A request that cannot be parsed, and an HTTP/1.1
// (or later) request without a Host header, is answered "400 Bad Request" and
// its connection closed; HTTP/1.0 requests need no Host. Connections are kept
// alive (HTTP/1.1, or HTTP/1.0 when the client asks) and a client's
// "Expect: 100-continue" is honoured.
//
// A handler may leave its answer for later (DeferAnswer): the connection then
// waits for it without holding a thread, which is how the live view's long
// polls wait for new log entries.
//
// A handler that throws RequestAbandoned (dpanic in debug mode) gets no
// answer sent: its connection is closed and the server goes on. Handlers run
// inside a RequestScope.
//
// Over TLS (UseTls) every connection speaks HTTPS and everything above holds
// the same inside it. The first bytes a client sends decide: a TLS handshake
// goes on, a plain HTTP request is answered 400 with a text saying to use
// https, and the connection closes. The handshake counts as part of the
// first request for the read timeout, so a client stalled in it is closed
// like one stalled in a request.
//
// Thread safety: Route, SetBodyLimit, SetCatchAll, SetLimits and UseTls before Listen; after that
// the server calls handlers from many threads at once.
#pragma once

#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace boost::asio::ssl {
class context;
}

namespace quorvel {

using TlsContext = boost::asio::ssl::context;

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using ResponseWriter = boost::beast::http::response<boost::beast::http::string_body>;
// Fills `response` for `request`. The request may be changed (its body is
// replaced by the body filters of the API routes).
using RouteHandler = std::function<void(Request& request, ResponseWriter& response)>;

inline constexpr std::size_t kMaxBodyBytes = 64u << 20;

struct HttpLimits {
  // How long a request (headers and body) may take to arrive, counted from
  // its first byte (from the connection's start for the first request); also
  // how long a client may take to read an answer.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // I/O threads; 0: four per processor, at least eight.
  int threads = 0;
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Registers `handler` for every request whose path equals `path` exactly.
  void Route(std::string path, RouteHandler handler);
  // Accepts request bodies up to `bytes` (instead of kMaxBodyBytes) on the
  // path `path`: a route that takes bulk uploads.
  void SetBodyLimit(std::string path, std::size_t bytes);
  // The handler of every path that no route names.
  void SetCatchAll(RouteHandler handler);
  // Deadlines and threads; the defaults hold until it is called.
  void SetLimits(HttpLimits limits);
  // Serves HTTPS with `context` (see MakeServerTlsContext) instead of HTTP.
  void UseTls(std::shared_ptr<TlsContext> context);
  // Whether connections speak TLS: "https" is then the scheme of every
  // request URL.
  bool serves_tls() const;

  // Binds all interfaces at `port` (text, as given on the command line): one
  // dual-stack IPv6 socket, or IPv4 alone where IPv6 is unavailable. The
  // error text says what failed (e.g. the port is taken or not a number).
  common::Status Listen(const std::string& port);
  // The port actually bound (useful after listening on "0").
  uint16_t port() const;

  // Starts the I/O threads, which accept and serve connections until
  // Shutdown. Raises the process's descriptor limit to its hard limit first.
  // REQUIRES: Listen succeeded.
  void ServeInBackground();
  // Stops accepting (called from outside the I/O threads, no connection is
  // accepted once it returns); open connections finish their current
  // request and then close, and connections waiting for a request are
  // closed. Safe to call more than once and from any thread, handlers
  // included.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An answer a route handler leaves to be sent later. The first of Complete
// and the timeout sends it; whatever comes after does nothing. While it is
// pending the connection reads nothing else (a pipelined request waits) and
// holds no thread.
//
// Thread safety: Complete may be called from any thread, at any time, also
// after the server shut down (the answer is then dropped with the
// connection).
class DeferredAnswer {
 public:
  virtual ~DeferredAnswer() = default;
  // Sends `response` as the request's answer, completed as a handler's
  // answer would be. False when the answer was sent already.
  virtual bool Complete(ResponseWriter response) = 0;
};

// Called from inside a route handler (on its thread, before it returns):
// the request's answer is not sent when the handler returns but when the
// returned handle is completed, or when `timeout` has passed, with the
// answer `on_timeout` fills in (it runs on an I/O thread; status 200 and an
// empty body before it runs). Outside a handler it returns nullptr.
std::shared_ptr<DeferredAnswer> DeferAnswer(std::chrono::milliseconds timeout,
                                            std::function<void(ResponseWriter&)> on_timeout);

// The plain-text error reply: `status`, "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff", body `message` + "\n".
void WritePlainError(ResponseWriter& response, boost::beast::http::status status,
                     std::string_view message);

// The request target without its query string, and for a target in absolute
// form also without "scheme://authority" ("/" when no path follows): the path
// the request is routed by.
std::string_view RequestPath(const Request& request);
// The query parameters of the target (of either form): each name with its
// values in order of appearance, percent-decoded ("+" is a space). A name
// without "=" has the value ""; a pair with a malformed escape (e.g. "%zz")
// is left out.
std::map<std::string, std::vector<std::string>> RequestQuery(const Request& request);
// The first value of a header, "" when missing.
std::string HeaderValue(const Request& request, std::string_view name);

}  // namespace quorvel

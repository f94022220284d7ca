#include "server/core/http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "common/percent_encoding.h"
#include "server/base/debug.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Request headers may take up to 1 MiB in all.
constexpr std::uint32_t kMaxHeaderBytes = 1u << 20;
// How long a closing connection keeps reading (and discarding) what the
// client still sends, so that the client gets to read our last answer instead
// of a connection reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// An HTTP-date (IMF-fixdate), e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point time) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

// A target in absolute form ("http://host:port/path?query", which clients
// talking to a proxy send and HTTP/1.1 servers must accept) without its
// "scheme://authority", leaving the path and query; any other target as it
// is. The authority is dropped: the request's host stays its Host header.
std::string_view withoutSchemeAndAuthority(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && beast::iequals(target.substr(0, scheme.size()), scheme)) {
      const std::string_view rest = target.substr(scheme.size());
      return rest.substr(std::min(rest.find_first_of("/?"), rest.size()));
    }
  }
  return target;
}

bool isNoBodyStatus(unsigned status) {
  return status / 100 == 1 || status == 204 || status == 304;
}

// State shared by the server object and its connection threads; the threads
// hold it by shared_ptr because they may outlive the server object.
struct Shared {
  // Constant once serving starts: Route and SetCatchAll come before Listen.
  std::map<std::string, RouteHandler, std::less<>> routes;
  RouteHandler catch_all;
  // Owns the sockets of the acceptor and of every connection. Connections
  // use only synchronous calls; the accept thread runs it for async_accept.
  asio::io_context io;

  // mu guards `stopping` and `idle`. `idle` holds the descriptors of the
  // connections waiting for their next request; a connection takes its
  // descriptor out before closing it, so Shutdown never touches a descriptor
  // that has been reused.
  std::mutex mu;
  bool stopping = false;
  std::set<int> idle;

  // Marks a connection as waiting for a request; false once Shutdown ran
  // (the connection must then close instead).
  bool markIdle(int fd) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    idle.insert(fd);
    return true;
  }
  void markBusy(int fd) {
    std::lock_guard lock(mu);
    idle.erase(fd);
  }
  bool isStopping() {
    std::lock_guard lock(mu);
    return stopping;
  }
  // Stops keep-alive: idle connections see end of input and close, busy
  // ones close after their current answer.
  void stopConnections() {
    std::lock_guard lock(mu);
    stopping = true;
    for (int fd : idle)
      ::shutdown(fd, SHUT_RD);
    idle.clear();
  }

  const RouteHandler* find(std::string_view path) const {
    auto it = routes.find(path);
    if (it != routes.end()) return &it->second;
    return catch_all ? &catch_all : nullptr;
  }
};

// One client connection, served on its own thread from accept to close.
class Connection {
 public:
  Connection(std::shared_ptr<Shared> shared, tcp::socket socket)
      : shared_(std::move(shared)), socket_(std::move(socket)), fd_(socket_.native_handle()) {}

  ~Connection() {
    shared_->markBusy(fd_);
    lingeringClose();
    beast::error_code ignored;
    socket_.close(ignored);
  }

  void Run() {
    beast::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    while (shared_->markIdle(fd_)) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHeaderBytes);
      parser.body_limit(kMaxBodyBytes);
      ec = readFields([&](beast::error_code& read_ec) {
        http::read_header(socket_, buffer_, parser, read_ec);
      });
      shared_->markBusy(fd_);
      if (ec) return failRead(ec);
      // Checked before the body is read: a refused request needs none of it.
      if (lacksHost(parser.get())) {
        return refuse(http::status::bad_request, "400 Bad Request");
      }
      if (!parser.is_done()) {
        if (wantsContinue(parser.get())) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          asio::write(socket_, asio::buffer(kContinue), ec);
          if (ec) return;
        }
        // Chunked trailers are fields too: the same guard applies.
        ec = readFields(
            [&](beast::error_code& read_ec) { http::read(socket_, buffer_, parser, read_ec); });
        if (ec) return failRead(ec);
      }
      Request request = parser.release();
      if (!serve(request)) return;
    }
  }

 private:
  // Runs `read`, a Beast read into a request parser. Beast's field container
  // cannot hold a field name or value longer than 65533 bytes and throws
  // std::length_error from inside the parser instead of failing the read.
  // Such a field fits the header limit, yet it is a header too large all the
  // same: it becomes the header_limit error, answered like any other.
  template <class Read>
  static beast::error_code readFields(Read read) {
    beast::error_code ec;
    try {
      read(ec);
    } catch (const std::length_error&) {
      ec = http::error::header_limit;
    }
    return ec;
  }

  static bool wantsContinue(const Request& request) {
    return request.version() >= 11 && beast::iequals(request[http::field::expect], "100-continue");
  }

  // HTTP/1.1 makes Host mandatory (empty is allowed); HTTP/1.0 does not.
  static bool lacksHost(const Request& request) {
    return request.version() >= 11 && request.find(http::field::host) == request.end();
  }

  // Answers a request that could not be read, when it makes sense to.
  void failRead(beast::error_code ec) {
    const auto& http_category = http::make_error_code(http::error::end_of_stream).category();
    if (ec.category() != http_category || ec == http::error::end_of_stream ||
        ec == http::error::partial_message) {
      return;  // the client went away or the connection broke: nobody to answer
    }
    if (ec == http::error::body_limit) {
      refuse(http::status::payload_too_large, "http: request body too large");
    } else if (ec == http::error::header_limit) {
      refuse(http::status::request_header_fields_too_large, "http: request header too large");
    } else {
      refuse(http::status::bad_request, "400 Bad Request");
    }
  }

  // Answers a request no handler gets to see with a plain-text error; the
  // connection then closes.
  void refuse(http::status status, std::string_view message) {
    ResponseWriter response;
    WritePlainError(response, status, message);
    response.keep_alive(false);
    completeResponse(response, false);
    beast::error_code ignored;
    http::write(socket_, response, ignored);
  }

  // Runs the handler and writes its answer; false when the connection must
  // not serve another request.
  bool serve(Request& request) {
    const unsigned version = std::min(request.version(), 11u);
    const bool head = request.method() == http::verb::head;
    const std::string method(request.method_string());
    const std::string path(RequestPath(request));

    ResponseWriter response;
    response.version(version);
    response.result(http::status::ok);
    response.keep_alive(request.keep_alive());
    bool failed = false;
    try {
      RequestScope scope;
      if (const RouteHandler* handler = shared_->find(path)) {
        (*handler)(request, response);
      } else {
        WritePlainError(response, http::status::not_found, "");
      }
    } catch (const RequestAbandoned& abandoned) {
      dlog("http: %s %s abandoned: %s", method, path, abandoned.error.message);
      return false;  // no answer at all: the connection just closes
    } catch (const std::exception& error) {
      dlog("http: %s %s failed: %s", method, path, error.what());
      failed = true;
    } catch (...) {
      dlog("http: %s %s failed", method, path);
      failed = true;
    }
    if (failed) {
      response = ResponseWriter{};
      response.version(version);
      WritePlainError(response, http::status::internal_server_error, "internal error");
    }
    const bool keep_alive =
        !failed && request.keep_alive() && response.keep_alive() && !shared_->isStopping();
    response.version(version);
    response.keep_alive(keep_alive);
    completeResponse(response, head);

    beast::error_code ec;
    http::response_serializer<http::string_body> serializer(response);
    if (head) {
      http::write_header(socket_, serializer, ec);
    } else {
      http::write(socket_, serializer, ec);
    }
    return !ec && keep_alive;
  }

  // The headers every answer gets when its handler left them out.
  static void completeResponse(ResponseWriter& response, bool head) {
    if (response.find(http::field::date) == response.end()) {
      response.set(http::field::date, httpDate(std::chrono::system_clock::now()));
    }
    if (isNoBodyStatus(response.result_int())) {
      // These answers never carry a body, so they carry no length either.
      response.body().clear();
      response.erase(http::field::content_length);
      response.erase(http::field::transfer_encoding);
      return;
    }
    if (!response.body().empty() && response.find(http::field::content_type) == response.end()) {
      response.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    // An empty body of a HEAD answer says nothing about the length: keep
    // whatever length the handler declared.
    if (head && response.body().empty()) return;
    response.prepare_payload();
  }

  // Closing a socket with unread input (a refused body, pipelined requests)
  // makes the kernel send a reset, which can destroy our last answer before
  // the client has read it. So stop sending, then discard input until the
  // client closes or kLingerTime has passed.
  void lingeringClose() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    const auto deadline = Clock::now() + kLingerTime;
    char scratch[16 * 1024];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return;
      if (::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) return;
    }
  }

  std::shared_ptr<Shared> shared_;
  tcp::socket socket_;
  const int fd_;
  // Persists across requests: it may hold the start of the next one.
  beast::flat_buffer buffer_;
};

void serveConnection(std::shared_ptr<Shared> shared, tcp::socket socket) {
  // Nothing may escape a connection thread: it would end the process.
  try {
    Connection connection(std::move(shared), std::move(socket));
    connection.Run();
  } catch (...) {
  }
}

// Reads a port given as text: decimal digits, 0 to 65535.
common::Result<uint16_t> parsePort(const std::string& port) {
  if (port.empty()) return common::Fail("listen tcp: missing port");
  const std::string prefix = "listen tcp :" + port + ": ";
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return common::Fail(prefix + "port \"" + port + "\" is not a number");
  }
  unsigned value = 0;
  const auto parsed = std::from_chars(port.data(), port.data() + port.size(), value);
  if (parsed.ec == std::errc::result_out_of_range || value > 65535) {
    return common::Fail(prefix + "port " + port + " is out of range (0-65535)");
  }
  return static_cast<uint16_t>(value);
}

// Opens, binds and listens on `endpoint`. `dual_stack` makes an IPv6 socket
// accept IPv4 connections too.
beast::error_code openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                               bool dual_stack, const char*& step) {
  beast::error_code ec;
  step = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  if (dual_stack) {
    step = "setsockopt";
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return ec;
  }
  // Lets a restarted server bind while connections of the previous one sit
  // in TIME_WAIT; on Linux a port with a live listener still fails to bind.
  step = "setsockopt";
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return ec;
  step = "bind";
  acceptor.bind(endpoint, ec);
  if (ec) return ec;
  step = "listen";
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  // Declared after `shared` so that they go before the io_context they use.
  tcp::acceptor acceptor{shared->io};
  asio::steady_timer retry_timer{shared->io};
  uint16_t port = 0;

  // control_mu serialises Listen, ServeInBackground and Shutdown, and guards
  // accept_thread and shut_down.
  std::mutex control_mu;
  std::thread accept_thread;
  bool shut_down = false;

  // Runs on the accept thread only.
  void acceptNext() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (!acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors or a connection aborted before we took it:
        // try again shortly instead of spinning.
        retry_timer.expires_after(std::chrono::milliseconds(10));
        retry_timer.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec && acceptor.is_open()) acceptNext();
        });
        return;
      }
      try {
        std::thread(serveConnection, shared, std::move(socket)).detach();
      } catch (const std::system_error&) {
        // No thread to serve it: the socket closes as it goes out of scope.
      }
      acceptNext();
    });
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() {
  Shutdown();
}

void HttpServer::Route(std::string path, RouteHandler handler) {
  impl_->shared->routes.insert_or_assign(std::move(path), std::move(handler));
}

void HttpServer::SetCatchAll(RouteHandler handler) {
  impl_->shared->catch_all = std::move(handler);
}

common::Status HttpServer::Listen(const std::string& port) {
  auto number = parsePort(port);
  if (!number) return common::Fail(number.error());
  std::lock_guard lock(impl_->control_mu);
  if (impl_->acceptor.is_open()) return common::Fail("listen tcp :" + port + ": already listening");
  if (impl_->shut_down) return common::Fail("listen tcp :" + port + ": server is shut down");

  tcp::acceptor& acceptor = impl_->acceptor;
  const char* step = "";
  beast::error_code ec =
      openAcceptor(acceptor, tcp::endpoint(asio::ip::address_v6::any(), *number), true, step);
  // A taken port is taken for IPv4 as well; anything else may mean the
  // machine has no IPv6, so IPv4 alone gets its chance.
  if (ec && ec != asio::error::address_in_use && ec != asio::error::access_denied) {
    beast::error_code ignored;
    acceptor.close(ignored);
    ec = openAcceptor(acceptor, tcp::endpoint(asio::ip::address_v4::any(), *number), false, step);
  }
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return common::Fail("listen tcp :" + port + ": " + step + ": " + ec.message());
  }
  impl_->port = acceptor.local_endpoint(ec).port();
  return common::Ok();
}

uint16_t HttpServer::port() const {
  return impl_->port;
}

void HttpServer::ServeInBackground() {
  std::lock_guard lock(impl_->control_mu);
  if (impl_->shut_down || impl_->accept_thread.joinable()) return;
  impl_->acceptNext();
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->shared->io.run(); });
}

void HttpServer::Shutdown() {
  std::lock_guard lock(impl_->control_mu);
  if (impl_->shut_down) return;
  impl_->shut_down = true;
  if (impl_->accept_thread.joinable()) {
    // The acceptor belongs to the accept thread now: close it there.
    asio::post(impl_->shared->io, [impl = impl_.get()] {
      beast::error_code ignored;
      impl->acceptor.close(ignored);
      impl->retry_timer.cancel();
    });
    impl_->accept_thread.join();
  } else {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  }
  impl_->shared->stopConnections();
}

void WritePlainError(ResponseWriter& response, http::status status, std::string_view message) {
  response.result(status);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body().assign(message);
  response.body().push_back('\n');
}

std::string_view RequestPath(const Request& request) {
  const std::string_view target = withoutSchemeAndAuthority(request.target());
  const std::string_view path = target.substr(0, target.find('?'));
  // "http://host" and "http://host?q" name the root, as "/" would.
  if (path.empty() && target.size() != request.target().size()) return "/";
  return path;
}

std::map<std::string, std::vector<std::string>> RequestQuery(const Request& request) {
  std::map<std::string, std::vector<std::string>> query;
  const std::string_view target = withoutSchemeAndAuthority(request.target());
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    auto name = common::QueryUnescape(pair.substr(0, equals));
    auto value = common::QueryUnescape(equals == std::string_view::npos ? std::string_view()
                                                                        : pair.substr(equals + 1));
    if (!name || !value) continue;  // an unreadable pair is left out, never guessed at
    query[std::move(*name)].push_back(std::move(*value));
  }
  return query;
}

std::string HeaderValue(const Request& request, std::string_view name) {
  return std::string(request[name]);
}

}  // namespace quorvel

#include "server/cli/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <optional>
#include <string_view>

namespace quorvel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The parts of an "http://host[:port]/path?query" URL a request needs.
struct Target {
  std::string host;       // without brackets, as the resolver wants it
  std::string port;       // "80" when the URL names none
  std::string authority;  // host[:port] as written: the Host header
  std::string target;     // path and query, at least "/"
};

common::Result<Target> parseUrl(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return common::Fail("unsupported protocol scheme \"\"");
  }
  const std::string_view scheme = url.substr(0, scheme_end);
  if (!beast::iequals(scheme, "http")) {
    return common::Fail("unsupported protocol scheme \"" + std::string(scheme) + "\"");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('#'));  // fragments stay with the client
  const std::size_t path_start = rest.find_first_of("/?");
  Target parsed;
  parsed.authority = std::string(rest.substr(0, path_start));
  parsed.target = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (parsed.target.front() == '?') parsed.target.insert(0, "/");

  std::string_view authority = parsed.authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return common::Fail("missing ']' in host \"" + parsed.authority + "\"");
    }
    parsed.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return common::Fail("invalid text \"" + std::string(after) + "\" after host");
      }
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    parsed.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (parsed.host.empty()) return common::Fail("no Host in request URL");
  if (port.empty()) {
    parsed.port = "80";
  } else {
    unsigned value = 0;
    const auto result = std::from_chars(port.data(), port.data() + port.size(), value);
    if (result.ec != std::errc() || result.ptr != port.data() + port.size() || value == 0 ||
        value > 65535) {
      return common::Fail("invalid port \":" + std::string(port) + "\" after host");
    }
    parsed.port = std::string(port);
  }
  return parsed;
}

// Sends one request on a fresh connection and reads the whole answer.
common::Result<ClientResponse> roundTrip(http::verb method, const std::string& url,
                                         const std::string* body, const std::string& content_type) {
  // Every error names the request the way the user typed it.
  const std::string prefix =
      std::string(method == http::verb::post ? "Post" : "Get") + " \"" + url + "\": ";
  auto target = parseUrl(url);
  if (!target) return common::Fail(prefix + target.error().message);

  asio::io_context io;
  beast::error_code ec;
  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve(target->host, target->port, ec);
  if (ec) return common::Fail(prefix + "dial tcp: lookup " + target->host + ": " + ec.message());
  tcp::socket socket(io);
  asio::connect(socket, endpoints, ec);
  if (ec) return common::Fail(prefix + "dial tcp: connect: " + ec.message());

  http::request<http::string_body> request(method, target->target, 11);
  request.set(http::field::host, target->authority);
  request.set(http::field::connection, "close");
  if (body) {
    request.set(http::field::content_type, content_type);
    request.body() = *body;
    request.content_length(body->size());  // also for an empty body
  }
  http::write(socket, request, ec);
  if (ec) return common::Fail(prefix + "write tcp: " + ec.message());

  beast::flat_buffer buffer;
  constexpr int kMaxInterimAnswers = 16;
  for (int interim = 0; interim <= kMaxInterimAnswers; ++interim) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);  // the answers of our own server may be large
    http::read(socket, buffer, parser, ec);
    if (ec) return common::Fail(prefix + "reading the answer: " + ec.message());
    // Interim answers (100 Continue and the like) are followed by the real one.
    if (parser.get().result_int() / 100 == 1) continue;
    http::response<http::string_body> response = parser.release();
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    return ClientResponse{static_cast<int>(response.result_int()), std::move(response.body())};
  }
  return common::Fail(prefix + "reading the answer: too many interim answers");
}

}  // namespace

common::Result<ClientResponse> HttpGet(const std::string& url) {
  return roundTrip(http::verb::get, url, nullptr, "");
}

common::Result<ClientResponse> HttpPost(const std::string& url, const std::string& body,
                                        const std::string& content_type) {
  return roundTrip(http::verb::post, url, &body, content_type);
}

}  // namespace quorvel

#include "server/cli/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <charconv>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The parts of an "http[s]://host[:port]/path?query" URL a request needs.
struct Target {
  bool tls = false;       // "https"
  std::string host;       // without brackets, as the resolver wants it
  std::string port;       // "80" ("443" for https) when the URL names none
  std::string authority;  // host[:port] as written: the Host header
  std::string target;     // path and query, at least "/"
};

common::Result<Target> parseUrl(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return common::Fail("unsupported protocol scheme \"\"");
  }
  const std::string_view scheme = url.substr(0, scheme_end);
  Target parsed;
  parsed.tls = beast::iequals(scheme, "https");
  if (!parsed.tls && !beast::iequals(scheme, "http")) {
    return common::Fail("unsupported protocol scheme \"" + std::string(scheme) + "\"");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('#'));  // fragments stay with the client
  const std::size_t path_start = rest.find_first_of("/?");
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
    parsed.port = parsed.tls ? "443" : "80";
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

using Clock = std::chrono::steady_clock;

// "10s", "200ms", "1.5s": how the errors name a time-out.
std::string formatDuration(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string fraction = std::to_string(ms % 1000);
  fraction.insert(0, 3 - fraction.size(), '0');
  while (fraction.back() == '0')
    fraction.pop_back();
  return std::to_string(ms / 1000) + "." + fraction + "s";
}

struct Lookup {
  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
};

Lookup lookUp(const std::string& host, const std::string& port) {
  asio::io_context io;
  tcp::resolver resolver(io);
  Lookup lookup;
  const auto results = resolver.resolve(host, port, lookup.ec);
  for (const auto& entry : results)
    lookup.endpoints.push_back(entry.endpoint());
  return lookup;
}

// Resolves `host` before `deadline` (none: however long it takes); nullopt
// when the deadline passes first. An address needs no lookup. getaddrinfo
// cannot be interrupted, so a lookup that outlasts the deadline finishes on a
// thread of its own and its result is dropped.
std::optional<Lookup> lookUpBefore(const std::string& host, const std::string& port,
                                   std::optional<Clock::time_point> deadline) {
  beast::error_code not_an_address;
  const asio::ip::address address = asio::ip::make_address(host, not_an_address);
  if (!not_an_address) {
    Lookup lookup;
    lookup.endpoints.emplace_back(address, static_cast<unsigned short>(std::stoi(port)));
    return lookup;
  }
  if (!deadline) return lookUp(host, port);
  std::packaged_task<Lookup()> task([host, port] { return lookUp(host, port); });
  std::future<Lookup> result = task.get_future();
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error&) {
    return lookUp(host, port);  // no thread to spare: look up here, without the limit
  }
  if (result.wait_until(*deadline) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// Starts one asynchronous step with a handler, runs `io` until it is done and
// returns the step's error: the steps read in order while the stream's
// deadline can still cut any of them short.
template <class Start>
beast::error_code runStep(asio::io_context& io, Start start) {
  beast::error_code result;
  start([&result](beast::error_code ec, auto&&...) { result = ec; });
  io.restart();
  io.run();
  return result;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The client's TLS settings: TLS 1.2 or later, the peer's certificate
// verified against `ca_file` (PEM; "" for the system's trust store).
common::Result<std::unique_ptr<asio::ssl::context>> clientTlsContext(const std::string& ca_file) {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  beast::error_code ec;
  if (ca_file.empty()) {
    context->set_default_verify_paths(ec);
    if (ec) return common::Fail("tls: the system's trust store: " + ec.message());
  } else {
    context->load_verify_file(ca_file, ec);
    if (ec) {
      return common::Fail("-tls_ca " + ca_file + ": not a readable file of PEM certificates (" +
                          ec.message() + ")");
    }
  }
  context->set_verify_mode(asio::ssl::verify_peer);
  return context;
}

// Asks for `host`'s certificate (SNI, for a name) and has the handshake check
// that the certificate names it: the DNS name, or the IP address.
common::Status expectServerName(TlsStream& stream, const std::string& host) {
  SSL* ssl = stream.native_handle();
  beast::error_code not_an_address;
  asio::ip::make_address(host, not_an_address);
  const bool named = not_an_address
                         ? SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                               SSL_set1_host(ssl, host.c_str()) == 1
                         : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  if (!named) return common::Fail("tls: cannot verify the server name \"" + host + "\"");
  return common::Ok();
}

// Why the handshake failed: the certificate check's own reason when the
// server's certificate was refused, e.g. "certificate has expired".
std::string handshakeFailure(TlsStream& stream, beast::error_code ec) {
  const long verified = SSL_get_verify_result(stream.native_handle());
  if (verified != X509_V_OK) {
    return std::string("tls: the server's certificate does not verify: ") +
           X509_verify_cert_error_string(verified);
  }
  return "tls: handshake: " + ec.message();
}

// Sends `request` on the connected `stream` and reads the whole answer
// within `timeouts.answer`.
template <class Stream>
common::Result<ClientResponse> exchange(asio::io_context& io, Stream& stream,
                                        http::request<http::string_body>& request,
                                        const std::string& prefix, const ClientTimeouts& timeouts) {
  beast::tcp_stream& tcp = beast::get_lowest_layer(stream);
  // Sending the request and reading the answer share the other budget.
  if (timeouts.answer.count() > 0) {
    tcp.expires_after(timeouts.answer);
  } else {
    tcp.expires_never();
  }
  const std::string answer_timeout =
      "timeout awaiting response after " + formatDuration(timeouts.answer);

  beast::error_code ec =
      runStep(io, [&](auto handler) { http::async_write(stream, request, std::move(handler)); });
  if (ec == beast::error::timeout) return common::Fail(prefix + answer_timeout);
  // A server may answer before it has read the whole body (413 for a body
  // over its limit) and then close, which breaks the rest of the write. Its
  // answer is still waiting to be read, and it is what the caller must see,
  // not the broken write.
  const beast::error_code write_error = ec;

  beast::flat_buffer buffer;
  constexpr int kMaxInterimAnswers = 16;
  for (int interim = 0; interim <= kMaxInterimAnswers; ++interim) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);  // the answers of our own server may be large
    ec = runStep(
        io, [&](auto handler) { http::async_read(stream, buffer, parser, std::move(handler)); });
    if (ec == beast::error::timeout) return common::Fail(prefix + answer_timeout);
    if (ec && write_error) return common::Fail(prefix + "write tcp: " + write_error.message());
    if (ec) return common::Fail(prefix + "reading the answer: " + ec.message());
    // Interim answers (100 Continue and the like) are followed by the real one.
    if (parser.get().result_int() / 100 == 1) continue;
    http::response<http::string_body> response = parser.release();
    beast::error_code ignored;
    tcp.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return ClientResponse{static_cast<int>(response.result_int()), std::move(response.body())};
  }
  return common::Fail(prefix + "reading the answer: too many interim answers");
}

// Sends one request on a fresh connection and reads the whole answer, each
// phase within its time-out.
common::Result<ClientResponse> roundTrip(http::verb method, const std::string& url,
                                         const std::string* body, const std::string& content_type,
                                         const ClientTimeouts& timeouts,
                                         const std::string& bearer_token, const ClientTls& tls) {
  // Every error names the request the way the user typed it.
  const std::string prefix =
      std::string(method == http::verb::post ? "Post" : "Get") + " \"" + url + "\": ";
  auto target = parseUrl(url);
  if (!target) return common::Fail(prefix + target.error().message);

  // The lookup and the connect share one budget.
  std::optional<Clock::time_point> connect_deadline;
  if (timeouts.connect.count() > 0) connect_deadline = Clock::now() + timeouts.connect;
  const std::string dial_timeout =
      "dial tcp: i/o timeout after " + formatDuration(timeouts.connect);
  const auto lookup = lookUpBefore(target->host, target->port, connect_deadline);
  if (!lookup) return common::Fail(prefix + dial_timeout);
  if (lookup->ec) {
    return common::Fail(prefix + "dial tcp: lookup " + target->host + ": " + lookup->ec.message());
  }

  asio::io_context io;
  beast::tcp_stream stream(io);
  if (connect_deadline) stream.expires_at(*connect_deadline);
  beast::error_code ec = runStep(
      io, [&](auto handler) { stream.async_connect(lookup->endpoints, std::move(handler)); });
  if (ec == beast::error::timeout) return common::Fail(prefix + dial_timeout);
  if (ec) return common::Fail(prefix + "dial tcp: connect: " + ec.message());

  http::request<http::string_body> request(method, target->target, 11);
  request.set(http::field::host, target->authority);
  request.set(http::field::connection, "close");
  if (!bearer_token.empty()) request.set(http::field::authorization, "Bearer " + bearer_token);
  if (body) {
    request.set(http::field::content_type, content_type);
    request.body() = *body;
    request.content_length(body->size());  // also for an empty body
  }
  if (!target->tls) return exchange(io, stream, request, prefix, timeouts);

  // The handshake belongs to the connect budget: it is part of reaching the
  // server, before any request is sent.
  auto context = clientTlsContext(tls.ca_file);
  if (!context) return common::Fail(prefix + context.error().message);
  TlsStream secure(std::move(stream), **context);
  if (auto named = expectServerName(secure, target->host); !named)
    return common::Fail(prefix + named.error().message);
  ec = runStep(io, [&](auto handler) {
    secure.async_handshake(asio::ssl::stream_base::client, std::move(handler));
  });
  if (ec == beast::error::timeout) {
    return common::Fail(prefix + "tls: handshake timeout after " +
                        formatDuration(timeouts.connect));
  }
  if (ec) return common::Fail(prefix + handshakeFailure(secure, ec));
  return exchange(io, secure, request, prefix, timeouts);
}

}  // namespace

common::Result<ClientResponse> HttpGet(const std::string& url, ClientTimeouts timeouts,
                                       const std::string& bearer_token, const ClientTls& tls) {
  return roundTrip(http::verb::get, url, nullptr, "", timeouts, bearer_token, tls);
}

common::Result<ClientResponse> HttpPost(const std::string& url, const std::string& body,
                                        const std::string& content_type, ClientTimeouts timeouts,
                                        const std::string& bearer_token, const ClientTls& tls) {
  return roundTrip(http::verb::post, url, &body, content_type, timeouts, bearer_token, tls);
}

}  // namespace quorvel

#include "server/cli/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/base/debug.h"
#include "server/cli/cert_command.h"
#include "server/core/http_server.h"
#include "server/core/tls_context.h"
#include "tests/temp_dir.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server on an ephemeral loopback port that echoes what it received: the
// request line and chosen headers in the body, the body itself on "/body".
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Route("/echo", [](Request& request, ResponseWriter& response) {
      response.body() = std::string(request.method_string()) + " " + std::string(request.target()) +
                        "\nHost: " + HeaderValue(request, "Host") +
                        "\nConnection: " + HeaderValue(request, "Connection") +
                        "\nContent-Type: " + HeaderValue(request, "Content-Type") +
                        "\nContent-Length: " + HeaderValue(request, "Content-Length") + "\n";
    });
    server_.Route("/body", [](Request& request, ResponseWriter& response) {
      response.body() = request.body();
    });
    server_.Route("/slow", [](Request&, ResponseWriter& response) {
      std::this_thread::sleep_for(300ms);
      response.body() = "worth the wait";
    });
    server_.Route("/teapot", [](Request&, ResponseWriter& response) {
      WritePlainError(response, static_cast<http::status>(418), "short and stout");
    });
    ASSERT_TRUE(server_.Listen("0").has_value());
    server_.ServeInBackground();
    base_ = "http://127.0.0.1:" + std::to_string(server_.port());
  }

  HttpServer server_;
  std::string base_;
};

// A loopback listener that reads each request and then misbehaves: it sends
// `start` (possibly nothing) and, when `trickle`, one more byte every 20 ms
// without end; otherwise it keeps the connection open in silence.
class StallingServer {
 public:
  StallingServer(std::string start, bool trickle)
      : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}),
        start_(std::move(start)),
        trickle_(trickle) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StallingServer() {
    io_.stop();
    thread_.join();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, misbehave(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> misbehave(asio::ip::tcp::socket socket) {
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    std::string request;
    auto [read_ec, header_size] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", kTuple);
    if (read_ec) co_return;
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(start_), kTuple);
    if (write_ec) co_return;
    asio::steady_timer timer(io_);
    for (;;) {
      if (trickle_) {
        auto [byte_ec, sent] = co_await asio::async_write(socket, asio::buffer("x", 1), kTuple);
        if (byte_ec) co_return;
        timer.expires_after(20ms);
      } else {
        timer.expires_after(1h);
      }
      co_await timer.async_wait(kTuple);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  const std::string start_;
  const bool trickle_;
  std::thread thread_;
};

TEST_F(HttpClientTest, GetSendsHostAndCloseAndReturnsTheAnswer) {
  auto answer = HttpGet(base_ + "/echo?serial=A%20B&x=1");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body,
            "GET /echo?serial=A%20B&x=1\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
                "\nConnection: close\nContent-Type: \nContent-Length: \n");
}

TEST_F(HttpClientTest, ResolvesHostNames) {
  auto answer = HttpGet("http://localhost:" + std::to_string(server_.port()) + "/echo");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_NE(answer->body.find("Host: localhost:" + std::to_string(server_.port()) + "\n"),
            std::string::npos)
      << answer->body;
}

TEST_F(HttpClientTest, PostSendsTypeAndLengthEvenForAnEmptyBody) {
  struct Case {
    std::string body;
    std::string type;
  };
  const Case cases[] = {{"", "text/plain"}, {"{\"a\": 1}", "application/json"}};
  for (const Case& c : cases) {
    auto answer = HttpPost(base_ + "/echo", c.body, c.type);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->body, "POST /echo\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
                                "\nConnection: close\nContent-Type: " + c.type +
                                "\nContent-Length: " + std::to_string(c.body.size()) + "\n");
  }
  auto defaulted = HttpPost(base_ + "/echo", "x");
  ASSERT_TRUE(defaulted.has_value());
  EXPECT_NE(defaulted->body.find("Content-Type: text/plain\n"), std::string::npos);
}

TEST_F(HttpClientTest, BodiesRoundTripIntact) {
  std::string body;
  for (int i = 0; i < (1 << 20); ++i)
    body.push_back(static_cast<char>(i * 7 % 256));
  auto answer = HttpPost(base_ + "/body", body, "application/octet-stream");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->body == body) << "body of " << answer->body.size() << " bytes differs";
}

TEST_F(HttpClientTest, NonSuccessStatusesAreAnswersNotErrors) {
  auto teapot = HttpGet(base_ + "/teapot");
  ASSERT_TRUE(teapot.has_value()) << teapot.error().message;
  EXPECT_EQ(teapot->status, 418);
  EXPECT_EQ(teapot->body, "short and stout\n");
  auto missing = HttpPost(base_ + "/nothing", "");
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "\n");
}

TEST_F(HttpClientTest, ReachesTheServerOverIpv6Literals) {
  asio::io_context io;
  boost::system::error_code ec;
  asio::ip::tcp::acceptor probe(io);
  probe.open(asio::ip::tcp::v6(), ec);
  if (!ec) probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  auto answer = HttpGet("http://[::1]:" + std::to_string(server_.port()) + "/echo");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_NE(answer->body.find("Host: [::1]:" + std::to_string(server_.port()) + "\n"),
            std::string::npos)
      << answer->body;
}

TEST_F(HttpClientTest, SlowAnswersWithinTheLimitsArrive) {
  struct Case {
    const char* name;
    ClientTimeouts timeouts;
  };
  const Case cases[] = {
      {"limits well above the wait", {.connect = 2s, .answer = 3s}},
      {"zero: no limit", {.connect = 0ms, .answer = 0ms}},
  };
  for (const Case& c : cases) {
    auto got = HttpGet(base_ + "/slow", c.timeouts);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->body, "worth the wait") << c.name;
    auto posted = HttpPost(base_ + "/slow", "x", "text/plain", c.timeouts);
    ASSERT_TRUE(posted.has_value()) << c.name << ": " << posted.error().message;
    EXPECT_EQ(posted->status, 200) << c.name;
  }
}

TEST(HttpClientTimeouts, AnAnswerThatNeverCompletesTimesOut) {
  // The limit covers the whole answer, not each read: a server that keeps
  // sending a byte now and then must not keep the client forever.
  struct Case {
    const char* name;
    std::string start;
    bool trickle;
    std::chrono::milliseconds limit;
    const char* shown;
  };
  const Case cases[] = {
      {"accepts and never answers", "", false, 200ms, "200ms"},
      {"stalls after the status line", "HTTP/1.1 200 OK\r\n", false, 250ms, "250ms"},
      {"trickles the body without end", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", true,
       1000ms, "1s"},
  };
  for (const Case& c : cases) {
    StallingServer server(c.start, c.trickle);
    const std::string url = server.Url("/stop");
    for (const bool post : {false, true}) {
      // The connect limit stays at its default, past the bound below: the
      // answer must be cut short by its own limit.
      const ClientTimeouts timeouts{.answer = c.limit};
      const auto began = Clock::now();
      auto answer = post ? HttpPost(url, "", "text/plain", timeouts) : HttpGet(url, timeouts);
      const auto took = Clock::now() - began;
      ASSERT_FALSE(answer.has_value()) << c.name;
      EXPECT_EQ(answer.error().message, std::string(post ? "Post" : "Get") + " \"" + url +
                                            "\": timeout awaiting response after " + c.shown)
          << c.name;
      EXPECT_GE(took, c.limit / 2) << c.name;
      EXPECT_LT(took, 5s) << c.name;
    }
  }
}

// A connect that never completes: a loopback listener whose accept queue is
// full and never drained. Linux then drops further SYNs, so the connect stays
// pending until the client gives up. Returns the port, or 0 when this kernel
// completes the connects anyway. `held` keeps the queue full.
unsigned short FillAcceptQueue(asio::io_context& io, asio::ip::tcp::acceptor& listener,
                               std::vector<std::unique_ptr<asio::ip::tcp::socket>>& held) {
  listener.open(asio::ip::tcp::v4());
  listener.bind({asio::ip::address_v4::loopback(), 0});
  listener.listen(0);
  const auto endpoint = listener.local_endpoint();
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto socket = std::make_unique<asio::ip::tcp::socket>(io);
    bool done = false;
    socket->async_connect(endpoint, [&done](boost::system::error_code) { done = true; });
    io.restart();
    io.run_for(150ms);
    held.push_back(std::move(socket));
    if (!done) return endpoint.port();
  }
  return 0;
}

TEST(HttpClientTimeouts, AConnectThatNeverCompletesTimesOut) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io);
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
  const unsigned short port = FillAcceptQueue(io, listener, held);
  if (port == 0) GTEST_SKIP() << "this kernel completes connects to a full accept queue";

  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const std::string url = "http://" + host + ":" + std::to_string(port) + "/stop";
    const auto began = Clock::now();
    auto answer = HttpPost(url, "", "text/plain", {.connect = 200ms, .answer = 10s});
    const auto took = Clock::now() - began;
    ASSERT_FALSE(answer.has_value()) << url;
    EXPECT_EQ(answer.error().message, "Post \"" + url + "\": dial tcp: i/o timeout after 200ms");
    EXPECT_GE(took, 100ms) << url;
    EXPECT_LT(took, 5s) << url;
  }
}

TEST(HttpClientErrors, NameTheRequestAndWhatFailed) {
  // A port that was free a moment ago: nothing listens there.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
  const std::string closed = std::to_string(probe.local_endpoint().port());
  probe.close();

  const std::string refused_url = "http://127.0.0.1:" + closed + "/stop";
  auto refused = HttpPost(refused_url, "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "Post \"" + refused_url + "\": dial tcp: connect: Connection refused");
  auto refused_get = HttpGet(refused_url);
  ASSERT_FALSE(refused_get.has_value());
  EXPECT_EQ(refused_get.error().message.rfind("Get \"" + refused_url + "\": dial tcp", 0), 0u)
      << refused_get.error().message;

  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"127.0.0.1:8080/x", "Get \"127.0.0.1:8080/x\": unsupported protocol scheme \"\""},
      {"http:///stop", "Get \"http:///stop\": no Host in request URL"},
      {"http://127.0.0.1:abc/", "Get \"http://127.0.0.1:abc/\": invalid port \":abc\" after host"},
      {"http://127.0.0.1:70000/", "invalid port \":70000\" after host"},
      {"http://[::1/x", "missing ']' in host \"[::1\""},
  };
  for (const Case& c : cases) {
    auto answer = HttpGet(c.url);
    ASSERT_FALSE(answer.has_value()) << c.url;
    EXPECT_NE(answer.error().message.find(c.error), std::string::npos)
        << c.url << ": " << answer.error().message;
  }
}

TEST(HttpClientErrors, AConnectionClosedWithoutAnswerIsAnError) {
  HttpServer server;
  server.Route("/gone", [](Request&, ResponseWriter&) { throw RequestAbandoned{{"gone"}}; });
  ASSERT_TRUE(server.Listen("0").has_value());
  server.ServeInBackground();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/gone";
  auto answer = HttpGet(url);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message.rfind("Get \"" + url + "\": reading the answer: ", 0), 0u)
      << answer.error().message;
}

// An HTTPS server with a certificate from `cert` for the loopback names,
// and the CA of another run of `cert` that the server's certificate does not
// chain to.
class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateCertificates(dir_.File("ours"), {}, false).has_value());
    ASSERT_TRUE(CreateCertificates(dir_.File("other"), {}, false).has_value());
    auto context =
        MakeServerTlsContext(dir_.File("ours/server.pem"), dir_.File("ours/server-key.pem"));
    ASSERT_TRUE(context.has_value()) << context.error().message;
    server_.Route("/hello", [](Request& request, ResponseWriter& response) {
      response.body() = "hello " + HeaderValue(request, "Host");
    });
    server_.UseTls(*context);
    ASSERT_TRUE(server_.Listen("0").has_value());
    server_.ServeInBackground();
  }

  std::string Url(const std::string& host, const std::string& scheme = "https") const {
    return scheme + "://" + host + ":" + std::to_string(server_.port()) + "/hello";
  }

  testsupport::TempDir dir_;
  HttpServer server_;
};

TEST_F(HttpsClientTest, TrustsTheGivenCaForEveryNameTheCertificateHas) {
  const ClientTls ours{.ca_file = dir_.File("ours/ca.pem")};
  for (const std::string host : {"localhost", "127.0.0.1", "[::1]"}) {
    auto got = HttpGet(Url(host), {}, "", ours);
    ASSERT_TRUE(got.has_value()) << host << ": " << got.error().message;
    EXPECT_EQ(got->body, "hello " + host + ":" + std::to_string(server_.port()));
    auto posted = HttpPost(Url(host), "x", "text/plain", {}, "", ours);
    ASSERT_TRUE(posted.has_value()) << host << ": " << posted.error().message;
    EXPECT_EQ(posted->status, 200);
  }
}

TEST_F(HttpsClientTest, RefusesServersItCannotVerifyAndSaysWhy) {
  struct Case {
    const char* name;
    std::string url;
    std::string ca_file;
    std::string reason;
  };
  const Case cases[] = {
      {"another CA", Url("localhost"), dir_.File("other/ca.pem"),
       "tls: the server's certificate does not verify: unable to get local issuer certificate"},
      {"a name the certificate lacks", Url("127.0.0.2"), dir_.File("ours/ca.pem"),
       "tls: the server's certificate does not verify: IP address mismatch"},
      {"the CA file is missing", Url("localhost"), dir_.File("missing.pem"),
       "-tls_ca " + dir_.File("missing.pem") + ": not a readable file of PEM certificates"},
  };
  for (const Case& c : cases) {
    auto answer = HttpGet(c.url, {}, "", {.ca_file = c.ca_file});
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error().message.rfind("Get \"" + c.url + "\": " + c.reason, 0), 0u)
        << c.name << ": " << answer.error().message;
  }
}

TEST_F(HttpsClientTest, PlainHttpToTheTlsPortIsAnsweredWithTheReason) {
  auto answer = HttpGet(Url("127.0.0.1", "http"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, "This port serves HTTPS only: send the request to an https:// URL.\n");
}

TEST(HttpClientTimeouts, AHandshakeThatNeverCompletesTimesOutAtTheConnectLimit) {
  // The listener accepts and then reads for a request end that a TLS
  // handshake never sends: the handshake stalls.
  StallingServer server("", false);
  std::string url = server.Url("/stop");
  url.replace(0, 4, "https");
  const auto began = Clock::now();
  auto answer = HttpGet(url, {.connect = 200ms, .answer = 10s});
  const auto took = Clock::now() - began;
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "Get \"" + url + "\": tls: handshake timeout after 200ms");
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace quorvel

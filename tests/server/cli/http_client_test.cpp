#include "server/cli/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <string>

#include "server/base/debug.h"
#include "server/core/http_server.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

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

}  // namespace
}  // namespace quorvel

/*
 * Tests for HttpServer covering routing, the headers it adds to answers, keep-alive and
 * pipelining, concurrency, body and header limits, malformed requests, deadlines, shutdown, listen
 * errors, request helpers, and deferred and shaped answers. The HttpServerTest fixture registers
 * recording routes in SetUp. Tests add their own routes and limits before calling Start, which
 * listens on an ephemeral port and serves in the background. RawClient drives loopback connections
 * with raw bytes, each step running on its own io_context and bounded by kStepLimit. Exchange
 * sends one request on a fresh connection, and seen() returns, under mu_, what the handlers
 * recorded.
 */
#include "server/core/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/base/debug.h"
#include "server/core/answer_delivery.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Every network step of a test gives up after this long, so that a server
// fault fails the test instead of hanging it.
constexpr auto kStepLimit = std::chrono::seconds(10);

// A client connection on loopback that sends raw bytes and reads answers;
// every operation is bounded by kStepLimit.
class RawClient {
 public:
  // Connects synchronously by running the private io_context until the connect handler has stored
  // its result. A refused or timed-out connect does not throw; it is left in ec_ for connectError.
  explicit RawClient(uint16_t port,
                     const asio::ip::address& address = asio::ip::address_v4::loopback()) {
    // With a tcp_stream deadline, a stalled operation completes with a timeout error instead of
    // blocking run() forever.
    stream_.expires_after(kStepLimit);
    stream_.async_connect(tcp::endpoint(address, port), [this](beast::error_code ec) { ec_ = ec; });
    run();
  }

  // Reports ec_, which every later Send or Read overwrites, so it describes the connect only when
  // called right after construction.
  beast::error_code connectError() const { return ec_; }

  // Returns the write's error code, which is false on success; that is why callers wrap it in
  // ASSERT_FALSE.
  beast::error_code Send(std::string_view bytes) {
    stream_.expires_after(kStepLimit);
    // asio::buffer refers to the caller's bytes without copying them. This is fine because run()
    // blocks until the write has finished.
    asio::async_write(stream_, asio::buffer(bytes),
                      [this](beast::error_code ec, std::size_t) { ec_ = ec; });
    run();
    return ec_;
  }

  // Reads one answer (headers only when it answers a HEAD request).
  std::expected<ResponseWriter, beast::error_code> Read(bool head = false) {
    // Each read gets a fresh parser, but buffer_ persists, so bytes of a pipelined next answer
    // that arrived with this one are kept for the next Read.
    http::response_parser<http::string_body> parser;
    // Lifts the parser's default body limit so large answers, such as the echoed uploads, are read
    // whole.
    parser.body_limit(boost::none);
    // A HEAD answer carries Content-Length but no body. Without skip the parser would wait for
    // those bytes until the deadline expired.
    parser.skip(head);
    stream_.expires_after(kStepLimit);
    http::async_read(stream_, buffer_, parser,
                     [this](beast::error_code ec, std::size_t) { ec_ = ec; });
    run();
    if (ec_) return std::unexpected(ec_);
    // release() hands over the parsed message, leaving the parser empty.
    return parser.release();
  }

  // Everything the server sends until it closes the connection.
  std::string ReadToEnd() {
    // Starts from bytes already buffered by an earlier Read, so nothing the server sent after that
    // answer is lost.
    std::string all(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    // Drops the copied bytes so a later Read does not parse them a second time.
    buffer_.consume(buffer_.size());
    stream_.expires_after(kStepLimit);
    // Reading into a dynamic string buffer continues until an error. A peer close ends it with
    // eof, which stays in ec_ for lastError; a silent peer ends it with a timeout.
    asio::async_read(stream_, asio::dynamic_buffer(all),
                     [this](beast::error_code ec, std::size_t) { ec_ = ec; });
    run();
    // Returns whatever arrived, whatever error ended the read.
    return all;
  }
  beast::error_code lastError() const { return ec_; }

 private:
  // An io_context that ran out of work stays stopped. Without restart, every run() after the first
  // would return at once and no operation would make progress.
  void run() {
    io_.restart();
    io_.run();
  }

  // One io_context per client keeps each client single-threaded and independent of the server's
  // threads and of other clients.
  asio::io_context io_;
  beast::tcp_stream stream_{io_};
  // Holds bytes read past the end of the last parsed answer.
  beast::flat_buffer buffer_;
  // Result of the most recent operation, written by each completion handler.
  beast::error_code ec_;
};

// What a recording handler saw of one request.
struct Seen {
  // Name passed to recorder, which is also the body the route answers with.
  std::string route;
  std::string method;
  // The request target exactly as received, including any query or absolute-form prefix.
  std::string target;
  // Size of the request body the handler received, used to check that exactly the declared bytes
  // were consumed.
  std::size_t body_size = 0;
};

// A server on an ephemeral loopback port whose routes record what they see
// and echo the route name.
class HttpServerTest : public ::testing::Test {
 protected:
  // Only these two exact paths are registered here; every other target reaches the catch-all, so a
  // routing mistake shows up as a wrong body rather than a 404.
  void SetUp() override {
    server_.Route("/stop", recorder("stop"));
    server_.Route("/devices/sync", recorder("sync"));
    server_.SetCatchAll(recorder("catch-all"));
  }

  // A fatal assertion inside this helper returns only from Start, not from the test. The tests
  // after it would then fail on a port of 0 rather than stop here.
  void Start() {
    // The port string "0" asks the system for any free port, which port() then reports.
    ASSERT_TRUE(server_.Listen("0").has_value());
    ASSERT_NE(server_.port(), 0);
    // Returns so the test thread can act as the client while the server keeps serving.
    server_.ServeInBackground();
  }

  // route is captured by value so each handler keeps its own name; `this` is captured so the
  // handler can reach mu_ and seen_.
  RouteHandler recorder(std::string route) {
    return [this, route](Request& request, ResponseWriter& response) {
      {
        // Handlers run on server threads, several at once in the concurrency tests, so appends to
        // seen_ need the lock.
        std::lock_guard lock(mu_);
        seen_.push_back({route, std::string(request.method_string()), std::string(request.target()),
                         request.body().size()});
      }
      // The body names the route, so a client can tell which handler answered without reading
      // seen_.
      response.body() = route;
    };
  }

  // Returns a copy made under the lock so callers can index the result without holding mu_.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // One request on a fresh connection; the answer or the read error.
  std::expected<ResponseWriter, beast::error_code> Exchange(std::string_view raw) {
    // A fresh connection each time; the client is destroyed on return, which closes the connection
    // after the single answer.
    RawClient client(server_.port());
    if (client.connectError()) return std::unexpected(client.connectError());
    // A nonzero error_code converts to true, so any write failure is returned as the unexpected
    // value.
    if (auto ec = client.Send(raw)) return std::unexpected(ec);
    return client.Read();
  }

  HttpServer server_;
  std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
};

// Builds a bodiless HTTP/1.1 request with the Host header that HTTP/1.1 requires; method lets the
// same helper produce HEAD, POST and unknown verbs.
std::string Get(std::string_view target, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Routing matches the decoded-free path exactly and case-sensitively; the query never takes part,
// even when it contains a registered path.
TEST_F(HttpServerTest, RoutesByExactPathIgnoringTheQuery) {
  Start();
  struct Case {
    std::string method;
    std::string target;
    std::string route;
  };
  const Case cases[] = {
      {"GET", "/stop", "stop"},
      {"POST", "/devices/sync", "sync"},
      {"GET", "/stop?now=1&x=%20", "stop"},
      {"GET", "/stop/", "catch-all"},
      {"GET", "/sto", "catch-all"},
      {"GET", "/devices", "catch-all"},
      {"GET", "/", "catch-all"},
      {"GET", "/STOP", "catch-all"},
      {"GET", "/nothing?/stop", "catch-all"},
      {"BREW", "/stop", "stop"},
      {"M-SEARCH", "/devices/sync?a", "sync"},
      // The absolute form is routed by its path, with or without a query.
      {"GET", "http://127.0.0.1:8080/stop", "stop"},
      {"POST", "HTTPS://mdm.example.test/devices/sync?cursor=a%2Fb", "sync"},
      {"GET", "http://127.0.0.1/stop?", "stop"},
      {"GET", "http://127.0.0.1/nothing?/stop", "catch-all"},
      {"GET", "http://stop", "catch-all"},
      {"GET", "/http://127.0.0.1/stop", "catch-all"},
      {"GET", "ftp://127.0.0.1/stop", "catch-all"},
  };
  for (const Case& c : cases) {
    auto answer = Exchange(Get(c.target, c.method));
    ASSERT_TRUE(answer.has_value())
        << c.method << " " << c.target << ": " << answer.error().message();
    // The recorder never sets a status, so every route, including the catch-all, answers 200.
    EXPECT_EQ(answer->result(), http::status::ok) << c.target;
    EXPECT_EQ(answer->body(), c.route) << c.method << " " << c.target;
  }
  const auto all = seen();
  // Each Exchange finishes before the next starts, so seen_ holds exactly one entry per case, in
  // case order.
  ASSERT_EQ(all.size(), std::size(cases));
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].method, cases[i].method);
    EXPECT_EQ(all[i].target, cases[i].target) << "the handler sees the target as sent";
  }
}

// Without SetCatchAll the server answers unregistered paths itself instead of reaching any
// handler.
TEST(HttpServerDefaults, WithoutCatchAllUnknownPathsGet404WithOneNewline) {
  HttpServer server;
  server.Route("/known", [](Request&, ResponseWriter& response) { response.body() = "yes"; });
  ASSERT_TRUE(server.Listen("0").has_value());
  server.ServeInBackground();
  RawClient client(server.port());
  ASSERT_FALSE(client.Send(Get("/unknown")));
  auto answer = client.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result(), http::status::not_found);
  // The 404 body is a single newline, with the same plain-text and nosniff headers that
  // WritePlainError sets below.
  EXPECT_EQ(answer->body(), "\n");
  EXPECT_EQ((*answer)[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ((*answer)["X-Content-Type-Options"], "nosniff");
}

// Checks that the server fills in Date, Content-Type and Content-Length only where the handler
// left them unset. Content-Length always ends up matching the body actually sent.
TEST_F(HttpServerTest, AddsDateTypeAndLengthOnlyWhereMissing) {
  // A handler that touches nothing still gets a valid answer: status 200, Content-Length 0 and no
  // Content-Type.
  server_.Route("/empty", [](Request&, ResponseWriter&) {});
  server_.Route("/text", [](Request&, ResponseWriter& response) { response.body() = "hello"; });
  server_.Route("/json", [](Request&, ResponseWriter& response) {
    response.set(http::field::content_type, "application/json;charset=UTF8");
    response.set(http::field::content_length, "2");
    response.body() = "{}";
  });
  server_.Route("/dated", [](Request&, ResponseWriter& response) {
    response.set(http::field::date, "Sun, 06 Nov 1994 08:49:37 GMT");
    response.body() = "old";
  });
  server_.Route("/wronglength", [](Request&, ResponseWriter& response) {
    response.set(http::field::content_length, "99");
    response.body() = "abc";
  });
  server_.Route("/nocontent", [](Request&, ResponseWriter& response) {
    response.result(http::status::no_content);
  });
  Start();

  struct Case {
    std::string path;
    std::string type;    // "" = no Content-Type header
    std::string length;  // "" = no Content-Length header
    std::string body;
  };
  // "/wronglength" declared 99, but the answer carries 3, the real size of "abc". "/nocontent" is
  // a 204, so it gets neither Content-Type nor Content-Length. "/json" keeps its own type and
  // length unchanged.
  const Case cases[] = {
      {"/empty", "", "0", ""},
      {"/text", "text/plain; charset=utf-8", "5", "hello"},
      {"/json", "application/json;charset=UTF8", "2", "{}"},
      {"/dated", "text/plain; charset=utf-8", "3", "old"},
      {"/wronglength", "text/plain; charset=utf-8", "3", "abc"},
      {"/nocontent", "", "", ""},
  };
  // IMF-fixdate form, for example "Sun, 06 Nov 1994 08:49:37 GMT": weekday, two-digit day, month
  // name, four-digit year, time and the literal GMT.
  const std::regex imf_fixdate(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  for (const Case& c : cases) {
    auto answer = Exchange(Get(c.path));
    ASSERT_TRUE(answer.has_value()) << c.path;
    EXPECT_EQ(answer->body(), c.body) << c.path;
    // Counting the header as well as reading its value catches an added duplicate alongside the
    // handler's own.
    EXPECT_EQ(answer->count(http::field::content_type), c.type.empty() ? 0u : 1u) << c.path;
    EXPECT_EQ((*answer)[http::field::content_type], c.type) << c.path;
    EXPECT_EQ(answer->count(http::field::content_length), c.length.empty() ? 0u : 1u) << c.path;
    EXPECT_EQ((*answer)[http::field::content_length], c.length) << c.path;
    const std::string date((*answer)[http::field::date]);
    // Every case, including the 204, must carry a Date in this form; "/dated" must keep the
    // handler's value instead of a new one.
    EXPECT_TRUE(std::regex_match(date, imf_fixdate)) << c.path << ": " << date;
    if (c.path == "/dated") {
      EXPECT_EQ(date, "Sun, 06 Nov 1994 08:49:37 GMT");
    }
  }
}

TEST_F(HttpServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequests) {
  Start();
  RawClient client(server_.port());
  // Two requests in one write, then a HEAD, then a request with a body: each
  // answer must end exactly where the next begins.
  ASSERT_FALSE(client.Send(Get("/stop") + Get("/devices/sync", "POST")));
  // Both answers arrive on one connection; any bytes of the second that came with the first wait
  // in the client's buffer_.
  for (const char* route : {"stop", "sync"}) {
    auto answer = client.Read();
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->body(), route);
    EXPECT_TRUE(answer->keep_alive());
  }
  ASSERT_FALSE(client.Send(Get("/stop", "HEAD")));
  // Reading as HEAD matters: the answer announces a body it never sends.
  auto head = client.Read(/*head=*/true);
  ASSERT_TRUE(head.has_value());
  // 4 is the length of "stop", the body the same route would send for GET, even though HEAD sends
  // none.
  EXPECT_EQ((*head)[http::field::content_length], "4");
  // The PUT body of exactly 3 bytes is followed immediately by the next request. The server must
  // stop reading the body at the declared length, or "GET /x" would be lost or corrupted.
  ASSERT_FALSE(client.Send("PUT /devices/sync HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc" +
                           Get("/x")));
  auto put = client.Read();
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->body(), "sync");
  auto last = client.Read();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->body(), "catch-all");
  // Five handler calls: GET /stop, POST /devices/sync, HEAD /stop, PUT /devices/sync and GET /x.
  // Index 3 is the PUT with its 3-byte body.
  EXPECT_EQ(seen().size(), 5u);
  EXPECT_EQ(seen()[3].body_size, 3u);
}

TEST_F(HttpServerTest, ClosesWhenTheClientAsksOrSpeaksHttp10) {
  Start();
  struct Case {
    std::string request;
    bool keep_alive;
  };
  // HTTP/1.1 defaults to keep-alive unless Connection: close is sent. HTTP/1.0 defaults to close
  // unless Connection: keep-alive is sent, and needs no Host header.
  const Case cases[] = {
      {"GET /stop HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false},
      {"GET /stop HTTP/1.0\r\n\r\n", false},
      {"GET /stop HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET /stop HTTP/1.1\r\nHost: h\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    RawClient client(server_.port());
    // Sending the request twice shows the close: the second copy is answered only when the
    // connection stays open.
    ASSERT_FALSE(client.Send(c.request + c.request));
    auto first = client.Read();
    ASSERT_TRUE(first.has_value()) << c.request;
    EXPECT_EQ(first->keep_alive(), c.keep_alive) << c.request;
    auto second = client.Read();
    EXPECT_EQ(second.has_value(), c.keep_alive) << c.request;
    if (!c.keep_alive) {
      // end_of_stream is Beast's error when the peer closes cleanly before a new message begins.
      EXPECT_EQ(second.error(), http::error::end_of_stream) << c.request;
    }
  }
}

TEST_F(HttpServerTest, ServesConnectionsConcurrently) {
  // Each handler waits until all of them have started: with requests served
  // one after another this could never finish.
  constexpr int kClients = 8;
  std::atomic<int> started = 0;
  server_.Route("/wait", [&](Request&, ResponseWriter& response) {
    ++started;
    // Each handler waits at most 10000 sleeps of 1 ms, about 10 s, so a server that runs handlers
    // one at a time fails instead of hanging. The body reports how many handlers had started by
    // then.
    for (int i = 0; i < 10000 && started.load() < kClients; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    response.body() = std::to_string(started.load());
  });
  Start();
  std::vector<std::thread> clients;
  std::atomic<int> all_started = 0;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto answer = Exchange(Get("/wait"));
      // A client counts only if its handler saw all 8 start, proving all 8 ran at the same time.
      if (answer && answer->body() == std::to_string(kClients)) ++all_started;
    });
  }
  for (auto& client : clients)
    client.join();
  EXPECT_EQ(all_started.load(), kClients);
}

// A POST of `body` to `target`, closing the connection after the answer.
std::string Post(std::string_view target, const std::string& body) {
  // Content-Length is taken from the body, so Post("/devices/sync", "{}") declares 2.
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST_F(HttpServerTest, LargeBodiesRunOnWorkersInParallelAndSmallRequestsPassThem) {
  // Two I/O threads, and more large requests held in their handlers than
  // that: only if the large ones hold no I/O thread are small ones answered.
  constexpr int kLarge = 4;
  // The gate holds every large handler until the test opens it; held counts the handlers that have
  // entered.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;  // guarded by gate_mu
  std::atomic<int> held = 0;
  server_.Route("/large", [&](Request& request, ResponseWriter& response) {
    ++held;
    std::unique_lock lock(gate_mu);
    // The wait is bounded by kStepLimit so a gate that is never opened cannot hang the test.
    gate_cv.wait_for(lock, kStepLimit, [&] { return open; });
    // A worker gives no deferred answers: the handler answers itself.
    response.body() = DeferAnswer(std::chrono::seconds(1), [](ResponseWriter&) {})
                          ? "deferred"
                          : std::to_string(request.body().size());
  });
  server_.Route("/throw", [](Request&, ResponseWriter&) -> void {
    throw std::runtime_error("failed on a worker");
  });
  // Only two I/O threads, fewer than the four large requests that will be held.
  server_.SetLimits({.threads = 2});
  Start();

  // Client i sends 64 KiB plus i bytes of 'y'. Each answer is its own body size, so client 2
  // expects 65538, which ties every answer to its sender.
  const std::string large(64 * 1024, 'x');
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kLarge; ++i) {
    clients.push_back(std::make_unique<RawClient>(server_.port()));
    ASSERT_FALSE(clients.back()->Send(Post("/large", large + std::string(i, 'y'))));
  }
  // Polls for up to 500 × 10 ms = 5 s until at least as many large handlers are held as there are
  // I/O threads.
  for (int spins = 0; spins < 500 && held.load() < 2; ++spins)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(held.load(), 2);
  // These requests are answered only if the held large handlers occupy no I/O thread.
  for (int i = 0; i < 5; ++i) {
    auto small = Exchange(Get("/stop"));
    ASSERT_TRUE(small.has_value()) << small.error().message();
    EXPECT_EQ(small->body(), "stop");
  }
  // A small body stays on its I/O thread, where a handler may defer.
  auto small_post = Exchange(Post("/devices/sync", "{}"));
  ASSERT_TRUE(small_post.has_value());
  EXPECT_EQ(small_post->body(), "sync");
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  // A failure on a worker is answered as one.
  auto failed = Exchange(Post("/throw", large));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->result(), http::status::internal_server_error);
  for (int i = 0; i < kLarge; ++i) {
    auto answer = clients[i]->Read();
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    // 65536 + i, confirming the whole body reached the handler on its worker.
    EXPECT_EQ(answer->body(), std::to_string(large.size() + i));
    EXPECT_TRUE(answer->keep_alive());
    // The connection goes on with its next request, back on the I/O threads.
    ASSERT_FALSE(clients[i]->Send(Get("/stop")));
    auto next = clients[i]->Read();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body(), "stop");
  }
}

// kMaxBodyBytes is accepted whole; one byte more is refused with 413, whether it is declared up
// front or reached through chunks.
TEST_F(HttpServerTest, BodyLimitIsExactly64MiB) {
  std::atomic<std::size_t> calls = 0;
  std::atomic<std::size_t> received = 0;
  server_.Route("/upload", [&](Request& request, ResponseWriter& response) {
    ++calls;
    received = request.body().size();
    response.body() = "stored";
  });
  Start();

  {  // exactly at the limit: accepted whole
    // The request is built in memory: headers plus kMaxBodyBytes bytes of 'x'.
    std::string request =
        "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kMaxBodyBytes) +
        "\r\n\r\n";
    request.append(kMaxBodyBytes, 'x');
    auto answer = Exchange(request);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->result(), http::status::ok);
    EXPECT_EQ(received.load(), kMaxBodyBytes);
  }
  {  // one byte more, declared up front: refused before the body is read
    // Only the headers are sent; the server must answer from the declared length alone, without
    // waiting for a body.
    RawClient client(server_.port());
    ASSERT_FALSE(client.Send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                             std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n"));
    auto answer = client.Read();
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->result(), http::status::payload_too_large);
    EXPECT_EQ(answer->body(), "http: request body too large\n");
    EXPECT_EQ((*answer)[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_FALSE(answer->keep_alive());
    // After the 413 the server closes: nothing more arrives and the read ends with eof.
    EXPECT_EQ(client.ReadToEnd(), "");
    EXPECT_EQ(client.lastError(), asio::error::eof);
  }
  {  // chunks that together pass the limit: refused at the chunk that does
    RawClient client(server_.port());
    char second_chunk[32];
    // The first chunk is 0xa = 10 bytes, and this size line declares kMaxBodyBytes − 9. Together
    // that is kMaxBodyBytes + 1, one byte over. Only the size line is sent, so the refusal must
    // come before any of that chunk's data.
    std::snprintf(second_chunk, sizeof second_chunk, "%zx\r\n", kMaxBodyBytes - 9);
    ASSERT_FALSE(
        client.Send("POST /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "a\r\n0123456789\r\n" +
                    std::string(second_chunk)));
    auto answer = client.Read();
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->result(), http::status::payload_too_large);
    EXPECT_EQ(answer->body(), "http: request body too large\n");
  }
  // Only the exact-limit upload reached the handler.
  EXPECT_EQ(calls.load(), 1u) << "no handler call for a refused body";
}

TEST_F(HttpServerTest, APathsOwnBodyLimitHoldsForItAlone) {
  std::atomic<std::size_t> received = 0;
  const auto store = [&](Request& request, ResponseWriter& response) {
    received = request.body().size();
    response.body() = "stored";
  };
  server_.Route("/bulk", store);
  server_.Route("/small", store);
  server_.Route("/other", store);
  // Per-path limits: "/bulk" is raised 10 bytes above the general limit and "/small" is lowered to
  // 10; "/other" keeps kMaxBodyBytes.
  server_.SetBodyLimit("/bulk", kMaxBodyBytes + 10);
  server_.SetBodyLimit("/small", 10);
  Start();

  const auto post = [&](std::string_view path, std::size_t bytes, bool chunked) {
    std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n";
    if (chunked) {
      char size[32];
      // The chunk size is written in hex, so 11 bytes becomes "b". The body ends with the
      // zero-size last chunk and an empty trailer.
      std::snprintf(size, sizeof size, "%zx\r\n", bytes);
      request += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) +
                 std::string(bytes, 'x') + "\r\n0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(bytes) + "\r\n\r\n" + std::string(bytes, 'x');
    }
    // Reset before each request, so a refused one leaves 0, showing the handler never ran.
    received = 0;
    auto answer = Exchange(request);
    EXPECT_TRUE(answer.has_value());
    // Gives 0 when no answer was read, which never equals an expected status.
    return answer ? static_cast<int>(answer->result_int()) : 0;
  };
  // Above the general limit, on the path allowed it: accepted whole.
  EXPECT_EQ(post("/bulk", kMaxBodyBytes + 10, false), 200);
  EXPECT_EQ(received.load(), kMaxBodyBytes + 10);
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
    // 10 bytes is exactly the path's limit and is accepted; 11 is refused. The chunked form is
    // checked the same way.
    EXPECT_EQ(post("/small", 10, chunked), 200);
    EXPECT_EQ(post("/small", 11, chunked), 413);
    // The refused 11-byte request ran no handler, so received stays at the 0 set inside post.
    EXPECT_EQ(received.load(), 0u);
  }
  // Other paths keep the general limit, declared up front.
  RawClient client(server_.port());
  ASSERT_FALSE(client.Send("POST /other HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                           std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n"));
  auto answer = client.Read();
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->result(), http::status::payload_too_large);
}

TEST_F(HttpServerTest, SendsContinueBeforeReadingAnExpectedBody) {
  server_.Route("/echo", [](Request& request, ResponseWriter& response) {
    response.body() = request.body();
  });
  Start();
  RawClient client(server_.port());
  // Only headers with Expect: 100-continue are sent; the body is held back until the interim
  // answer arrives.
  ASSERT_FALSE(client.Send(
      "POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The 100 Continue is parsed as a complete message of its own, separate from the final answer.
  auto interim = client.Read();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->result(), http::status::continue_);
  ASSERT_FALSE(client.Send("hello"));
  auto answer = client.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result(), http::status::ok);
  EXPECT_EQ(answer->body(), "hello");
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndTheConnectionCloses) {
  Start();
  // The cases are: no colon in a header, a non-numeric length, two conflicting Content-Length
  // values, a request line without target or version, a misspelled protocol name, and a chunk size
  // that is not hex.
  const std::string cases[] = {
      "GET /stop HTTP/1.1\r\nHost h\r\n\r\n",             // header without colon
      "GET /stop HTTP/1.1\r\nContent-Length: x\r\n\r\n",  // bad length
      "GET /stop HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "GET\r\n\r\n",                                                      // no target
      "GET /stop HTTX/1.1\r\n\r\n",                                       // bad version
      "POST /stop HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",  // bad chunk
  };
  for (const std::string& raw : cases) {
    RawClient client(server_.port());
    ASSERT_FALSE(client.Send(raw));
    auto answer = client.Read();
    ASSERT_TRUE(answer.has_value()) << raw;
    EXPECT_EQ(answer->result(), http::status::bad_request) << raw;
    EXPECT_EQ(answer->body(), "400 Bad Request\n") << raw;
    // After a 400 the connection closes with nothing further sent.
    EXPECT_EQ(client.ReadToEnd(), "") << raw;
  }
  // No malformed request reached any handler, including the catch-all.
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(Exchange(Get("/stop")).has_value()) << "the server goes on";
}

TEST_F(HttpServerTest, OversizedHeadersGet431AndTheServerGoesOn) {
  Start();
  // Beast holds no field name or value over 65533 bytes; the header limit
  // (1 MiB) is far above that, so these fit the limit and still cannot be read.
  const std::string long_text(70 * 1024, 'a');
  // The cases are: an overlong header value, an overlong field name, an overlong trailer after a
  // chunked body, and one header line over 1 MiB.
  const std::string cases[] = {
      "GET /stop HTTP/1.1\r\nHost: h\r\nX-Long: " + long_text + "\r\n\r\n",
      "GET /stop HTTP/1.1\r\nHost: h\r\nX-" + long_text + ": v\r\n\r\n",
      "POST /stop HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "1\r\nx\r\n0\r\nX-Trailer: " +
          long_text + "\r\n\r\n",
      // Over the header limit itself.
      "GET /stop HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string((1u << 20) + 1, 'a') + "\r\n\r\n",
  };
  for (const std::string& raw : cases) {
    // Keeps failure messages readable; the requests themselves are up to about 1 MiB long.
    const std::string shown = raw.substr(0, 80);
    RawClient client(server_.port());
    ASSERT_FALSE(client.Send(raw)) << shown;
    auto answer = client.Read();
    ASSERT_TRUE(answer.has_value()) << shown << ": " << answer.error().message();
    EXPECT_EQ(answer->result(), http::status::request_header_fields_too_large) << shown;
    EXPECT_EQ(answer->body(), "http: request header too large\n") << shown;
    EXPECT_EQ((*answer)[http::field::content_type], "text/plain; charset=utf-8") << shown;
    EXPECT_FALSE(answer->keep_alive()) << shown;
    EXPECT_EQ(client.ReadToEnd(), "") << shown;
    EXPECT_EQ(client.lastError(), asio::error::eof) << shown;

    // A fresh request after each refusal shows that the 431 closed only that connection.
    auto next = Exchange(Get("/stop"));
    ASSERT_TRUE(next.has_value()) << "the server goes on after " << shown;
    EXPECT_EQ(next->body(), "stop");
  }
  // Each follow-up "/stop" adds exactly one entry and the refused requests add none.
  EXPECT_EQ(seen().size(), std::size(cases)) << "only the follow-up requests reach a handler";

  // A value of 65533 bytes, the most the existing comment says Beast holds, is still read and
  // answered normally.
  auto just_fits =
      Exchange("GET /stop HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(65533, 'a') + "\r\n\r\n");
  ASSERT_TRUE(just_fits.has_value());
  EXPECT_EQ(just_fits->result(), http::status::ok);
}

TEST_F(HttpServerTest, Http11RequestsNeedAHostHeader) {
  Start();
  struct Case {
    std::string request;
    http::status status;
    std::string body;
  };
  // An empty Host value counts as present. HTTP/1.0 requests need no Host, in either origin or
  // absolute form.
  const Case cases[] = {
      {"GET /stop HTTP/1.1\r\n\r\n", http::status::bad_request, "400 Bad Request\n"},
      // The authority of an absolute-form target does not stand in for Host.
      {"GET http://127.0.0.1/stop HTTP/1.1\r\n\r\n", http::status::bad_request,
       "400 Bad Request\n"},
      // Refused before the body is read or 100 Continue is sent.
      {"POST /devices/sync HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
       http::status::bad_request, "400 Bad Request\n"},
      {"GET /stop HTTP/1.1\r\nHost:\r\n\r\n", http::status::ok, "stop"},
      {"GET /stop HTTP/1.0\r\n\r\n", http::status::ok, "stop"},
      {"GET http://127.0.0.1/devices/sync HTTP/1.0\r\n\r\n", http::status::ok, "sync"},
  };
  for (const Case& c : cases) {
    RawClient client(server_.port());
    ASSERT_FALSE(client.Send(c.request)) << c.request;
    auto answer = client.Read();
    ASSERT_TRUE(answer.has_value()) << c.request << ": " << answer.error().message();
    EXPECT_EQ(answer->result(), c.status) << c.request;
    EXPECT_EQ(answer->body(), c.body) << c.request;
    if (c.status == http::status::bad_request) {
      EXPECT_EQ((*answer)[http::field::content_type], "text/plain; charset=utf-8") << c.request;
      EXPECT_FALSE(answer->keep_alive()) << c.request;
      EXPECT_EQ(client.ReadToEnd(), "") << c.request;
    }
  }
  // Three entries, from the three cases answered with 200.
  EXPECT_EQ(seen().size(), 3u) << "no handler sees a refused request";
}

// Turns debug mode on for one test, so that dpanic abandons requests.
class DebugMode {
 public:
  // saved_ is initialized from gDebug by its member initializer before this body runs, so the
  // destructor restores the value that was in effect before.
  DebugMode() { gDebug = true; }
  ~DebugMode() { gDebug = saved_; }

 private:
  bool saved_ = gDebug;
};

TEST_F(HttpServerTest, AbandonedRequestGetsNoAnswerAndTheServerGoesOn) {
  DebugMode debug;
  std::atomic<bool> in_scope = false;
  server_.Route("/panic", [&](Request&, ResponseWriter& response) {
    // Recorded here because inRequest can only be observed from within the handler.
    in_scope = inRequest();
    response.body() = "never sent";
    // In debug mode this abandons the request. Neither body reaches the client, and the assignment
    // after it is never observed.
    dpanic(common::Error{"abandon this request"});
    response.body() = "not reached";
  });
  server_.Route("/throw",
                [](Request&, ResponseWriter&) { throw std::runtime_error("secret detail"); });
  Start();

  RawClient client(server_.port());
  // /stop is pipelined behind /panic; abandoning the first request also drops the one queued
  // behind it on that connection.
  ASSERT_FALSE(client.Send(Get("/panic") + Get("/stop")));
  EXPECT_EQ(client.ReadToEnd(), "") << "neither this nor the pipelined request is answered";
  EXPECT_EQ(client.lastError(), asio::error::eof);
  EXPECT_TRUE(in_scope.load()) << "handlers run inside a RequestScope";
  // The request scope ends with the handler; the test thread is not inside one.
  EXPECT_FALSE(inRequest());

  // The exception's text never appears in the answer; the client gets a generic 500 body, and the
  // connection closes.
  auto failed = Exchange(Get("/throw"));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->result(), http::status::internal_server_error);
  EXPECT_EQ(failed->body(), "internal error\n");
  EXPECT_FALSE(failed->keep_alive());

  auto next = Exchange(Get("/stop"));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body(), "stop");
}

TEST_F(HttpServerTest, ShutdownStopsAcceptingAndClosesIdleConnections) {
  Start();
  RawClient idle(server_.port());
  ASSERT_FALSE(idle.Send(Get("/stop")));
  ASSERT_TRUE(idle.Read().has_value());
  // Saved before Shutdown so the late connect targets the port that was just served.
  const uint16_t port = server_.port();
  server_.Shutdown();
  // The idle keep-alive connection is closed by Shutdown: the client reads nothing and sees eof.
  EXPECT_EQ(idle.ReadToEnd(), "");
  EXPECT_EQ(idle.lastError(), asio::error::eof);
  RawClient late(port);
  EXPECT_TRUE(late.connectError()) << "nobody accepts after Shutdown";
  // Calling Shutdown again must be harmless.
  server_.Shutdown();  // a second call changes nothing
}

// The number of threads of this process.
int threadCount() {
  // Linux-specific: /proc/self/status has a "Threads:" line giving the process's thread count.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  // -1 when the file or the line is missing.
  return -1;
}

TEST_F(HttpServerTest, DeadlinesCloseIdleAndSlowConnections) {
  using std::chrono::milliseconds;
  // Short 300 ms deadlines for both reading a request and idling between requests, with two I/O
  // threads.
  server_.SetLimits(
      {.read_timeout = milliseconds(300), .idle_timeout = milliseconds(300), .threads = 2});
  Start();
  struct Case {
    const char* what;
    std::string sent;  // what the client sends before it falls silent
    bool answered;     // whether a whole request went out and is answered first
  };
  const Case cases[] = {
      {"sends nothing", "", false},
      {"stops inside the request line", "GET /sto", false},
      {"stops inside the body", "POST /stop HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nab",
       false},
      {"idles after an answer", Get("/stop"), true},
  };
  for (const Case& c : cases) {
    RawClient client(server_.port());
    const auto start = std::chrono::steady_clock::now();
    if (!c.sent.empty()) {
      ASSERT_FALSE(client.Send(c.sent)) << c.what;
    }
    if (c.answered) {
      ASSERT_TRUE(client.Read().has_value()) << c.what;
    }
    // The silent connection must be closed by the server. In the answered case, nothing may follow
    // the one answer.
    EXPECT_EQ(client.ReadToEnd(), "") << c.what << ": closed without an answer";
    EXPECT_EQ(client.lastError(), asio::error::eof) << c.what;
    const auto waited = std::chrono::steady_clock::now() - start;
    // Allows 50 ms of slack below the 300 ms deadline. The 5 s ceiling sits under kStepLimit, so a
    // missing deadline fails here rather than as a read timeout.
    EXPECT_GE(waited, milliseconds(250)) << c.what << ": not before its deadline";
    EXPECT_LT(waited, std::chrono::seconds(5)) << c.what;
  }
  // A client that keeps sending within the deadline is served.
  RawClient steady(server_.port());
  const std::string request = Get("/stop");
  // The first 10 bytes, then the rest 100 ms later: each gap stays under the 300 ms read deadline.
  ASSERT_FALSE(steady.Send(request.substr(0, 10)));
  std::this_thread::sleep_for(milliseconds(100));
  ASSERT_FALSE(steady.Send(request.substr(10)));
  auto answer = steady.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body(), "stop");
}

TEST_F(HttpServerTest, OpenConnectionsHoldNoThreadAndStarveNobody) {
  Start();
  const int threads_before = threadCount();
  // Idle connections, and slow ones that have sent part of a request.
  asio::io_context io;
  // 300 raw sockets stay open until the test ends. Odd-numbered ones send a partial request line
  // and then fall silent.
  std::vector<tcp::socket> open;
  for (int i = 0; i < 300; ++i) {
    tcp::socket& socket = open.emplace_back(io);
    beast::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server_.port()), ec);
    ASSERT_FALSE(ec) << i << ": " << ec.message();
    if (i % 2 == 1) asio::write(socket, asio::buffer(std::string_view("GET /stop HTTP/1.1\r\n")));
  }
  // A normal request must still be answered while all 300 connections stay open.
  auto answer = Exchange(Get("/devices/sync"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->body(), "sync");
  // 40 is far below 300, so a thread per open connection would fail this check.
  EXPECT_LT(threadCount() - threads_before, 40) << "connections must not each take a thread";
}

TEST(HttpServerListen, RejectsBadAndTakenPorts) {
  HttpServer first;
  // The first server keeps its port bound so later Listen calls can find it taken.
  ASSERT_TRUE(first.Listen("0").has_value());
  const std::string taken = std::to_string(first.port());

  // A port held by a plain IPv4 listener elsewhere is taken as well.
  asio::io_context io;
  // Binds an IPv4-only listener on any address, separate from HttpServer, to check that its port
  // also counts as taken.
  tcp::acceptor v4_only(io, tcp::endpoint(asio::ip::address_v4::any(), 0));
  const std::string taken_v4 = std::to_string(v4_only.local_endpoint().port());

  struct Case {
    std::string port;
    std::string error;
  };
  // Errors are matched as substrings of the message. A trailing space or a minus sign makes the
  // port "not a number", and a value with more digits than any integer type still reports out of
  // range.
  const Case cases[] = {
      {"", "listen tcp: missing port"},
      {"abc", "listen tcp :abc: port \"abc\" is not a number"},
      {"-1", "listen tcp :-1: port \"-1\" is not a number"},
      {"80 ", "listen tcp :80 : port \"80 \" is not a number"},
      {"99999", "listen tcp :99999: port 99999 is out of range (0-65535)"},
      {"123456789012345678901", "is out of range (0-65535)"},
      {taken, "listen tcp :" + taken + ": bind: Address already in use"},
      {taken_v4, "listen tcp :" + taken_v4 + ": bind: Address already in use"},
  };
  for (const Case& c : cases) {
    HttpServer server;
    auto status = server.Listen(c.port);
    ASSERT_FALSE(status.has_value()) << c.port;
    EXPECT_NE(status.error().message.find(c.error), std::string::npos)
        << c.port << ": " << status.error().message;
  }
}

TEST(HttpServerListen, OneSocketServesIpv4AndIpv6) {
  HttpServer server;
  server.Route("/", [](Request&, ResponseWriter& response) { response.body() = "here"; });
  ASSERT_TRUE(server.Listen("0").has_value());
  server.ServeInBackground();
  {
    // The first client uses the default IPv4 loopback address.
    RawClient client(server.port());
    ASSERT_FALSE(client.Send(Get("/")));
    auto answer = client.Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body(), "here");
  }
  RawClient client(server.port(), asio::ip::address_v6::loopback());
  // Skipped rather than failed where the host has no IPv6 loopback; otherwise the same port must
  // also answer over IPv6.
  if (client.connectError()) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_FALSE(client.Send(Get("/")));
  auto answer = client.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body(), "here");
}

Request RequestFor(std::string target) {
  // Version 11 is Beast's encoding of HTTP/1.1. The Host value and the custom header use mixed
  // case for the case-insensitive lookups below.
  Request request(http::verb::get, target, 11);
  request.set(http::field::host, "Example.COM:8080");
  request.set("X-Server-Protocol-Version", "3");
  return request;
}

TEST(RequestHelpers, PathQueryAndHeaders) {
  using Query = std::map<std::string, std::vector<std::string>>;
  struct Case {
    std::string target;
    std::string path;
    Query query;
  };
  // Repeated keys collect their values in order. A key without '=' gets "". '+' decodes to a space
  // and %XX to bytes, so UTF-8 sequences form characters. Empty pairs are skipped. Only the first
  // '=' splits a pair, and any pair with a broken escape is dropped. The path itself is not
  // decoded, and only the first '?' starts the query.
  const Case cases[] = {
      {"/profile", "/profile", {}},
      {"/profile?", "/profile", {}},
      {"/p?a=1&b=2&a=3", "/p", {{"a", {"1", "3"}}, {"b", {"2"}}}},
      {"/p?flag&x=&=v", "/p", {{"flag", {""}}, {"x", {""}}, {"", {"v"}}}},
      {"/p?q=a+b%20c%2Bd&caf%C3%A9=%e2%82%ac", "/p", {{"q", {"a b c+d"}}, {"café", {"€"}}}},
      {"/p?a=1&&b=x=y", "/p", {{"a", {"1"}}, {"b", {"x=y"}}}},
      {"/p?bad=%zz&short=%4&ok=1&end=%", "/p", {{"ok", {"1"}}}},
      {"/a%2Fb?x=1?2", "/a%2Fb", {{"x", {"1?2"}}}},
      // The absolute form: path and query as if the target were in origin form.
      {"http://Example.COM:8080/profile", "/profile", {}},
      {"HTTP://h/p?a=1&b=%20", "/p", {{"a", {"1"}}, {"b", {" "}}}},
      {"https://user@h:443/a/b?x", "/a/b", {{"x", {""}}}},
      {"http://h:8080", "/", {}},
      {"http://h?q=1", "/", {{"q", {"1"}}}},
      {"http://h/p?next=http://h/q", "/p", {{"next", {"http://h/q"}}}},
      // Not the absolute form of an HTTP target: left as it is.
      {"/http://h/p?a=1", "/http://h/p", {{"a", {"1"}}}},
      {"ftp://h/p", "ftp://h/p", {}},
      {"*", "*", {}},
  };
  for (const Case& c : cases) {
    const Request request = RequestFor(c.target);
    EXPECT_EQ(RequestPath(request), c.path) << c.target;
    EXPECT_EQ(RequestQuery(request), c.query) << c.target;
  }
  const Request request = RequestFor("/");
  // Lookup ignores the case of the name, and the value keeps its case as set.
  EXPECT_EQ(HeaderValue(request, "host"), "Example.COM:8080");
  EXPECT_EQ(HeaderValue(request, "x-server-protocol-version"), "3");
  // A missing header yields an empty string rather than an error.
  EXPECT_EQ(HeaderValue(request, "X-Missing"), "");
}

TEST_F(HttpServerTest, HandlersSeeTheHostHeaderAsSent) {
  // The handler runs on a server thread, so host is written and read under the fixture's mu_.
  std::string host;  // guarded by mu_
  server_.Route("/host", [&](Request& request, ResponseWriter&) {
    std::lock_guard lock(mu_);
    host = HeaderValue(request, "Host");
  });
  Start();
  // The header name has odd case and the value has spaces around it; the handler sees the value
  // trimmed but with its case kept.
  ASSERT_TRUE(Exchange("GET /host HTTP/1.1\r\nhOsT:   MDM.Example.com:8080  \r\n\r\n").has_value());
  std::lock_guard lock(mu_);
  EXPECT_EQ(host, "MDM.Example.com:8080");
}

TEST(WritePlainErrorTest, SetsStatusTypeNosniffAndNewline) {
  ResponseWriter response;
  response.set(http::field::content_type, "application/json");
  response.body() = "{\"old\": true}";
  // Replaces the status, the JSON content type and the old body; the message is given a trailing
  // newline and a nosniff header is added.
  WritePlainError(response, http::status::bad_request, "bad input");
  EXPECT_EQ(response.result(), http::status::bad_request);
  EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(response.body(), "bad input\n");
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

TEST_F(HttpServerTest, DeferredAnswersComeLaterAndHoldNoThread) {
  std::mutex handles_mu;
  std::vector<std::shared_ptr<DeferredAnswer>> handles;  // guarded by handles_mu
  server_.Route("/later", [&](Request&, ResponseWriter& response) {
    response.body() = "ignored: the handle answers";
    // The handle lets the answer be completed later from any thread. If nobody completes it within
    // 5 s, the callback writes the answer instead. The body set above is not what the client
    // receives.
    auto handle = DeferAnswer(std::chrono::seconds(5),
                              [](ResponseWriter& timed_out) { timed_out.body() = "timed out"; });
    // ASSERT inside a void lambda returns from the handler only. A null handle here means deferral
    // was refused on this thread.
    ASSERT_TRUE(handle);
    std::lock_guard lock(handles_mu);
    handles.push_back(std::move(handle));
  });
  server_.Route("/soon", [](Request&, ResponseWriter&) {
    // Never completed, so after 50 ms the timeout callback supplies the answer: 202 with its own
    // body.
    ASSERT_TRUE(DeferAnswer(std::chrono::milliseconds(50), [](ResponseWriter& timed_out) {
      timed_out.result(http::status::accepted);
      timed_out.body() = "nothing new";
    }));
  });
  // The exception after deferring wins: the client gets the 500, and the timeout callback's body
  // is never sent.
  server_.Route("/defer-then-throw", [](Request&, ResponseWriter&) {
    auto handle = DeferAnswer(std::chrono::milliseconds(50), [](ResponseWriter& timed_out) {
      timed_out.body() = "must not be sent";
    });
    throw std::runtime_error("failed after deferring");
  });
  server_.SetLimits({.threads = 2});
  Start();

  // More deferred requests than I/O threads: waiting holds none of them.
  constexpr int kWaiting = 6;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.push_back(std::make_unique<RawClient>(server_.port()));
    // The pipelined /stop may be answered only after the deferred /later answer, so answers stay
    // in request order.
    ASSERT_FALSE(clients.back()->Send(Get("/later") + Get("/stop")));
  }
  // Six deferred requests wait with only two I/O threads, yet this request is answered, so waiting
  // holds no thread.
  auto busy = Exchange(Get("/stop"));
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->body(), "stop");

  // Polls for up to about 5 s until all six handlers have stored their handles.
  for (int spins = 0; spins < 500; ++spins) {
    std::lock_guard lock(handles_mu);
    if (handles.size() == kWaiting) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(handles_mu);
    ASSERT_EQ(handles.size(), static_cast<std::size_t>(kWaiting));
    for (int i = 0; i < kWaiting; ++i) {
      ResponseWriter answer;
      answer.result(http::status::ok);
      answer.body() = "answer " + std::to_string(i);
      // Completed from this thread, in reverse order of arrival.
      EXPECT_TRUE(handles[kWaiting - 1 - i]->Complete(std::move(answer)));
      EXPECT_FALSE(handles[kWaiting - 1 - i]->Complete(ResponseWriter{})) << "only once";
    }
  }
  std::set<std::string> bodies;
  for (auto& client : clients) {
    auto answer = client->Read();
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_TRUE(answer->keep_alive());
    // A Date was added, as the server adds to any answer a handler returns.
    EXPECT_FALSE((*answer)[http::field::date].empty()) << "completed like any answer";
    bodies.insert(answer->body());
    // The pipelined request waited for the deferred answer, then was served.
    auto next = client->Read();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body(), "stop");
  }
  // Six distinct bodies show that each handle answered its own connection.
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kWaiting));

  auto timed_out = Exchange(Get("/soon"));
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_EQ(timed_out->result(), http::status::accepted);
  EXPECT_EQ(timed_out->body(), "nothing new");

  auto failed = Exchange(Get("/defer-then-throw"));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->result(), http::status::internal_server_error);
  EXPECT_EQ(failed->body(), "internal error\n");

  // Called from the test thread, outside any handler, DeferAnswer returns nullptr.
  EXPECT_EQ(DeferAnswer(std::chrono::seconds(1), [](ResponseWriter&) {}), nullptr)
      << "outside a handler there is nothing to defer";
}

// Answers a handler shaped: delayed, dribbled, cut short or reset, each on
// its connection's timer. More slow answers than I/O threads wait at once,
// each with a pipelined request behind it, while other requests are answered;
// a large request's handler, run on a worker, shapes its answer the same way.
TEST_F(HttpServerTest, ShapedAnswersWaitOnTimersConcurrently) {
  using std::chrono::milliseconds;
  server_.Route("/slow", [](Request&, ResponseWriter& response) {
    response.body() = "slow answer";
    // The answer waits 1000 ms on the connection's timer before it is written.
    ShapeAnswer({.delay = milliseconds(1000)});
  });
  server_.Route("/dribble", [](Request&, ResponseWriter& response) {
    response.body() = std::string(2000, 'd');
    // The 2000-byte body is sent in pieces spread over 300 ms.
    ShapeAnswer({.fault = AnswerFault::kDribble, .dribble = milliseconds(300)});
  });
  server_.Route("/truncate", [](Request&, ResponseWriter& response) {
    response.body() = "0123456789";
    // The client receives the headers and only part of the body, after which the connection is
    // closed.
    ShapeAnswer({.fault = AnswerFault::kTruncate});
  });
  server_.Route("/reset", [](Request&, ResponseWriter& response) {
    response.body() = "never sent";
    // After 50 ms the connection is reset; nothing of the answer is sent.
    ShapeAnswer({.delay = milliseconds(50), .fault = AnswerFault::kReset});
  });
  server_.Route("/large", [](Request& request, ResponseWriter& response) {
    response.body() = std::to_string(request.body().size());
    // A 100 KiB body, as in the large-request test, gets its handler run on a worker; the delay
    // applies all the same.
    ShapeAnswer({.delay = milliseconds(200)});
  });
  server_.SetLimits({.threads = 2});
  Start();

  const auto began = std::chrono::steady_clock::now();
  constexpr int kWaiting = 6;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.push_back(std::make_unique<RawClient>(server_.port()));
    ASSERT_FALSE(clients.back()->Send(Get("/slow") + Get("/dribble") + Get("/stop")));
  }
  auto busy = Exchange(Get("/stop"));
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->body(), "stop");
  // The separate /stop is answered before the first 1000 ms delay ends, so the slow answers block
  // no thread.
  EXPECT_LT(std::chrono::steady_clock::now() - began, milliseconds(1000)) << "held up";

  for (auto& client : clients) {
    auto slow = client->Read();
    ASSERT_TRUE(slow.has_value()) << slow.error().message();
    EXPECT_EQ(slow->body(), "slow answer");
    EXPECT_TRUE(slow->keep_alive());
    auto dribbled = client->Read();
    ASSERT_TRUE(dribbled.has_value()) << dribbled.error().message();
    EXPECT_EQ(dribbled->body(), std::string(2000, 'd'));
    auto next = client->Read();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body(), "stop");
  }
  // At least 1000 ms of delay plus 300 ms of dribbling before the last pipelined answer.
  EXPECT_GE(std::chrono::steady_clock::now() - began, milliseconds(1300));

  RawClient truncated(server_.port());
  ASSERT_FALSE(truncated.Send(Get("/truncate")));
  const std::string cut = truncated.ReadToEnd();
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 200 OK\r\n")) << cut;
  EXPECT_NE(cut.find("Content-Length: 10\r\n"), std::string::npos) << cut;
  // Content-Length still says 10, but only "01234", the first 5 bytes, arrives before the close.
  EXPECT_TRUE(cut.ends_with("\r\n\r\n01234")) << cut;

  RawClient reset(server_.port());
  ASSERT_FALSE(reset.Send(Get("/reset")));
  EXPECT_EQ(reset.ReadToEnd(), "");
  // A reset, not an orderly close: the read ends with connection_reset and no bytes.
  EXPECT_EQ(reset.lastError(), asio::error::connection_reset);

  auto large = Exchange(Post("/large", std::string(100 * 1024, 'x')));
  ASSERT_TRUE(large.has_value()) << large.error().message();
  // 100 × 1024 = 102400, the body size the handler saw.
  EXPECT_EQ(large->body(), "102400");
}

}  // namespace
}  // namespace quorvel

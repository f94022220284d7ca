#include "server/core/http_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/percent_encoding.h"
#include "server/base/debug.h"
#include "server/base/sim_clock.h"
#include "server/core/answer_delivery.h"
#include "server/core/request_framing.h"
#include "server/core/tls_context.h"
#include "server/core/tls_stream.h"
#include "server/core/worker_pool.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A connection's stream: plain TCP, or TLS over TCP (tls_stream.h) when the
// server has a certificate.
using PlainStream = beast::tcp_stream;
template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// Request headers may take up to 1 MiB in all.
constexpr std::uint32_t kMaxHeaderBytes = 1u << 20;
// How long a closing connection keeps reading (and discarding) what the
// client still sends, so that the client gets to read our last answer instead
// of a connection reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// A request whose body is at least this large has its handler run on the
// worker pool: decoding it, and whatever its many devices ask of the store,
// takes long enough to hold up the small requests behind it.
constexpr std::size_t kLargeBodyBytes = 64 * 1024;
// Workers: one per processor, at least two; requests beyond kWorkerQueue
// waiting for one are handled on their I/O thread as before.
constexpr int kMinWorkers = 2;
constexpr std::size_t kWorkerQueue = 1024;
// Below this many open descriptors, start says how many connections fit.
constexpr rlim_t kWantedDescriptors = 16384;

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

// The Date header of answers sent within one second is the same text; each
// thread keeps the last one it made.
const std::string& currentHttpDate() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const TimePoint now = sim_clock::Now();
  const std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cached_second) {
    cached = httpDate(now);
    cached_second = second;
  }
  return cached;
}

// State shared by the server object and its connections. Members are
// destroyed in reverse order: the io_context goes before the connection
// registry it destroys connections into, and after the acceptor that uses it.
struct Shared {
  // Constant once serving starts: Route, SetCatchAll and SetLimits come
  // before Listen.
  std::map<std::string, RouteHandler, std::less<>> routes;
  RouteHandler catch_all;
  HttpLimits limits;
  // Set: every connection speaks TLS with this context.
  std::shared_ptr<TlsContext> tls;

  // mu guards `stopping` and `idle`. `idle[fd]` is true while the
  // connection on descriptor fd waits for its next request; a connection
  // takes its descriptor out before closing it, so Shutdown never touches a
  // descriptor that has been reused. Indexed by descriptor (they are small
  // numbers), so marking a connection costs no allocation per request.
  std::mutex mu;
  bool stopping = false;
  std::vector<bool> idle;

  // Runs the acceptor and every connection; its threads call the handlers.
  asio::io_context io;

  // Where the handlers of requests with large bodies run (HttpServer::Impl
  // owns it); set before the I/O threads start, null when not serving.
  WorkerPool* workers = nullptr;

  // Marks a connection as waiting for a request; false once Shutdown ran
  // (the connection must then close instead).
  bool markIdle(int fd) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    const auto index = static_cast<std::size_t>(fd);
    if (index >= idle.size()) idle.resize(std::max<std::size_t>(index + 1, 2 * idle.size()));
    idle[index] = true;
    return true;
  }
  void markBusy(int fd) {
    std::lock_guard lock(mu);
    const auto index = static_cast<std::size_t>(fd);
    if (index < idle.size()) idle[index] = false;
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
    for (std::size_t fd = 0; fd < idle.size(); ++fd)
      if (idle[fd]) ::shutdown(static_cast<int>(fd), SHUT_RD);
    idle.clear();
  }

  const RouteHandler* find(std::string_view path) const {
    auto it = routes.find(path);
    if (it != routes.end()) return &it->second;
    return catch_all ? &catch_all : nullptr;
  }
};

// One client connection. It holds no thread while it waits: reads and writes
// are asynchronous on the connection's strand, and the handler of a request
// runs on whichever I/O thread completed its last read. Deadlines: a request
// (headers and body) must arrive within limits.read_timeout of its first
// byte (of the connection's start, for the first request), an idle kept-alive
// connection is closed after limits.idle_timeout, and an answer must be taken
// by the client within limits.read_timeout.
class PendingAnswer;

// What a deferred answer needs of the connection it answers on, whatever the
// stream under it.
class ServedConnection {
 public:
  virtual ~ServedConnection() = default;
  // What DeferAnswer does for the handler running on this connection.
  virtual std::shared_ptr<DeferredAnswer> defer(
      std::chrono::milliseconds timeout, std::function<void(ResponseWriter&)> on_timeout) = 0;
  // Sends `response` as the deferred answer. Runs on the connection's strand.
  virtual void sendDeferred(ResponseWriter response) = 0;
  // The executor of the connection's strand.
  virtual asio::any_io_executor executor() = 0;

  // The connection whose handler runs on this thread, for DeferAnswer.
  static thread_local ServedConnection* t_serving;
};

thread_local ServedConnection* ServedConnection::t_serving = nullptr;

// Over TLS the connection first reads the client's first bytes: a TLS
// handshake goes on, anything else (a plain HTTP request sent to the TLS
// port) is answered with a plain-text 400 that says to use https, and the
// connection closes. The handshake must finish within limits.read_timeout of
// the connection's start; a client that stalls in it is closed then, and it
// holds no thread meanwhile.
template <class Stream>
class Connection : public ServedConnection,
                   public std::enable_shared_from_this<Connection<Stream>> {
 public:
  // `stream_arguments` construct the stream: the accepted socket, and for
  // TLS the context.
  template <class... StreamArguments>
  Connection(Shared& shared, int fd, StreamArguments&&... stream_arguments)
      : shared_(shared), fd_(fd), stream_(std::forward<StreamArguments>(stream_arguments)...) {}

  ~Connection() {
    // Out of the idle set before the descriptor closes with the stream.
    unlist();
  }

  void Start() {
    beast::error_code ignored;
    tcp().socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (kIsTls<Stream>) {
      detectTls();
    } else {
      waitForRequest(shared_.limits.read_timeout);
    }
  }

 private:
  // Bytes asked of the socket per read.
  static constexpr std::size_t kReadChunk = 4096;
  // A buffer grown past this by a large request is given back afterwards.
  static constexpr std::size_t kKeptBufferBytes = 64 * 1024;

  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }

  void detectTls() {
    tcp().expires_after(shared_.limits.read_timeout);
    beast::async_detect_ssl(tcp(), buffer_,
                            [self = this->shared_from_this()](beast::error_code ec, bool is_tls) {
                              if (ec) return self->close();
                              if (!is_tls) return self->refusePlainHttp();
                              self->handshake();
                            });
  }

  void handshake() {
    // The bytes read while detecting are the start of the handshake; the
    // stream takes a copy of them.
    stream_.async_accept(buffer_.cdata(), [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->close();
      self->handshake_done_ = true;
      self->waitForRequest(self->shared_.limits.read_timeout);
    });
    buffer_.clear();
  }

  // A plain HTTP request on the TLS port: a client pointed at "http://"
  // instead of "https://". It gets an answer it can show, not a hang or a
  // reset. Its headers are those of every other plain-text refusal.
  void refusePlainHttp() {
    static const std::string kRefusal = [] {
      const std::string body = std::string(kPlainHttpRefusal) + "\n";
      return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "X-Content-Type-Options: nosniff\r\n"
             "Connection: close\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    }();
    asio::async_write(tcp(), asio::buffer(kRefusal),
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->plainLingeringClose();
                      });
  }

  void waitForRequest(std::chrono::milliseconds wait) {
    if (!shared_.markIdle(fd_)) return lingeringClose();
    listed_ = true;
    idle_ = true;
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBodyBytes);
    parser_->eager(false);  // stop after the header: it is checked first
    header_checked_ = false;
    if (buffer_.size() > 0) {  // a pipelined request has begun already
      beginRequest();
      return parseBuffered();
    }
    tcp().expires_after(wait);
    readMore();
  }

  // The first byte of a request has arrived: its deadline starts.
  void beginRequest() {
    idle_ = false;
    unlist();
    tcp().expires_after(shared_.limits.read_timeout);
  }

  void readMore() {
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->onRead(ec, n);
                            });
  }

  void onRead(beast::error_code ec, std::size_t n) {
    buffer_.commit(n);
    if (idle_ && n > 0) beginRequest();
    if (ec) {
      // End of input, a broken connection or a missed deadline: a request
      // cut short has nobody left to answer.
      return close();
    }
    parseBuffered();
  }

  // Feeds what has arrived to the parser, then reads more, answers an error,
  // or serves the complete request.
  void parseBuffered() {
    for (;;) {
      beast::error_code ec;
      std::size_t used = 0;
      // Beast's field container cannot hold a field name or value longer
      // than 65533 bytes and throws std::length_error from inside the parser
      // instead of failing. Such a field fits the header limit, yet it is a
      // header too large all the same: it gets the header_limit answer.
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        ec = http::error::header_limit;
      }
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return failRead(ec);
      if (parser_->is_header_done() && !header_checked_) {
        header_checked_ = true;
        // Checked before the body is read: a refused request needs none.
        if (lacksHost(parser_->get())) return refuse(http::status::bad_request, "400 Bad Request");
        if (const auto fault = CheckRequestFraming(parser_->get(), parser_->chunked())) {
          return refuse(fault->status, fault->message);
        }
        parser_->eager(true);
        if (!parser_->is_done() && wantsContinue(parser_->get())) return sendContinue();
      }
      if (parser_->is_done()) return serve();
      if (parser_->is_header_done() && used > 0 && buffer_.size() > 0) continue;
      break;
    }
    readMore();
  }

  void sendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue),
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->parseBuffered();
                      });
  }

  static bool wantsContinue(const Request& request) {
    return request.version() >= 11 && beast::iequals(request[http::field::expect], "100-continue");
  }

  // HTTP/1.1 makes Host mandatory (empty is allowed); HTTP/1.0 does not.
  static bool lacksHost(const Request& request) {
    return request.version() >= 11 && request.find(http::field::host) == request.end();
  }

  // Answers a request that could not be read.
  void failRead(beast::error_code ec) {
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
    response_ = ResponseWriter{};
    WritePlainError(response_, status, message);
    response_.keep_alive(false);
    completeResponse(response_, false);
    write(false, false);
  }

  // How a handler's run ended.
  enum class Outcome {
    kAnswered,   // response_ holds the answer, or the handler deferred it
    kAbandoned,  // dpanic: no answer at all
    kFailed,     // an exception: a 500 goes out instead
  };

  // Runs the handler of a request whose body is large on the worker pool,
  // so that it holds no I/O thread; any other request, or one the full
  // queue does not take, is handled here. Then sends the answer, unless the
  // handler deferred it.
  void serve() {
    auto request = std::make_shared<Request>(parser_->release());
    parser_.reset();
    answering_ = {.version = std::min(request->version(), 11u),
                  .head = request->method() == http::verb::head,
                  .keep_alive = request->keep_alive()};
    deferred_.reset();
    delivery_ = {};

    response_ = ResponseWriter{};
    response_.version(answering_.version);
    response_.result(http::status::ok);
    response_.keep_alive(request->keep_alive());
    if (shared_.workers != nullptr && request->body().size() >= kLargeBodyBytes) {
      // The connection does nothing else meanwhile (no read is pending and
      // its timer is idle), so the worker may use response_; posting the
      // outcome to the strand hands it back. A worker sets no ServingScope:
      // a handler there cannot defer its answer.
      std::function<void()> job = [self = this->shared_from_this(), request] {
        const Outcome outcome = self->runHandler(*request, false);
        asio::post(self->stream_.get_executor(), [self, outcome] { self->finish(outcome); });
      };
      if (shared_.workers->TryPost(job)) return;
    }
    finish(runHandler(*request, true));
  }

  // Calls the route's handler for `request`, filling response_.
  Outcome runHandler(Request& request, bool may_defer) {
    try {
      RequestScope scope;
      std::optional<ServingScope> serving;
      if (may_defer) serving.emplace(this);
      AnswerShapingScope shaping;
      const std::string_view path = RequestPath(request);
      if (const RouteHandler* handler = shared_.find(path)) {
        (*handler)(request, response_);
      } else {
        WritePlainError(response_, http::status::not_found, "");
      }
      // Read back on the strand (finish), after a worker's run too.
      delivery_ = shaping.delivery();
      return Outcome::kAnswered;
    } catch (const RequestAbandoned& abandoned) {
      dlog("http: %s %s abandoned: %s", std::string(request.method_string()),
           std::string(RequestPath(request)), abandoned.error.message);
      return Outcome::kAbandoned;
    } catch (const std::exception& error) {
      dlog("http: %s %s failed: %s", std::string(request.method_string()),
           std::string(RequestPath(request)), error.what());
    } catch (...) {
      dlog("http: %s %s failed", std::string(request.method_string()),
           std::string(RequestPath(request)));
    }
    return Outcome::kFailed;
  }

  // Sends what the handler's run left. Runs on the connection's strand.
  void finish(Outcome outcome) {
    if (outcome == Outcome::kAbandoned) {
      cancelDeferred();
      return lingeringClose();  // no answer at all: the connection just closes
    }
    const bool failed = outcome == Outcome::kFailed;
    if (failed) {
      cancelDeferred();
      response_ = ResponseWriter{};
      WritePlainError(response_, http::status::internal_server_error, "internal error");
    } else if (!deferred_.expired()) {
      return;  // the handle sends the answer
    }
    sendAnswer(failed);
  }

 public:
  std::shared_ptr<DeferredAnswer> defer(std::chrono::milliseconds timeout,
                                        std::function<void(ResponseWriter&)> on_timeout) override;

  void sendDeferred(ResponseWriter response) override {
    response_ = std::move(response);
    sendAnswer(false);
  }

  asio::any_io_executor executor() override { return stream_.get_executor(); }

 private:
  struct ServingScope {
    explicit ServingScope(ServedConnection* connection) { t_serving = connection; }
    ~ServingScope() { t_serving = nullptr; }
  };

  // A handler deferred its answer, then failed: the handle must send nothing.
  void cancelDeferred();

  // Completes response_ and writes it as the answer to the request in
  // answering_, or hands it to deliverShaped when the handler asked for a
  // delay or a fault.
  void sendAnswer(bool failed) {
    if (!failed && !delivery_.plain()) return deliverShaped();
    const bool keep_alive =
        !failed && answering_.keep_alive && response_.keep_alive() && !shared_.isStopping();
    response_.version(answering_.version);
    response_.keep_alive(keep_alive);
    completeResponse(response_, answering_.head);
    write(answering_.head, keep_alive);
  }

  void write(bool head, bool keep_alive) {
    serializer_.emplace(response_);
    tcp().expires_after(shared_.limits.read_timeout);
    auto done = [self = this->shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
      self->onWritten(ec, keep_alive);
    };
    if (head) {
      http::async_write_header(stream_, *serializer_, std::move(done));
    } else {
      http::async_write(stream_, *serializer_, std::move(done));
    }
  }

  void onWritten(beast::error_code ec, bool keep_alive) {
    serializer_.reset();
    response_ = ResponseWriter{};
    if (ec) return close();
    if (!keep_alive) return lingeringClose();
    if (buffer_.capacity() > kKeptBufferBytes && buffer_.size() == 0) buffer_.shrink_to_fit();
    waitForRequest(shared_.limits.idle_timeout);
  }

  // ---- Delayed and faulty answers (answer_delivery.h) ------------------------
  // The connection reads nothing while it delivers: a delay or dribble waits
  // on delivery_timer_, on the strand, holding no thread.

  void deliverShaped() {
    if (delivery_.delay.count() > 0) {
      const auto delay = std::exchange(delivery_.delay, std::chrono::milliseconds(0));
      waitThen(delay, [](Connection& self) { self.deliverShaped(); });
      return;
    }
    switch (delivery_.fault) {
      case AnswerFault::kNone:
        return sendAnswer(false);  // delivery_ is plain now
      case AnswerFault::kReset:
        return resetConnection();
      case AnswerFault::kClose:
        return lingeringClose();
      case AnswerFault::kNoAnswer:
        return holdWithoutAnswer();
      case AnswerFault::kTruncate:
        return writeTruncated();
      case AnswerFault::kDribble:
        return startDribble();
    }
  }

  template <class Then>
  void waitThen(std::chrono::milliseconds wait, Then then) {
    if (!delivery_timer_) delivery_timer_.emplace(stream_.get_executor());
    delivery_timer_->expires_after(wait);
    delivery_timer_->async_wait([self = this->shared_from_this(), then](beast::error_code ec) {
      if (ec) return self->close();
      then(*self);
    });
  }

  // A TCP reset: with a zero linger time, closing the socket sends RST and
  // drops whatever was queued. Over TLS too: no closure alert goes first.
  void resetConnection() {
    unlist();
    beast::error_code ignored;
    tcp().socket().set_option(asio::socket_base::linger(true, 0), ignored);
    tcp().socket().close(ignored);
  }

  // Nothing is sent; the connection ends when the client closes it or stays
  // silent for the idle limit.
  void holdWithoutAnswer() {
    unlist();
    buffer_.clear();
    tcp().expires_after(shared_.limits.idle_timeout);
    discardInput();
  }

  // response_ completed and serialized: the status line, headers and body
  // as they would go out; `header_bytes` tells where the body starts.
  std::string serializedAnswer(bool keep_alive, std::size_t& header_bytes) {
    response_.version(answering_.version);
    response_.keep_alive(keep_alive);
    completeResponse(response_, answering_.head);
    http::response_serializer<http::string_body> serializer(response_);
    std::string bytes;
    beast::error_code ec;
    while (!ec && !serializer.is_done()) {
      serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
        for (const auto& buffer : beast::buffers_range_ref(buffers))
          bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
        serializer.consume(beast::buffer_bytes(buffers));
      });
    }
    const std::size_t body = answering_.head ? 0 : response_.body().size();
    header_bytes = bytes.size() - std::min(body, bytes.size());
    return bytes;
  }

  // The headers and half the body, then a close (over TLS with its closure
  // alert, so the client sees a clean end of a short body).
  void writeTruncated() {
    std::size_t header_bytes = 0;
    shaped_ = serializedAnswer(false, header_bytes);
    shaped_.resize(header_bytes + (shaped_.size() - header_bytes) / 2);
    tcp().expires_after(shared_.limits.read_timeout);
    asio::async_write(stream_, asio::buffer(shaped_),
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        self->shaped_.clear();
                        if (ec) return self->close();
                        self->lingeringClose();
                      });
  }

  // The whole answer in pieces with pauses between them; afterwards the
  // connection goes on as after any answer.
  void startDribble() {
    const bool keep_alive =
        answering_.keep_alive && response_.keep_alive() && !shared_.isStopping();
    std::size_t header_bytes = 0;
    shaped_ = serializedAnswer(keep_alive, header_bytes);
    dribble_ = PlanDribble(shaped_.size(), delivery_.dribble);
    dribble_next_ = 0;
    dribble_offset_ = 0;
    writePiece(keep_alive);
  }

  void writePiece(bool keep_alive) {
    const std::size_t size = dribble_.pieces[dribble_next_++];
    tcp().expires_after(shared_.limits.read_timeout);
    asio::async_write(
        stream_, asio::buffer(shaped_.data() + dribble_offset_, size),
        [self = this->shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
          if (ec) return self->close();
          if (self->dribble_next_ < self->dribble_.pieces.size()) {
            self->dribble_offset_ += self->dribble_.pieces[self->dribble_next_ - 1];
            self->waitThen(self->dribble_.pause, [keep_alive](Connection& connection) {
              connection.writePiece(keep_alive);
            });
            return;
          }
          self->shaped_.clear();
          self->dribble_ = {};
          self->onWritten(ec, keep_alive);
        });
  }

  // The headers every answer gets when its handler left them out.
  static void completeResponse(ResponseWriter& response, bool head) {
    if (response.find(http::field::date) == response.end()) {
      response.set(http::field::date, currentHttpDate());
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
  //
  // Over TLS the connection ends with the TLS closure alert instead, bounded
  // by the same time: the client reads our answer, then sees a clean end.
  void lingeringClose() {
    unlist();
    if constexpr (kIsTls<Stream>) {
      if (handshake_done_) {
        tcp().expires_after(kLingerTime);
        stream_.async_shutdown(
            [self = this->shared_from_this()](beast::error_code) { self->close(); });
        return;
      }
    }
    plainLingeringClose();
  }

  void plainLingeringClose() {
    beast::error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    tcp().expires_after(kLingerTime);
    discardInput();
  }

  // Reads below TLS: what is discarded needs no decrypting.
  void discardInput() {
    tcp().async_read_some(buffer_.prepare(kReadChunk),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->close();
                            self->discardInput();
                          });
  }

  // Takes the descriptor out of the idle set, before it can close.
  void unlist() {
    if (listed_) shared_.markBusy(fd_);
    listed_ = false;
  }

  void close() {
    unlist();
    beast::error_code ignored;
    tcp().socket().close(ignored);
  }

  Shared& shared_;
  const int fd_;
  Stream stream_;
  bool handshake_done_ = false;  // TLS only: application data may flow
  // Persists across requests: it may hold the start of the next one.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool header_checked_ = false;
  bool idle_ = false;    // waiting for the first byte of a request
  bool listed_ = false;  // the descriptor is in the idle set
  ResponseWriter response_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  // What the answer to the request being served must follow.
  struct Answering {
    unsigned version = 11;
    bool head = false;
    bool keep_alive = false;  // the client asked for keep-alive
  } answering_;
  // The handle of a deferred answer while it is pending; it keeps the
  // connection alive, not the other way round.
  std::weak_ptr<PendingAnswer> deferred_;
  // How the answer being served travels (plain unless a handler shaped it),
  // and the state of a shaped delivery: the timer of its delay and pauses,
  // the bytes it sends and, for a dribble, the pieces already sent.
  AnswerDelivery delivery_;
  std::optional<asio::steady_timer> delivery_timer_;
  std::string shaped_;
  DribblePlan dribble_;
  std::size_t dribble_next_ = 0;
  std::size_t dribble_offset_ = 0;
};

// A deferred answer: `done` decides between Complete and the timeout, which
// both send on the connection's strand (the timer lives there too).
class PendingAnswer : public DeferredAnswer, public std::enable_shared_from_this<PendingAnswer> {
 public:
  PendingAnswer(std::shared_ptr<ServedConnection> connection, asio::any_io_executor executor)
      : connection_(std::move(connection)), executor_(executor), timer_(executor) {}

  void Arm(std::chrono::milliseconds timeout, std::function<void(ResponseWriter&)> on_timeout) {
    timer_.expires_after(timeout);
    timer_.async_wait(
        [self = shared_from_this(), on_timeout = std::move(on_timeout)](beast::error_code ec) {
          if (ec || self->done_.exchange(true)) return;
          ResponseWriter response;
          response.result(http::status::ok);
          on_timeout(response);
          self->connection_->sendDeferred(std::move(response));
        });
  }

  bool Complete(ResponseWriter response) override {
    if (done_.exchange(true)) return false;
    asio::post(executor_, [self = shared_from_this(), response = std::move(response)]() mutable {
      self->timer_.cancel();
      self->connection_->sendDeferred(std::move(response));
    });
    return true;
  }

  // Nothing is sent any more (the handler failed after deferring).
  void Cancel() {
    if (done_.exchange(true)) return;
    asio::post(executor_, [self = this->shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  std::shared_ptr<ServedConnection> connection_;
  asio::any_io_executor executor_;
  asio::steady_timer timer_;  // used on the connection's strand only
  std::atomic<bool> done_{false};
};

template <class Stream>
std::shared_ptr<DeferredAnswer> Connection<Stream>::defer(
    std::chrono::milliseconds timeout, std::function<void(ResponseWriter&)> on_timeout) {
  auto pending = std::make_shared<PendingAnswer>(this->shared_from_this(), executor());
  pending->Arm(timeout, std::move(on_timeout));
  deferred_ = pending;
  return pending;
}

template <class Stream>
void Connection<Stream>::cancelDeferred() {
  if (auto pending = deferred_.lock()) pending->Cancel();
  deferred_.reset();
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

// Raises the limit on open descriptors to the hard limit, so that many
// connections can be open at once; says so when the hard limit is low.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kWantedDescriptors) {
    dlog(
        "http: at most %d descriptors may be open (hard limit %d): connections beyond that are "
        "refused",
        static_cast<int64_t>(limit.rlim_cur), static_cast<int64_t>(limit.rlim_max));
  }
}

}  // namespace

struct HttpServer::Impl {
  // Owned here; the I/O threads use it until they are joined.
  Shared shared;
  // The acceptor and its retry timer run their handlers on one strand, and
  // Shutdown closes them there: an acceptor must never be used from two
  // threads at once.
  asio::strand<asio::io_context::executor_type> accept_strand = asio::make_strand(shared.io);
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer retry_timer{accept_strand};
  uint16_t port = 0;
  // A descriptor held in reserve: when the process runs out, it is closed
  // for a moment to accept a waiting connection and close it at once, so
  // that the client is refused instead of left hanging in the backlog.
  int spare_fd = -1;

  // control_mu serialises Listen, ServeInBackground, Shutdown and the
  // destructor, and guards threads and shut_down.
  std::mutex control_mu;
  std::vector<std::thread> threads;
  bool shut_down = false;
  // Started with the I/O threads, stopped after they are joined.
  std::unique_ptr<WorkerPool> workers;

  ~Impl() {
    if (spare_fd >= 0) ::close(spare_fd);
  }

  // Runs on the I/O threads, one accept at a time.
  void acceptNext() {
    acceptor.async_accept(asio::make_strand(shared.io),
                          [this](beast::error_code ec, tcp::socket socket) {
                            if (!acceptor.is_open()) return;
                            if (ec) return acceptFailed(ec);
                            startConnection(std::move(socket));
                            acceptNext();
                          });
  }

  void startConnection(tcp::socket socket) {
    const int fd = socket.native_handle();
#ifndef QUORVEL_WITHOUT_TLS_CONNECTIONS
    if (shared.tls) {
      std::make_shared<Connection<TlsStream>>(shared, fd, std::move(socket), *shared.tls)->Start();
      return;
    }
#endif
    std::make_shared<Connection<PlainStream>>(shared, fd, std::move(socket))->Start();
  }

  void acceptFailed(beast::error_code ec) {
    if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && spare_fd >= 0) {
      ::close(spare_fd);
      const int refused = ::accept(acceptor.native_handle(), nullptr, nullptr);
      if (refused >= 0) ::close(refused);
      spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    // Out of descriptors or a connection aborted before we took it: try
    // again shortly instead of spinning.
    retry_timer.expires_after(std::chrono::milliseconds(10));
    retry_timer.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec && acceptor.is_open()) acceptNext();
    });
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() {
  Shutdown();
  std::lock_guard lock(impl_->control_mu);
  // Connections still open are dropped with the io_context.
  impl_->shared.io.stop();
  for (std::thread& thread : impl_->threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
  // A worker's job posts to the io_context: the workers go before it does.
  // Their waiting jobs are dropped, closing their connections unanswered.
  if (impl_->workers) impl_->workers->Stop();
  impl_->shared.workers = nullptr;
}

void HttpServer::Route(std::string path, RouteHandler handler) {
  impl_->shared.routes.insert_or_assign(std::move(path), std::move(handler));
}

void HttpServer::SetCatchAll(RouteHandler handler) {
  impl_->shared.catch_all = std::move(handler);
}

void HttpServer::SetLimits(HttpLimits limits) {
  impl_->shared.limits = limits;
}

void HttpServer::UseTls(std::shared_ptr<TlsContext> context) {
  impl_->shared.tls = std::move(context);
}

bool HttpServer::serves_tls() const {
  return impl_->shared.tls != nullptr;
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
  if (impl_->shut_down || !impl_->threads.empty()) return;
  raiseDescriptorLimit();
  if (impl_->spare_fd < 0) impl_->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  impl_->workers = std::make_unique<WorkerPool>(
      std::max(kMinWorkers, static_cast<int>(std::thread::hardware_concurrency())), kWorkerQueue);
  impl_->shared.workers = impl_->workers.get();
  impl_->acceptNext();
  int count = impl_->shared.limits.threads;
  if (count <= 0) count = static_cast<int>(std::max(8u, 4 * std::thread::hardware_concurrency()));
  for (int i = 0; i < count; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] {
      // A handler's exception never gets here (serve catches them all); this
      // keeps an unexpected one from ending the process.
      for (;;) {
        try {
          impl->shared.io.run();
          return;
        } catch (...) {
        }
      }
    });
  }
}

void HttpServer::Shutdown() {
  std::lock_guard lock(impl_->control_mu);
  if (impl_->shut_down) return;
  impl_->shut_down = true;
  auto closeAcceptor = [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->retry_timer.cancel();
  };
  if (impl_->threads.empty()) {
    closeAcceptor();  // nothing runs its handlers yet
  } else {
    // The acceptor and its timer belong to their strand once the I/O
    // threads run: close them there. From outside the I/O threads, wait, so
    // that nobody is accepted once Shutdown returns; the wait is bounded in
    // case every I/O thread is held up by a long handler (the close still
    // happens when one comes free). A handler calling Shutdown cannot wait
    // for its own threads.
    auto closed = std::make_shared<std::promise<void>>();
    asio::post(impl_->accept_strand, [closeAcceptor, closed] {
      closeAcceptor();
      closed->set_value();
    });
    if (!impl_->shared.io.get_executor().running_in_this_thread())
      closed->get_future().wait_for(std::chrono::seconds(5));
  }
  impl_->shared.stopConnections();
}

std::shared_ptr<DeferredAnswer> DeferAnswer(std::chrono::milliseconds timeout,
                                            std::function<void(ResponseWriter&)> on_timeout) {
  ServedConnection* connection = ServedConnection::t_serving;
  if (connection == nullptr) return nullptr;
  return connection->defer(timeout, std::move(on_timeout));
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

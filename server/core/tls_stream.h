// TlsStream: the server side of a TLS connection over a beast::tcp_stream,
// for the HTTP server's connections. While idle it holds only 2 KiB of its
// own beside OpenSSL's connection state.
//
// Boost's ssl::stream keeps two 17 KiB buffers and a BIO pair of two more
// for each connection's whole life: about 66 KiB for a connection that only
// waits. Here OpenSSL reads and writes through a BIO of our own: ciphertext
// read from the socket (into 2 KiB inside the stream, or a full record's
// room while a large body arrives) is kept only until OpenSSL has taken it,
// and what OpenSSL writes only until it is sent; with SSL_MODE_RELEASE_BUFFERS
// (set on the server's context) OpenSSL frees its own record buffers between
// records. Every byte goes through the tcp_stream, so its deadline
// (expires_after) bounds the handshake, each read and write and the closure
// alike.
//
// The operations follow Asio's stream concepts (async_read_some,
// async_write_some), so Beast's HTTP reads and writes run on it unchanged.
//
// Thread safety: one operation at a time (the HTTP connection reads or
// writes, never both at once), on the connection's executor.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorvel {

class TlsStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  // A connection accepted on `socket` that will speak TLS as the server
  // with `context`'s certificate and settings.
  TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ~TlsStream();

  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }

  // The TLS handshake, beginning with `received`: the client's first bytes,
  // already read from the socket (to tell TLS from plain HTTP). They are
  // copied; handler(error_code).
  template <class Handler>
  auto async_accept(boost::asio::const_buffer received, Handler&& handler);

  // Reads decrypted bytes into the first non-empty buffer of `buffers`;
  // handler(error_code, bytes). A clean TLS closure by the client is
  // boost::asio::error::eof; the socket ending without one is
  // boost::asio::ssl::error::stream_truncated.
  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler);

  // Encrypts and sends up to kMaxWriteBytes of `buffers`; handler(error_code,
  // bytes).
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler);

  // Sends the TLS closure alert and waits for the client's (or the end of
  // the socket, or its deadline); handler(error_code).
  template <class Handler>
  auto async_shutdown(Handler&& handler);

 private:
  // The most one write takes: four full TLS records.
  static constexpr std::size_t kMaxWriteBytes = 64 * 1024;
  // The most plaintext one TLS record carries.
  static constexpr std::size_t kOneRecord = 16 * 1024;
  // Bytes asked of the socket per read: small, or one full TLS record and
  // its overhead.
  static constexpr std::size_t kSmallInputRoom = 2048;
  static constexpr std::size_t kLargeInputRoom = 17 * 1024;

  // What one call into OpenSSL came to: done (with `bytes`, or an error), or
  // waiting for more bytes from the client.
  struct Step {
    bool done = false;
    std::size_t bytes = 0;
    boost::beast::error_code error{};
  };
  enum class Call { kAccept, kRead, kWrite, kShutdown };
  friend struct BioAccess;

  Step acceptStep();
  Step readStep(boost::asio::mutable_buffer into);
  Step shutdownStep();
  // Encrypts [data, data + size) into the pending output.
  Step writeStep(const void* data, std::size_t size);
  template <class ConstBuffers>
  Step writeBuffers(const ConstBuffers& buffers);
  // The outcome of an OpenSSL call that answered `result`.
  Step failedStep(int result);

  // Copies bytes read before the handshake into the input.
  void takeReceived(boost::asio::const_buffer received);
  // Room for the next read from the socket, made when needed.
  boost::asio::mutable_buffer inputRoom();
  void receivedInput(std::size_t bytes);
  void dropInput();
  bool hasOutput() const { return !output_.empty(); }
  boost::asio::const_buffer pendingOutput() const {
    return boost::asio::buffer(output_.data(), output_.size());
  }
  void sentOutput();

  next_layer_type next_;
  SSL* ssl_ = nullptr;
  // Ciphertext read from the socket: input_[input_taken_, input_size_) is
  // not yet taken by OpenSSL. A read goes into small_input_, inside the
  // stream (a small request fits, and an idle connection waits with it);
  // after a read that filled its room, into large_input_, a full record's
  // room made then and given back after the next read that does not fill it.
  std::array<std::uint8_t, kSmallInputRoom> small_input_;
  std::unique_ptr<std::uint8_t[]> large_input_;
  std::uint8_t* input_ = nullptr;
  std::size_t input_room_ = 0;
  std::size_t input_size_ = 0;
  std::size_t input_taken_ = 0;
  // Ciphertext OpenSSL wrote, sent before the operation goes on. Freed once
  // sent.
  std::vector<std::uint8_t> output_;

  // One operation: calls OpenSSL, sends what it wrote, reads from the socket
  // while it waits for the client, until it is done.
  template <Call kCall, class Buffers>
  struct Operation {
    enum class Next { kStart, kAfterRead, kAfterSend, kPostedCompletion };

    TlsStream& stream;
    Buffers buffers;
    Next next = Next::kStart;
    Step step{};

    template <class Self>
    void operator()(Self& self, boost::beast::error_code error = {}, std::size_t bytes = 0) {
      switch (next) {
        case Next::kStart:
          break;
        case Next::kPostedCompletion:
          return complete(self);
        case Next::kAfterRead:
          if (error) {
            stream.dropInput();
            // The socket ended inside the TLS stream (no closure alert).
            if (error == boost::asio::error::eof) error = boost::asio::ssl::error::stream_truncated;
            return complete(self, error);
          }
          stream.receivedInput(bytes);
          break;
        case Next::kAfterSend:
          stream.sentOutput();
          if (error) return complete(self, error);
          if (step.done) return complete(self);
          break;
      }
      step = call();
      if (stream.hasOutput()) {
        next = Next::kAfterSend;
        return boost::asio::async_write(stream.next_, stream.pendingOutput(), std::move(self));
      }
      if (step.done) {
        // Done without waiting: the handler must not run inside the call that
        // started the operation.
        if (next == Next::kStart) {
          next = Next::kPostedCompletion;
          return boost::asio::post(stream.get_executor(), std::move(self));
        }
        return complete(self);
      }
      next = Next::kAfterRead;
      stream.next_.async_read_some(stream.inputRoom(), std::move(self));
    }

    Step call() {
      if constexpr (kCall == Call::kAccept) return stream.acceptStep();
      if constexpr (kCall == Call::kRead) return stream.readStep(buffers);
      if constexpr (kCall == Call::kWrite) return stream.writeBuffers(buffers);
      if constexpr (kCall == Call::kShutdown) return stream.shutdownStep();
    }

    template <class Self>
    void complete(Self& self, boost::beast::error_code error) {
      if constexpr (kCall == Call::kAccept || kCall == Call::kShutdown) {
        self.complete(error);
      } else {
        self.complete(error, 0);
      }
    }
    template <class Self>
    void complete(Self& self) {
      if constexpr (kCall == Call::kAccept || kCall == Call::kShutdown) {
        self.complete(step.error);
      } else {
        self.complete(step.error, step.bytes);
      }
    }
  };
};

template <class Handler>
auto TlsStream::async_accept(boost::asio::const_buffer received, Handler&& handler) {
  takeReceived(received);
  return boost::asio::async_compose<Handler, void(boost::beast::error_code)>(
      Operation<Call::kAccept, int>{*this, 0}, handler, next_);
}

template <class MutableBuffers, class Handler>
auto TlsStream::async_read_some(const MutableBuffers& buffers, Handler&& handler) {
  boost::asio::mutable_buffer first;
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers); ++it) {
    if (boost::asio::mutable_buffer buffer(*it); buffer.size() > 0) {
      first = buffer;
      break;
    }
  }
  return boost::asio::async_compose<Handler, void(boost::beast::error_code, std::size_t)>(
      Operation<Call::kRead, boost::asio::mutable_buffer>{*this, first}, handler, next_);
}

template <class ConstBuffers, class Handler>
auto TlsStream::async_write_some(const ConstBuffers& buffers, Handler&& handler) {
  return boost::asio::async_compose<Handler, void(boost::beast::error_code, std::size_t)>(
      Operation<Call::kWrite, ConstBuffers>{*this, buffers}, handler, next_);
}

template <class Handler>
auto TlsStream::async_shutdown(Handler&& handler) {
  return boost::asio::async_compose<Handler, void(boost::beast::error_code)>(
      Operation<Call::kShutdown, int>{*this, 0}, handler, next_);
}

template <class ConstBuffers>
TlsStream::Step TlsStream::writeBuffers(const ConstBuffers& buffers) {
  std::size_t total = 0;
  std::size_t pieces = 0;
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers); ++it) {
    const std::size_t size = boost::asio::const_buffer(*it).size();
    total += size;
    pieces += size > 0 ? 1 : 0;
  }
  // Pieces that fit one record (an answer's header and a small body) go
  // out as one record, as a client reads them most cheaply.
  if (pieces > 1 && total <= kOneRecord) {
    thread_local std::array<std::uint8_t, kOneRecord> joined;
    boost::asio::buffer_copy(boost::asio::buffer(joined), buffers);
    return writeStep(joined.data(), total);
  }
  // Larger pieces each become their own records, all sent in one write.
  Step written{.done = true};
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers) && written.bytes < kMaxWriteBytes; ++it) {
    const boost::asio::const_buffer buffer(*it);
    const std::size_t size = std::min(buffer.size(), kMaxWriteBytes - written.bytes);
    if (size == 0) continue;
    const Step step = writeStep(buffer.data(), size);
    if (!step.done || step.error) {
      // What was encrypted before is sent and counted; the failure comes
      // with the next write.
      if (written.bytes > 0) return written;
      return step;
    }
    written.bytes += step.bytes;
  }
  return written;
}

}  // namespace quorvel

#include "server/core/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstring>
#include <stdexcept>

namespace quorvel {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The BIO between OpenSSL and the stream: reads take the ciphertext the
// stream has read from the socket (and ask to be retried when there is none),
// writes append to the stream's pending output.
struct BioAccess {
  static TlsStream& streamOf(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

  static int read(BIO* bio, char* into, std::size_t size, std::size_t* read_bytes) {
    TlsStream& stream = streamOf(bio);
    BIO_clear_retry_flags(bio);
    const std::size_t available = stream.input_size_ - stream.input_taken_;
    if (available == 0) {
      BIO_set_retry_read(bio);
      *read_bytes = 0;
      return 0;
    }
    const std::size_t taken = std::min(size, available);
    std::memcpy(into, stream.input_ + stream.input_taken_, taken);
    stream.input_taken_ += taken;
    *read_bytes = taken;
    return 1;
  }

  static int write(BIO* bio, const char* from, std::size_t size, std::size_t* written) {
    auto& output = streamOf(bio).output_;
    // Most answers are one small write: room for it at once.
    if (output.empty()) output.reserve(std::max<std::size_t>(size, 4096));
    output.insert(output.end(), from, from + size);
    *written = size;
    return 1;
  }

  static long control(BIO* bio, int command, long, void*) {
    switch (command) {
      case BIO_CTRL_FLUSH:
        return 1;  // output is sent by the stream after each call
      case BIO_CTRL_PENDING: {
        const TlsStream& stream = streamOf(bio);
        return static_cast<long>(stream.input_size_ - stream.input_taken_);
      }
      case BIO_CTRL_WPENDING:
        return static_cast<long>(streamOf(bio).output_.size());
      default:
        return 0;
    }
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  // Made once, shared by every stream, never freed.
  static BIO_METHOD* method() {
    static BIO_METHOD* const kMethod = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvel tls");
      if (made == nullptr || BIO_meth_set_read_ex(made, read) != 1 ||
          BIO_meth_set_write_ex(made, write) != 1 || BIO_meth_set_ctrl(made, control) != 1 ||
          BIO_meth_set_create(made, create) != 1) {
        throw std::runtime_error("tls: cannot make the connection BIO");
      }
      return made;
    }();
    return kMethod;
  }
};

TlsStream::TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : next_(std::move(socket)) {
  ssl_ = SSL_new(context.native_handle());
  BIO* bio = BIO_new(BioAccess::method());
  if (ssl_ == nullptr || bio == nullptr) {
    BIO_free(bio);
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  // One BIO both ways: SSL_set_bio takes its one reference.
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
}

TlsStream::Step TlsStream::failedStep(int result) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return Step{};
    case SSL_ERROR_ZERO_RETURN:
      return Step{.done = true, .error = asio::error::eof};
    case SSL_ERROR_SSL:
      if (const unsigned long reason = ERR_get_error(); reason != 0) {
        return Step{
            .done = true,
            .error = beast::error_code(static_cast<int>(reason), asio::error::get_ssl_category())};
      }
      return Step{.done = true, .error = asio::ssl::error::unspecified_system_error};
    default:
      // Our BIO never fails and never asks to retry a write.
      return Step{.done = true, .error = asio::ssl::error::unspecified_system_error};
  }
}

TlsStream::Step TlsStream::acceptStep() {
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) return Step{.done = true};
  return failedStep(result);
}

TlsStream::Step TlsStream::readStep(asio::mutable_buffer into) {
  if (into.size() == 0) return Step{.done = true};
  ERR_clear_error();
  std::size_t read = 0;
  if (SSL_read_ex(ssl_, into.data(), into.size(), &read) == 1) {
    return Step{.done = true, .bytes = read};
  }
  return failedStep(0);
}

TlsStream::Step TlsStream::writeStep(const void* data, std::size_t size) {
  ERR_clear_error();
  std::size_t written = 0;
  if (SSL_write_ex(ssl_, data, size, &written) == 1) {
    return Step{.done = true, .bytes = written};
  }
  return failedStep(0);
}

TlsStream::Step TlsStream::shutdownStep() {
  ERR_clear_error();
  // 0: our alert is sent (once the output goes out), the client's has not
  // come yet; asking again reads for it.
  int result = SSL_shutdown(ssl_);
  if (result == 0) result = SSL_shutdown(ssl_);
  if (result == 1) return Step{.done = true};
  return failedStep(result);
}

void TlsStream::takeReceived(asio::const_buffer received) {
  const auto* bytes = static_cast<const std::uint8_t*>(received.data());
  const std::size_t size = received.size();
  if (size <= kSmallInputRoom) {
    input_ = small_input_.data();
  } else {
    large_input_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    input_ = large_input_.get();
  }
  std::copy(bytes, bytes + size, input_);
  input_room_ = 0;  // the next read is a small one
  input_size_ = size;
  input_taken_ = 0;
}

asio::mutable_buffer TlsStream::inputRoom() {
  // Only called once all input is taken: OpenSSL asks for more.
  const bool filled = input_room_ > 0 && input_size_ == input_room_;
  if (filled) {
    if (input_room_ != kLargeInputRoom) {
      large_input_ = std::make_unique_for_overwrite<std::uint8_t[]>(kLargeInputRoom);
    }
    input_ = large_input_.get();
    input_room_ = kLargeInputRoom;
  } else {
    large_input_.reset();
    input_ = small_input_.data();
    input_room_ = kSmallInputRoom;
  }
  input_size_ = 0;
  input_taken_ = 0;
  return asio::buffer(input_, input_room_);
}

void TlsStream::receivedInput(std::size_t bytes) {
  input_size_ = bytes;
  input_taken_ = 0;
}

void TlsStream::dropInput() {
  large_input_.reset();
  input_ = small_input_.data();
  input_room_ = 0;
  input_size_ = 0;
  input_taken_ = 0;
}

void TlsStream::sentOutput() {
  std::vector<std::uint8_t>().swap(output_);
}

}  // namespace quorvel

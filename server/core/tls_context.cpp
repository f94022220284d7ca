#include "server/core/tls_context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <vector>

#include "common/file_io.h"
#include "common/openssl_handles.h"

namespace quorvel {
namespace {

// TLS 1.2 suites with forward secrecy and authenticated encryption, the
// strongest first; TLS 1.3 keeps OpenSSL's own list, which has only such
// suites.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The ALPN protocol list the server offers, in wire format: HTTP/1.1 only.
constexpr unsigned char kAlpnProtocols[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

using common::openssl::BioPtr;
using common::openssl::KeyPtr;
using common::openssl::X509Ptr;

// The reason OpenSSL gave for its last failure, and the queue emptied.
std::string openSslReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "error " + std::to_string(code);
}

// A password callback that refuses: an encrypted key cannot be used by a
// server that starts unattended, so it fails instead of prompting.
int refusePassword(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

common::Result<std::vector<X509Ptr>> readCertificates(const std::string& path) {
  auto text = common::ReadWholeFile(path);
  if (!text) return common::Fail("-tls_cert: " + text.error().message);
  BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  std::vector<X509Ptr> chain;
  for (;;) {
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    chain.push_back(std::move(certificate));
  }
  ERR_clear_error();  // the loop ends on "no start line"
  if (chain.empty()) {
    return common::Fail(
        "-tls_cert " + path +
        ": no PEM certificate in the file (expected \"-----BEGIN CERTIFICATE-----\")");
  }
  return chain;
}

common::Result<KeyPtr> readKey(const std::string& path) {
  auto text = common::ReadWholeFile(path);
  if (!text) return common::Fail("-tls_key: " + text.error().message);
  BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  bool password_asked = false;
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassword, &password_asked));
  if (!key) {
    ERR_clear_error();
    if (password_asked) {
      return common::Fail("-tls_key " + path +
                          ": the private key is encrypted; give it without a passphrase");
    }
    return common::Fail(
        "-tls_key " + path +
        ": no PEM private key in the file (expected \"-----BEGIN PRIVATE KEY-----\")");
  }
  return key;
}

// Picks "http/1.1" when the client offers it; a client that offers other
// protocols only goes on without ALPN, and is then answered in HTTP/1.1.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
               unsigned int in_length, void*) {
  unsigned char* selected = nullptr;
  const int found = SSL_select_next_proto(&selected, out_length, kAlpnProtocols,
                                          sizeof kAlpnProtocols, in, in_length);
  if (found != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

common::Result<std::shared_ptr<TlsContext>> MakeServerTlsContext(
    const std::string& certificate_path, const std::string& key_path) {
  auto chain = readCertificates(certificate_path);
  if (!chain) return common::Fail(chain.error());
  auto key = readKey(key_path);
  if (!key) return common::Fail(key.error());
  X509* leaf = chain->front().get();
  if (X509_check_private_key(leaf, key->get()) != 1) {
    ERR_clear_error();
    return common::Fail("-tls_key " + key_path + ": the private key does not belong to the " +
                        "certificate in -tls_cert " + certificate_path);
  }

  auto context = std::make_shared<TlsContext>(TlsContext::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Idle connections give their read and write buffers back: thousands of
  // kept-alive connections then cost little more than their TLS state.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  // No session resumption: every connection makes a full handshake, so the
  // server keeps no session cache and no ticket keys. MDM servers keep their
  // connections alive, so resumption would save them little.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(native, 0);
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    return common::Fail("tls: cipher list refused: " + openSslReason());
  }
  SSL_CTX_set_alpn_select_cb(native, selectAlpn, nullptr);
  if (SSL_CTX_use_certificate(native, leaf) != 1) {
    return common::Fail("-tls_cert " + certificate_path + ": " + openSslReason());
  }
  for (std::size_t i = 1; i < chain->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(native, (*chain)[i].get()) != 1) {
      return common::Fail("-tls_cert " + certificate_path + ": chain certificate " +
                          std::to_string(i + 1) + ": " + openSslReason());
    }
  }
  if (SSL_CTX_use_PrivateKey(native, key->get()) != 1) {
    return common::Fail("-tls_key " + key_path + ": " + openSslReason());
  }
  return context;
}

std::string CertificateValidityProblem(const std::string& certificate_path, int64_t now) {
  auto chain = readCertificates(certificate_path);
  if (!chain) return chain.error().message;
  X509* leaf = chain->front().get();
  std::time_t at = static_cast<std::time_t>(now);
  auto describe = [](const ASN1_TIME* time) {
    BioPtr out(BIO_new(BIO_s_mem()));
    ASN1_TIME_print(out.get(), time);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  };
  if (X509_cmp_time(X509_get0_notAfter(leaf), &at) < 0) {
    return "the certificate expired on " + describe(X509_get0_notAfter(leaf));
  }
  if (X509_cmp_time(X509_get0_notBefore(leaf), &at) > 0) {
    return "the certificate is not valid before " + describe(X509_get0_notBefore(leaf));
  }
  return "";
}

}  // namespace quorvel

// The TLS settings of the server: the certificate chain and private key read
// from PEM files and checked before anything is served, TLS 1.2 and 1.3
// only, forward-secret AEAD cipher suites for TLS 1.2 (TLS 1.3 has only
// such suites), ALPN that picks "http/1.1", the one protocol served, and no
// session resumption (every connection makes a full handshake).
//
// Thread safety: the context is built once at start; afterwards the server
// only reads it, from every I/O thread.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/core/http_server.h"

namespace quorvel {

// The body of the 400 that a plain HTTP request on a TLS port gets (with a
// newline after it); the client recognises it to say what to do.
inline constexpr std::string_view kPlainHttpRefusal =
    "This port serves HTTPS only: send the request to an https:// URL.";

// The server's TLS context for the certificate file `certificate_path`
// (PEM: the server's certificate first, then any intermediate certificates
// of its chain) and the key file `key_path` (a PEM private key, not
// encrypted). Errors name the file and the reason: it cannot be read, holds
// no PEM certificate or key, holds an encrypted key, or the key does not
// belong to the certificate.
common::Result<std::shared_ptr<TlsContext>> MakeServerTlsContext(
    const std::string& certificate_path, const std::string& key_path);

// When the certificate in `certificate_path` (already accepted by
// MakeServerTlsContext) is not valid at Unix time `now`: why, e.g. "the
// certificate expired on Jan  1 00:00:00 2020 GMT"; otherwise "".
std::string CertificateValidityProblem(const std::string& certificate_path, int64_t now);

}  // namespace quorvel

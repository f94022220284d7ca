// The command "cert": a certificate authority of one's own and a server
// certificate it signs, for serving HTTPS (start -tls_cert -tls_key) to
// clients that trust that authority.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace quorvel {

// The files the command writes into its directory.
inline constexpr const char* kCaCertificateFile = "ca.pem";
inline constexpr const char* kCaKeyFile = "ca-key.pem";
inline constexpr const char* kServerCertificateFile = "server.pem";
inline constexpr const char* kServerKeyFile = "server-key.pem";

// Writes the four files into `directory` (created with mode 0700 when
// missing; the keys get mode 0600, the certificates 0644): a new CA and a
// server certificate it signs for localhost, 127.0.0.1, ::1 and each of
// `names` (a DNS name, "*.name" included, or an IP address). Refused: a
// directory that holds any of the files already, unless `force`; a name that
// is neither a DNS name nor an IP address. Keys are ECDSA P-256, signatures
// SHA-256; the CA is valid for ten years, the server certificate for 825
// days (the longest that every common TLS client accepts), both from an hour
// ago, so that a client whose clock is a little behind accepts them.
common::Status CreateCertificates(const std::string& directory,
                                  const std::vector<std::string>& names, bool force);

// The command: -dir, -name (repeatable) and -force from the options; prints
// the two lines that say what to do next.
void RunCertCommand(const std::vector<std::string>& args);

}  // namespace quorvel

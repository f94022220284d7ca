// The records of OAuth sessions as the store keeps them: issued sessions in
// "auth" and used nonces in "nonces".
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>

#include "common/json/record.h"

namespace quorvel {

// A used OAuth nonce is forgotten this long after its timestamp; an issued
// session lives this long.
inline constexpr int64_t NonceMaxAge = 24 * 60 * 60;

// An issued session.
struct AuthConsumer {
  std::string Auth_session_token;  // 128 upper-case hexadecimal digits
  std::string Consumer_key;        // the consumer key of the request that opened it
  std::string Auth_token_expiry;   // time string, 24 hours after issue

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("auth_session_token", &AuthConsumer::Auth_session_token),
                      common::json::Field("consumer_key", &AuthConsumer::Consumer_key),
                      common::json::Field("auth_token_expiry", &AuthConsumer::Auth_token_expiry));

  // True when the expiry lies before now, or cannot be read as a time
  // string (that read error goes to dpanic).
  bool isExpired() const;
};

// A used OAuth nonce with the timestamp of the request that used it.
struct Nonce {
  std::string Nonce_value;
  int64_t Timestamp = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("nonce", &Nonce::Nonce_value),
      common::json::Field("timestamp", &quorvel::Nonce::Timestamp, common::json::kAsString));
};

}  // namespace quorvel

// The OAuth credentials that MDM servers must present to open a session.
//
// Thread safety: plain values; NewServerToken may be called from any thread.
#pragma once

#include <string>

#include "common/error.h"
#include "common/json/record.h"

namespace quorvel {

// Every field is always written, empty or not.
struct ServerToken {
  std::string Consumer_key;
  std::string Consumer_secret;
  std::string Access_token;
  std::string Access_secret;
  std::string Access_token_expiry;  // time string; the credentials are refused after it

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("consumer_key", &ServerToken::Consumer_key),
      common::json::Field("consumer_secret", &ServerToken::Consumer_secret),
      common::json::Field("access_token", &ServerToken::Access_token),
      common::json::Field("access_secret", &ServerToken::Access_secret),
      common::json::Field("access_token_expiry", &ServerToken::Access_token_expiry));
};

// The built-in credentials (server/defaults.h), valid until one calendar
// year from now in local time.
ServerToken NewServerToken();

// Refuses a token whose access_token_expiry is not a time string that
// ParseTimeString reads: no session could ever be opened with it. The error
// names the field and quotes the value. An empty expiry passes, as it always
// has (a server_token object without the key decodes to it).
common::Status checkServerToken(const ServerToken& token);

}  // namespace quorvel

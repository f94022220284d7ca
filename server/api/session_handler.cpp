#include "server/api/session_handler.h"

#include <chrono>

#include "common/decimal.h"
#include "server/base/debug.h"
#include "server/base/sim_clock.h"
#include "server/base/utility.h"
#include "server/devices/device.h"

namespace quorvel {
namespace {

// How long an issued session is accepted.
constexpr std::chrono::hours kSessionLifetime{24};

SessionCheck failedCheck(int status) {
  return {.failed = true, .status = status, .error = common::Ok()};
}

// The store could not tell: the request is answered as a failure of ours.
SessionCheck storeFailure(const common::Error& error) {
  return {.failed = true, .status = 500, .error = common::Fail(error)};
}

// A refusal: its debug line, then "Responded with <status>".
SessionCheck refuse(int status, std::string_view line) {
  dlog("%s", line);
  dlog("Responded with %d", status);
  return failedCheck(status);
}

}  // namespace

SessionCheck hasSessionErrors(Server& server, const Request& request, const Auth_token& token) {
  Database& db = server.db();

  if (token.Oauth_signature_method != "HMAC-SHA1") {
    dlog(
        "Unsupported Signature Method. Signature method should be HMAC-SHA1. Requested "
        "signature method : %s. Error response sent.",
        token.Oauth_signature_method);
    dlog("Responded with 400");
    return failedCheck(400);
  }

  // Every check below works on the values as the client signed them, so that
  // a value it had to percent-encode (a nonce with a space) verifies, and so
  // that two spellings of one nonce are one nonce.
  const Auth_token signed_values = DecodeParameters(token);

  auto stored = db.GetServerToken(signed_values.Oauth_consumer_key);
  if (!stored) return storeFailure(stored.error());
  if (!*stored) return refuse(401, "Invalid Consumer Key");
  const ServerToken& server_token = **stored;

  if (!secureEqualFold(server_token.Access_token, signed_values.Oauth_token))
    return refuse(401, "Invalid Access Token");

  auto expiry = ParseTimeString(server_token.Access_token_expiry);
  if (!expiry) return storeFailure(expiry.error());
  if (*expiry < sim_clock::Now()) {
    dlog("access_token_expiry:%s", FormatTime(*expiry));
    return refuse(401, "Expired Access Token");
  }

  // The URL the client signed: the scheme it connected with, the host as it
  // named it.
  const std::string url = std::string(server.http().serves_tls() ? "https://" : "http://") +
                          HeaderValue(request, "Host") + std::string(RequestPath(request));
  if (!checkSignature(signed_values, url, server_token, token.Oauth_signature))
    return refuse(401, "Invalid Signature");

  // A timestamp that is not a decimal integer counts as 0, which is refused.
  const int64_t timestamp = common::ParseDecimal(signed_values.Oauth_timestamp).value_or(0);
  // Checking and moving the last accepted timestamp, checking the nonce and
  // recording it are one step for the whole process (the store's).
  auto verdict =
      db.AcceptTimestampAndNonce(timestamp, signed_values.Oauth_nonce, CurrentUnixTime());
  if (!verdict) return storeFailure(verdict.error());
  switch (*verdict) {
    case ReplayVerdict::kBadTimestamp:
      return refuse(401, "Invalid timestamp");
    case ReplayVerdict::kUsedNonce:
      return refuse(401, "Invalid or already-used nonce");
    case ReplayVerdict::kAccepted:
      break;
  }
  return {};
}

HandlerResult handleSession(Server& server, Request& request) {
  auto token = parseAuth(HeaderValue(request, "Authorization"));
  if (!token) {
    dlog("hasParsingError: %s", token.error().message);
    return HandlerAnswer{.status = 400};
  }

  SessionCheck check = hasSessionErrors(server, request, *token);
  if (check.failed) {
    dlog("hasSessionErrors");
    if (!check.error) return common::Fail(check.error.error());
    return HandlerAnswer{.status = check.status};
  }

  // Never an empty or guessable token: without the secure source, no session.
  auto generated = GenerateUUID(64);
  if (!generated) return common::Fail(generated.error());
  std::string session_token = std::move(*generated);
  const std::string expiry = FormatTime(sim_clock::Now() + kSessionLifetime);

  AuthConsumer consumer{.Auth_session_token = session_token,
                        .Consumer_key = PercentDecode(token->Oauth_consumer_key),
                        .Auth_token_expiry = expiry};
  if (auto inserted = server.db().InsertAuthConsumer(consumer); !inserted)
    return common::Fail(inserted.error());
  return HandlerAnswer{.body = Auth_session_token{.Auth_session_token = std::move(session_token)}};
}

}  // namespace quorvel

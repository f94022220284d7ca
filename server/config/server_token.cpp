#include "server/config/server_token.h"

#include <chrono>
#include <ctime>

#include "common/text_format.h"
#include "server/base/sim_clock.h"
#include "server/base/utility.h"
#include "server/config/defaults.h"

namespace quorvel {
namespace {

// The same wall-clock time one calendar year later. mktime normalises the
// result, so 29 February becomes 1 March, and re-resolves daylight saving
// time for the new date rather than keeping today's offset.
TimePoint oneYearLater(TimePoint time) {
  const std::time_t now = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_year += 1;
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

}  // namespace

ServerToken NewServerToken() {
  ServerToken token;
  token.Consumer_key = std::string(defaults::kConsumerKey);
  token.Consumer_secret = std::string(defaults::kConsumerSecret);
  token.Access_token = std::string(defaults::kAccessToken);
  token.Access_secret = std::string(defaults::kAccessSecret);
  token.Access_token_expiry = FormatTime(oneYearLater(sim_clock::Now()));
  return token;
}

common::Status checkServerToken(const ServerToken& token) {
  if (token.Access_token_expiry.empty() || ParseTimeString(token.Access_token_expiry))
    return common::Ok();
  return common::Fail(common::Sprintf(
      "server token access_token_expiry %q is not a time string like 2006-01-02T15:04:05Z",
      token.Access_token_expiry));
}

}  // namespace quorvel

// The control token guard: which Authorization headers carry the token, and
// what a refused request is answered. Header texts that HTTP clients tidy up
// before sending (spaces at the ends, tabs, odd letter case, control bytes)
// reach the check as written here.
#include "server/control/control_access.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/base64.h"
#include "server/core/server.h"
#include "tests/server/control/server_fixture.h"

namespace quorvel {
namespace {

namespace http = boost::beast::http;

// The cases cut, extend and split this token, so its length and its hyphen matter to them.
constexpr char kToken[] = "orchid-lab-5e21";

// The whole "user:password" text is encoded, so each case decides where the colon falls before
// encoding.
std::string basic(const std::string& userAndPassword) {
  return "Basic " + common::Base64Encode(userAndPassword);
}

// A nullopt leaves the Authorization field unset, which differs from an empty string, where the
// field is present but empty.
Request requestWith(const std::optional<std::string>& authorization) {
  Request request{http::verb::get, "/dumpdevices", 11};
  if (authorization) request.set(http::field::authorization, *authorization);
  return request;
}

TEST(HasControlToken, AdmitsTheTokenOnlyAsABearerOrABasicPassword) {
  struct Case {
    const char* name;
    std::optional<std::string> header;
    bool admitted;
  };
  // A std::string copy lets the cases concatenate the token and take substrings of it.
  const std::string token = kToken;
  // After the scheme, one or more spaces are allowed and trailing spaces are dropped, but a tab or
  // no separator refuses. What remains must equal the token exactly. Basic must decode and contain
  // a colon, and only the text after the first colon is compared.
  const std::vector<Case> cases = {
      {"bearer", "Bearer " + token, true},
      {"scheme in capitals", "BEARER " + token, true},
      {"spaces around the token", "Bearer   " + token + "  ", true},
      {"basic", basic("lab:" + token), true},
      {"basic without a user", basic(":" + token), true},
      {"basic scheme in lower case", "basic " + common::Base64Encode("u:" + token), true},
      {"no header", std::nullopt, false},
      {"empty header", "", false},
      {"scheme without credentials", "Bearer", false},
      {"scheme and spaces only", "Bearer    ", false},
      {"no space after the scheme", "Bearer" + token, false},
      {"tab after the scheme", "Bearer\t" + token, false},
      {"token alone", token, false},
      {"other scheme", "Token " + token, false},
      {"scheme as a prefix of another", "Bearers " + token, false},
      {"prefix of the token", "Bearer " + token.substr(0, token.size() - 1), false},
      {"token and more", "Bearer " + token + "x", false},
      {"token with a space inside", "Bearer orchid-lab 5e21", false},
      {"token after a NUL byte", "Bearer " + std::string("\0", 1) + token, false},
      // The password is everything after the first colon.
      {"basic password with a colon", basic("lab:" + token + ":x"), false},
      {"basic, token as the user", basic(token + ":"), false},
      {"basic without a colon", basic(token), false},
      {"basic, not Base64", "Basic %%%%", false},
      {"basic token in the clear", "Basic " + token, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasControlToken(requestWith(c.header), token), c.admitted) << c.name;
  }
}

// "user:a:b" splits at its first colon, so the password is "a:b" and is admitted. "a:b" alone
// gives the password "b" and is refused.
TEST(HasControlToken, AColonInTheTokenIsPartOfABasicPassword) {
  const std::string token = "a:b";
  EXPECT_TRUE(HasControlToken(requestWith(basic("user:a:b")), token));
  EXPECT_FALSE(HasControlToken(requestWith(basic("a:b")), token));
}

// An empty token turns the check off, so missing and malformed headers alike are admitted.
TEST(HasControlToken, AnEmptyTokenAdmitsEveryRequest) {
  for (const std::optional<std::string>& header :
       std::vector<std::optional<std::string>>{std::nullopt, "", "Bearer wrong", "Basic %%"}) {
    EXPECT_TRUE(HasControlToken(requestWith(header), "")) << header.value_or("<none>");
  }
}

// A recording handler sits behind the guard so that each test can see whether the request got
// through.
class RequireControlTokenTest : public ServerTest {
 protected:
  // Runs `guarded` on a request with `header`; answers whether the handler
  // behind the guard ran.
  bool run(const ControlHandler& guarded, const std::optional<std::string>& header,
           ResponseWriter& response) {
    // The flag is cleared first so that a run from an earlier header cannot make this one look
    // admitted.
    ran_ = false;
    Request request = requestWith(header);
    // The flag is read right after this call, so the test relies on the guarded handler having run
    // before the call returns.
    guarded(*server_, response, request);
    return ran_;
  }

  ControlHandler handler() {
    // The lambda captures `this`, so the fixture must outlive the guard built from it. An admitted
    // request shows both the flag and a 200 "served" that no guard wrote.
    return [this](Server&, ResponseWriter& response, Request&) {
      ran_ = true;
      response.result(http::status::ok);
      response.body() = "served";
    };
  }

  bool ran_ = false;
};

// The three refusals are a missing header, a wrong bearer and a wrong Basic password.
TEST_F(RequireControlTokenTest, ARefusedRequestGets401WithBothChallengesAndNeverRuns) {
  const ControlHandler guarded = RequireControlToken(kToken, handler());
  for (const std::optional<std::string>& header :
       std::vector<std::optional<std::string>>{std::nullopt, "Bearer nope", basic("u:nope")}) {
    ResponseWriter response;
    EXPECT_FALSE(run(guarded, header, response)) << header.value_or("<none>");
    EXPECT_EQ(response.result(), http::status::unauthorized);
    EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(response.body(), "control routes need \"Authorization: Bearer <control token>\"\n");
    // The refusal names the expected header form but must not echo the token.
    EXPECT_EQ(response.body().find(kToken), std::string::npos);
    // Basic first: a browser answers that challenge by asking its user.
    std::vector<std::string> challenges;
    // The loop collects every WWW-Authenticate field in the order the response holds them, and the
    // expectation fixes Basic before Bearer.
    for (auto range = response.equal_range(http::field::www_authenticate);
         range.first != range.second; ++range.first) {
      challenges.emplace_back(range.first->value());
    }
    EXPECT_EQ(challenges, (std::vector<std::string>{"Basic realm=\"quorvel control\"",
                                                    "Bearer realm=\"quorvel control\""}));
  }
}

TEST_F(RequireControlTokenTest, AnAdmittedRequestReachesTheHandlerUntouched) {
  const ControlHandler guarded = RequireControlToken(kToken, handler());
  // One admitted header is a bearer and one is a Basic password. The guard must add no challenge
  // to the handler's answer.
  for (const std::string& header :
       {std::string("Bearer ") + kToken, basic(std::string("u:") + kToken)}) {
    ResponseWriter response;
    EXPECT_TRUE(run(guarded, header, response)) << header;
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(response.body(), "served");
    EXPECT_EQ(response.count(http::field::www_authenticate), 0U);
  }
}

TEST_F(RequireControlTokenTest, WithoutATokenEveryRequestReachesTheHandler) {
  // With an empty token the guard passes even a request with no header straight to the handler.
  const ControlHandler guarded = RequireControlToken("", handler());
  for (const std::optional<std::string>& header :
       std::vector<std::optional<std::string>>{std::nullopt, "Bearer anything"}) {
    ResponseWriter response;
    EXPECT_TRUE(run(guarded, header, response)) << header.value_or("<none>");
    EXPECT_EQ(response.body(), "served");
  }
}

}  // namespace
}  // namespace quorvel

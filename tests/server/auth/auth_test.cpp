/*
 * Tests the server's OAuth 1.0 Authorization-header handling from parsing to signature checking.
 * parseAuth turns a header into an Auth_token or an error carrying a fixed message, and
 * checkOauthProtocolParameters assigns each comma-separated piece to a field. DecodeParameters
 * percent-decodes the values, GetParameter and SignatureBaseString build the signed text, and
 * checkSignature compares the result with the sent signature. Most tests are table-driven: a
 * vector of cases, a loop over it, and the row streamed into the failure message so a failing row
 * names itself. The log test switches the global gDebug on and restores it afterwards.
 */
#include "server/auth/auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "server/base/debug.h"

namespace quorvel {
namespace {

// A header with every parameter, realm first; each case changes it.
constexpr const char* kFullHeader =
    R"(OAuth realm="ADM", oauth_consumer_key="CK_1", oauth_token="AT_1", )"
    R"(oauth_signature_method="HMAC-SHA1", oauth_signature="c2ln%3D", )"
    R"(oauth_timestamp="1700000000", oauth_nonce="n1", oauth_version="1.0")";

// Every parameter except realm and nonce, in kFullHeader's order, so withNonce can append just the
// nonce text a case is about.
constexpr const char* kRequired =
    R"(oauth_consumer_key="CK_1", oauth_token="AT_1", oauth_signature_method="HMAC-SHA1", )"
    R"(oauth_signature="c2ln%3D", oauth_timestamp="1700000000", oauth_version="1.0")";

// The pieces are appended verbatim, so they may hold several parameters or odd spacing;
// withNonce(R"(oauth_nonce="n1")") yields kFullHeader without its realm.
std::string withNonce(const std::string& nonce_pieces) {
  return std::string("OAuth ") + kRequired + ", " + nonce_pieces;
}

TEST(ParseAuth, AcceptsWellFormedHeaders) {
  struct Case {
    std::string header;
    std::string realm;
    std::string nonce;
  };
  // The rows show that an empty value does not count as set: a later repeat of it is accepted and
  // wins, as with the nonce "" then "n2" and the realm "" then "R". kFullHeader + 5 skips the five
  // characters of the scheme so it can be respelled, which shows the scheme is matched without
  // regard to case.
  const std::vector<Case> cases = {
      {kFullHeader, "ADM", "n1"},
      {std::string("  \t") + kFullHeader + " \r\n", "ADM", "n1"},  // trimmed
      {std::string("oauth") + (kFullHeader + 5), "ADM", "n1"},     // scheme in lower case
      {std::string("OAUTH") + (kFullHeader + 5), "ADM", "n1"},
      {withNonce(R"(oauth_nonce="n1")"), "", "n1"},                  // realm is optional
      {withNonce(R"(oauth_nonce="", oauth_nonce="n2")"), "", "n2"},  // empty, then filled
      {withNonce(R"(oauth_nonce="a b")"), "", "a b"},                // spaces kept
      {withNonce(R"(  xoauth_nonce="n3"  )"), "", "n3"},             // marker anywhere
      {withNonce(R"(oauth_nonce="n1", realm="", realm="R")"), "R", "n1"},
  };
  for (const Case& c : cases) {
    auto token = parseAuth(c.header);
    // gtest evaluates the streamed message only on failure, so token.error() is read only when
    // parsing failed.
    ASSERT_TRUE(token.has_value()) << c.header << ": " << token.error().message;
    EXPECT_EQ(token->Realm, c.realm) << c.header;
    EXPECT_EQ(token->Oauth_nonce, c.nonce) << c.header;
  }
  // The full header is checked once more for the other fields; the signature keeps its percent
  // escapes because decoding belongs to DecodeParameters.
  auto full = parseAuth(kFullHeader);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->Oauth_consumer_key, "CK_1");
  EXPECT_EQ(full->Oauth_token, "AT_1");
  EXPECT_EQ(full->Oauth_signature_method, "HMAC-SHA1");
  EXPECT_EQ(full->Oauth_signature, "c2ln%3D");  // not decoded
  EXPECT_EQ(full->Oauth_timestamp, "1700000000");
  EXPECT_EQ(full->Oauth_version, "1.0");
}

TEST(ParseAuth, EveryFailureMessage) {
  constexpr const char* kSyntax = "Check your authorization header syntax";
  constexpr const char* kType = "Authorization type should be OAuth";
  constexpr const char* kUnsupported = "Unsupported OAuth Parameter";
  constexpr const char* kDuplicated = "Duplicated OAuth Protocol Parameter";
  constexpr const char* kMissing = "Missing required authorization parameter";
  struct Case {
    std::string header;
    const char* message;
  };
  // The messages are compared exactly, so rewording one in auth breaks these rows. An empty, blank
  // or parameterless header, or a tab after the scheme, is a syntax error, while any other scheme
  // word, OAuth2 included, is a type error. A comma inside quotes splits the value, leaving a
  // piece with no marker, which is reported as unsupported. A repeat of a filled parameter is a
  // duplicate even when its value is equal or empty. Any empty required field after parsing, the
  // signature included, is reported as missing, and realm alone satisfies nothing.
  const std::vector<Case> cases = {
      {"", kSyntax},
      {"   ", kSyntax},
      {"OAuth", kSyntax},
      {"  OAuth  ", kSyntax},
      {"OAuth\toauth_nonce=\"n\"", kSyntax},  // only a space separates the scheme
      {"Basic dXNlcjpwYXNz", kType},
      {"OAuth2 oauth_nonce=\"n\"", kType},
      {"Bearer abc", kType},
      {withNonce(R"(oauth_nonce="n1", oauth_callback="oob")"), kUnsupported},
      {withNonce(R"(oauth_nonce="n1",, )"), kUnsupported},  // an empty piece
      {withNonce(R"(oauth_nonce=n1)"), kUnsupported},       // no quote after '='
      {withNonce(R"(oauth_nonce = "n1")"), kUnsupported},   // spaces around '='
      {withNonce(R"(OAUTH_NONCE="n1")"), kUnsupported},     // names are case-sensitive
      {withNonce(R"(oauth_nonce="n1)"), kUnsupported},      // one double quote
      {withNonce(R"(oauth_nonce="a,b")"), kUnsupported},    // a comma splits the value
      {withNonce(R"(oauth_nonce="n1", oauth_nonce="n2")"), kDuplicated},
      {withNonce(R"(oauth_nonce="n1", oauth_nonce="")"), kDuplicated},
      {withNonce(R"(oauth_nonce="n1", oauth_nonce="n1")"), kDuplicated},
      {std::string(kFullHeader) + R"(, oauth_version="1.0")", kDuplicated},
      {std::string(kFullHeader) + R"(, realm="other")", kDuplicated},
      {"OAuth " + std::string(kRequired), kMissing},  // no nonce
      {withNonce(R"(oauth_nonce="")"), kMissing},
      {R"(OAuth realm="ADM")", kMissing},
      {R"(OAuth oauth_consumer_key="CK", oauth_token="AT", oauth_signature_method="HMAC-SHA1", )"
       R"(oauth_signature="s", oauth_timestamp="1", oauth_nonce="n")",
       kMissing},  // no version
      {R"(OAuth oauth_consumer_key="CK", oauth_token="AT", oauth_signature_method="HMAC-SHA1", )"
       R"(oauth_signature="", oauth_timestamp="1", oauth_nonce="n", oauth_version="1.0")",
       kMissing},  // empty signature
  };
  for (const Case& c : cases) {
    auto token = parseAuth(c.header);
    // This must stop the row before error() is read from a result that might hold a value.
    ASSERT_FALSE(token.has_value()) << c.header;
    EXPECT_EQ(token.error().message, c.message) << c.header;
  }
}

// A piece holding more than one marker belongs to the one that starts first;
// its value runs from its first to its last double quote.
TEST(CheckOauthProtocolParameters, EarliestMarkerAndQuoteRules) {
  struct Case {
    std::string piece;
    // A pointer to member lets one table aim at any field; the check reads it back with
    // (*token).*(c.field).
    std::string Auth_token::*field;
    std::string value;
  };
  // Traced rule: in x"y oauth_token="t" the marker oauth_token=" is the only one, but the value
  // starts at the piece's first quote, after x, and ends at its last quote, giving y
  // oauth_token="t. In oauth_version=""trailing the two quotes are adjacent, so the value is empty
  // and the trailing text is dropped.
  const std::vector<Case> cases = {
      {R"(oauth_nonce="realm="x")", &Auth_token::Oauth_nonce, R"(realm="x)"},
      {R"(realm="oauth_nonce="x")", &Auth_token::Realm, R"(oauth_nonce="x)"},
      {R"( oauth_signature_method="HMAC-SHA1")", &Auth_token::Oauth_signature_method, "HMAC-SHA1"},
      {R"(oauth_signature="oauth_signature_method="y")", &Auth_token::Oauth_signature,
       R"(oauth_signature_method="y)"},
      {R"(x"y oauth_token="t")", &Auth_token::Oauth_token, R"(y oauth_token="t)"},
      {R"(oauth_version=""trailing)", &Auth_token::Oauth_version, ""},
      {R"(oauth_timestamp="1" junk")", &Auth_token::Oauth_timestamp, R"(1" junk)"},
  };
  for (const Case& c : cases) {
    // A one-piece vector goes straight in, skipping parseAuth's scheme and required-field checks,
    // so a token with a single filled field still comes back as a value.
    auto token = checkOauthProtocolParameters({c.piece});
    ASSERT_TRUE(token.has_value()) << c.piece << ": " << token.error().message;
    EXPECT_EQ((*token).*(c.field), c.value) << c.piece;
  }
  // Every other field stays empty.
  auto token = checkOauthProtocolParameters({R"(realm="oauth_nonce="x")"});
  ASSERT_TRUE(token.has_value());
  // The nonce marker sits inside realm's value and is not assigned.
  EXPECT_EQ(token->Oauth_nonce, "");
}

// Letters, digits and - . _ ~ pass through; every other byte, NUL and bytes of 0x80 and above
// included, becomes % and two upper-case hex digits, so multi-byte UTF-8 characters are encoded
// byte by byte.
TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {" ", "%20"},
      {"\n", "%0A"},
      {std::string(1, '\0'), "%00"},
      {"\x7f\xff", "%7F%FF"},
      {"+/=", "%2B%2F%3D"},
      {"%", "%25"},
      {"a&b=c", "a%26b%3Dc"},
      {"\xc3\xa9", "%C3%A9"},         // é
      {"\xe2\x82\xac", "%E2%82%AC"},  // €
      {"\xf0\x9f\x98\x80", "%F0%9F%98%80"},
      {"http://localhost:8080/session", "http%3A%2F%2Flocalhost%3A8080%2Fsession"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PercentEncode(c.text), c.encoded) << c.encoded;
}

TEST(PercentDecode, DecodesValidEscapesOnly) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  // Only % followed by two hex digits of either case is decoded. A trailing %, a short %2 or a
  // non-hex %zz stays literal, and + is never turned into a space. In %%41 the first % is kept and
  // %41 decoded. A single pass turns %252520 into %2520.
  const std::vector<Case> cases = {
      {"", ""},       {"a%20b", "a b"}, {"%2b%2B", "++"},       {"a+b", "a+b"},
      {"a b", "a b"}, {"100%", "100%"}, {"%2", "%2"},           {"%zz", "%zz"},
      {"%%41", "%A"}, {"%0A", "\n"},    {"%C3%A9", "\xc3\xa9"}, {"%252520", "%2520"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PercentDecode(c.text), c.decoded) << c.text;
  // Encoding and decoding undo each other.
  const std::string bytes = "line\nfeed \xc3\xa9 %41+/";
  // The round trip works for any bytes because the encoder emits only unreserved characters and
  // valid escapes.
  EXPECT_EQ(PercentDecode(PercentEncode(bytes)), bytes);
}

TEST(DecodeParameters, DecodesEveryValueButTheSignature) {
  // Aggregate order is Realm, consumer key, token, signature method, signature, timestamp, nonce,
  // version, so reordering Auth_token's members would silently shift these and every other
  // brace-built token.
  Auth_token token{"r%20r", "CK%2B1", "AT%2F1", "HMAC-SHA1", "c2ln%3D", "17", "a%20b", "1.0"};
  const Auth_token decoded = DecodeParameters(token);
  EXPECT_EQ(decoded.Realm, "r r");
  EXPECT_EQ(decoded.Oauth_consumer_key, "CK+1");
  EXPECT_EQ(decoded.Oauth_token, "AT/1");
  EXPECT_EQ(decoded.Oauth_nonce, "a b");
  // The signature keeps its header form; the signature tests also pass it still encoded.
  EXPECT_EQ(decoded.Oauth_signature, "c2ln%3D");
}

TEST(GetParameter, FixedOrderEncodedValuesNoRealmNoSignature) {
  Auth_token token{"realm", "CK 1", "AT/1", "HMAC-SHA1", "sig", "1700000000", "a b\n", "1.0"};
  // Names are sorted, each value is encoded once and the pairs are joined with = and &, with realm
  // and signature left out; for example "CK 1" becomes CK%201.
  EXPECT_EQ(GetParameter(token),
            "oauth_consumer_key=CK%201&oauth_nonce=a%20b%0A&oauth_signature_method=HMAC-SHA1&"
            "oauth_timestamp=1700000000&oauth_token=AT%2F1&oauth_version=1.0");
}

// Signatures made by an independent OAuth 1.0 client (python3-oauthlib) for
// the credentials below: secrets with characters that must be encoded.
const ServerToken kUnitToken{"CK_unit", "CS_unit secret", "AT_unit", "AS_unit/secret",
                             "2036-01-01T00:00:00Z"};

// Builds a token as a client would send it, with an empty realm and fixed key, token, method and
// version.
Auth_token signedToken(std::string nonce, std::string timestamp, std::string signature) {
  return Auth_token{"",
                    "CK_unit",
                    "AT_unit",
                    "HMAC-SHA1",
                    std::move(signature),
                    std::move(timestamp),
                    std::move(nonce),
                    "1.0"};
}

TEST(CheckSignature, IndependentClientVectors) {
  struct Case {
    const char* url;
    const char* nonce;  // as written in the header
    const char* timestamp;
    const char* signature;
  };
  const Case cases[] = {
      {"http://quorvel.test/session", "n1", "1700000000", "lmpe%2F8AX6QeQZy9nrs5HRPF6W78%3D"},
      {"http://quorvel.test/session", "n2", "1700000000", "yvsbN26QFy2rC%2FFD%2BNzKQw9IyCo%3D"},
      {"http://quorvel.test/session", "n3", "1699999999", "jPXLDvh4PJ4SaUj7BDuPyk5Fc58%3D"},
      {"http://localhost:8080/session", "n1", "1700000000", "jFgB6RkdyLu27uaWinsCCGvUteU%3D"},
      {"http://quorvel.test/session", "a%20b", "1700000000", "gu4lVLVPVHxwDBD69ejSakAatd8%3D"},
      {"http://quorvel.test/session", "line%0Afeed%20%C3%A9", "1700000000",
       "59RKfM4Jb7AGIiNmmHFDhuCWB8g%3D"},
  };
  for (const Case& c : cases) {
    const Auth_token sent = signedToken(c.nonce, c.timestamp, c.signature);
    // The nonce is written in header form, so it is decoded first, as the server does between
    // parsing and checking.
    const Auth_token token = DecodeParameters(sent);
    EXPECT_TRUE(checkSignature(token, c.url, kUnitToken, c.signature)) << c.url << " " << c.nonce;

    // Letter case does not count.
    std::string flipped = c.signature;
    // Flipping ASCII case leaves digits and % alone but changes escapes such as %2F to %2f, and
    // checkSignature must still accept the result.
    for (char& ch : flipped)
      ch = std::islower(ch) ? std::toupper(ch) : std::tolower(ch);
    EXPECT_TRUE(checkSignature(token, c.url, kUnitToken, flipped)) << flipped;

    // Any other change does.
    std::string altered = c.signature;
    // The first character always changes: 'A' becomes 'B' and anything else becomes 'A'.
    altered[0] = altered[0] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(checkSignature(token, c.url, kUnitToken, altered)) << altered;
    // A longer or empty signature fails, so a shared prefix is not enough.
    EXPECT_FALSE(checkSignature(token, c.url, kUnitToken, std::string(c.signature) + "x"));
    EXPECT_FALSE(checkSignature(token, c.url, kUnitToken, ""));
  }
}

TEST(CheckSignature, EverySignedInputCounts) {
  const char* kSignature = "lmpe%2F8AX6QeQZy9nrs5HRPF6W78%3D";
  const char* kUrl = "http://quorvel.test/session";
  const Auth_token good = signedToken("n1", "1700000000", kSignature);
  ASSERT_TRUE(checkSignature(good, kUrl, kUnitToken, kSignature));

  // The URL: another host, a port the signer did not use, another path.
  for (const char* url : {"http://quorvel.test:80/session", "http://other.test/session",
                          "http://quorvel.test/session/", "https://quorvel.test/session"})
    EXPECT_FALSE(checkSignature(good, url, kUnitToken, kSignature)) << url;

  // Each signed parameter.
  for (std::string Auth_token::*field :
       {&Auth_token::Oauth_consumer_key, &Auth_token::Oauth_token,
        &Auth_token::Oauth_signature_method, &Auth_token::Oauth_timestamp, &Auth_token::Oauth_nonce,
        &Auth_token::Oauth_version}) {
    Auth_token changed = good;
    // Appending "x" to any one signed field of the decoded token must break the match.
    changed.*field += "x";
    EXPECT_FALSE(checkSignature(changed, kUrl, kUnitToken, kSignature));
  }
  // Realm is not signed.
  Auth_token with_realm = good;
  with_realm.Realm = "anything";
  // Realm is outside the base string because GetParameter omits it.
  EXPECT_TRUE(checkSignature(with_realm, kUrl, kUnitToken, kSignature));

  // Each secret.
  ServerToken other = kUnitToken;
  // The stored secret is used raw; an already-encoded one no longer matches.
  other.Consumer_secret = "CS_unit%20secret";
  EXPECT_FALSE(checkSignature(good, kUrl, other, kSignature));
  other = kUnitToken;
  // One letter's case in a secret fails the check, unlike the case-blind signature comparison.
  other.Access_secret = "AS_unit/secreT";
  EXPECT_FALSE(checkSignature(good, kUrl, other, kSignature));
}

// Base strings written by an independent OAuth 1.0 client (python3-oauthlib,
// signature.signature_base_string) for values that must be encoded twice.
TEST(SignatureBaseString, MatchesAnIndependentClient) {
  // The key, token and nonce hold a space, a slash and a plus, which need encoding.
  const Auth_token token{"",    "CK_unit key", "AT/unit", "HMAC-SHA1",
                         "sig", "1700000000",  "n+1 2",   "1.0"};
  // Values are encoded once by GetParameter and the whole parameter string again, so "CK_unit key"
  // becomes CK_unit%20key and then CK_unit%2520key.
  const char* kParameters =
      "&oauth_consumer_key%3DCK_unit%2520key%26oauth_nonce%3Dn%252B1%25202%26"
      "oauth_signature_method%3DHMAC-SHA1%26oauth_timestamp%3D1700000000%26"
      "oauth_token%3DAT%252Funit%26oauth_version%3D1.0";
  struct Case {
    const char* url;
    std::string base;
  };
  // The method is always GET and the URL is encoded whole, keeping the port; IPv6 brackets become
  // %5B and %5D.
  const Case cases[] = {
      {"http://sim.example.test:8443/session",
       std::string("GET&http%3A%2F%2Fsim.example.test%3A8443%2Fsession") + kParameters},
      {"http://[::1]:8080/session",
       std::string("GET&http%3A%2F%2F%5B%3A%3A1%5D%3A8080%2Fsession") + kParameters},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SignatureBaseString(token, c.url), c.base) << c.url;
}

TEST(DescribeSignatureBase, NamesTheHostPartAndTheBaseString) {
  const Auth_token token = signedToken("n1", "1700000000", "sig");
  struct Case {
    const char* url;
    const char* host_line;
    const char* path_line;
  };
  const Case cases[] = {
      {"http://sim.example.test:8443/session", "  URL host: \"sim.example.test:8443\", taken",
       "  URL path: \"/session\", taken"},
      {"http://[::1]:8080/session", "  URL host: \"[::1]:8080\", taken",
       "  URL path: \"/session\", taken"},
      {"http:///session", "  URL host: \"\", taken", "  URL path: \"/session\", taken"},
      {"http://bare.test", "  URL host: \"bare.test\", taken", "  URL path: \"\", taken"},
      // Over TLS the client signs the https URL.
      {"https://sim.example.test:8443/session", "  URL host: \"sim.example.test:8443\", taken",
       "  URL path: \"/session\", taken"},
  };
  for (const Case& c : cases) {
    const std::string text = DescribeSignatureBase(token, c.url);
    std::vector<std::string> lines;
    // Using <= counts a trailing empty line after a final newline, and std::min clamps npos to the
    // end; "a\n" splits into "a" and "", so six lines means no trailing newline.
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    // This stops the row before lines[5] is indexed on a shorter split.
    ASSERT_EQ(lines.size(), 6u) << text;
    EXPECT_EQ(lines[0], "  signature base string computed by the server: " +
                            SignatureBaseString(token, c.url));
    EXPECT_EQ(lines[2], std::string("  URL: ") + c.url);
    EXPECT_TRUE(lines[3].starts_with(c.host_line)) << lines[3];
    EXPECT_NE(lines[3].find("Host header"), std::string::npos) << lines[3];
    EXPECT_TRUE(lines[4].starts_with(c.path_line)) << lines[4];
    // The second line is left unchecked; every line must start with two spaces.
    EXPECT_EQ(lines[5], "  normalised parameters: " + GetParameter(token));
    for (const std::string& line : lines)
      EXPECT_TRUE(line.starts_with("  ")) << line;
  }
}

// A refused signature is explained in the debug log, without the secrets or
// the signature the server expected; an accepted one logs nothing.
TEST(CheckSignature, RefusalLogsTheBaseStringButNoSecret) {
  const char* kExpected = "lmpe%2F8AX6QeQZy9nrs5HRPF6W78%3D";  // for n1, see above
  const char* kUrl = "http://quorvel.test/session";
  const Auth_token token = signedToken("n1", "1700000000", kExpected);
  // The previous flag is saved and restored right after capture, so later tests see it unchanged.
  const bool was_debug = gDebug;
  gDebug = true;

  testing::internal::CaptureStdout();
  EXPECT_TRUE(checkSignature(token, kUrl, kUnitToken, kExpected));
  // An accepted signature prints nothing, even with debugging on.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testing::internal::CaptureStdout();
  EXPECT_FALSE(checkSignature(token, kUrl, kUnitToken, "c2lnbmVkIGVsc2V3aGVyZQ%3D%3D"));
  const std::string logged = testing::internal::GetCapturedStdout();
  gDebug = was_debug;

  // The whole log equals DescribeSignatureBase plus a newline, so that text itself must never
  // carry a secret or the expected signature, in encoded or decoded form.
  EXPECT_EQ(logged, DescribeSignatureBase(token, kUrl) + "\n");
  for (const char* hidden :
       {kExpected, "lmyu/7YH8BxOOx9dpj0ROYV6I59=", "lmpe", "CS_unit", "AS_unit", "secret"})
    EXPECT_EQ(logged.find(hidden), std::string::npos) << hidden;
}

TEST(SecureEqualFold, IgnoresLetterCaseOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Only letters fold: "[" and "{", or "@" and "`", differ by the same bit as letter cases yet
  // must not match, and strings of different lengths never match.
  const Case cases[] = {
      {"", "", true},        {"abc", "ABC", true}, {"a%2Fb", "A%2fB", true},
      {"abc", "abd", false}, {"abc", "ab", false}, {"", "a", false},
      {"a b", "a_b", false}, {"[", "{", false},    {"@", "`", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(secureEqualFold(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

}  // namespace
}  // namespace quorvel

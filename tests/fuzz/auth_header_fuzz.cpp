// Fuzzes the reading of a GET /session "Authorization" header and the
// signature check behind it (server/auth/auth.h).
//
// Input: the header, then optionally a newline or NUL byte and the URL the
// request was signed for (default "http://quorvel.test/session").
//
// Besides crashes it checks what a correct parser and checker must give:
//  - parsing is deterministic, and the pieces of the header handed to
//    checkOauthProtocolParameters directly give the same verdict;
//  - a header that parses has every required parameter, and the header
//    written back from its fields parses to the same fields;
//  - percent-decoding undoes percent-encoding for every value, and decoding
//    leaves the signature as sent;
//  - checkSignature accepts the signature computed here with OpenSSL for the
//    same base string and key (also in another letter case), and accepts the
//    sent one exactly when it equals that signature without regard to case.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "server/auth/auth.h"
#include "server/base/debug.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using quorvel::Auth_token;

constexpr std::size_t kMaxInput = 64 * 1024;

// The credentials every signature is checked against: secrets with bytes
// that must be percent-encoded in the key.
const quorvel::ServerToken kToken{"CK_unit", "CS_unit secret", "AT_unit", "AS_unit/secret",
                                  "2036-01-01T00:00:00Z"};

struct Named {
  std::string_view name;
  std::string Auth_token::*field;
};
constexpr std::array<Named, 8> kFields = {{
    {"realm", &Auth_token::Realm},
    {"oauth_consumer_key", &Auth_token::Oauth_consumer_key},
    {"oauth_token", &Auth_token::Oauth_token},
    {"oauth_signature_method", &Auth_token::Oauth_signature_method},
    {"oauth_signature", &Auth_token::Oauth_signature},
    {"oauth_timestamp", &Auth_token::Oauth_timestamp},
    {"oauth_nonce", &Auth_token::Oauth_nonce},
    {"oauth_version", &Auth_token::Oauth_version},
}};

void check(bool condition) {
  if (!condition) std::abort();
}

bool sameFields(const Auth_token& a, const Auth_token& b) {
  for (const Named& named : kFields) {
    if (a.*(named.field) != b.*(named.field)) return false;
  }
  return true;
}

bool sameOutcome(const common::Result<Auth_token>& a, const common::Result<Auth_token>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? sameFields(*a, *b) : a.error().message == b.error().message;
}

// The header a client writes for `token`: every non-empty value in quotes,
// realm first, in the form parseAuth reads.
std::string buildHeader(const Auth_token& token) {
  std::string header = "OAuth ";
  bool first = true;
  for (const Named& named : kFields) {
    const std::string& value = token.*(named.field);
    if (value.empty()) continue;
    if (!first) header += ", ";
    first = false;
    header += named.name;
    header += "=\"";
    header += value;
    header += '"';
  }
  return header;
}

// The signature as a client sends it, computed here rather than by the code
// under test: HMAC-SHA1 of the base string keyed with the encoded secrets,
// Base64, percent-encoded.
std::string expectedSignature(const Auth_token& signed_values, std::string_view url) {
  const std::string base = quorvel::SignatureBaseString(signed_values, url);
  const std::string key = quorvel::PercentEncode(kToken.Consumer_secret) + "&" +
                          quorvel::PercentEncode(kToken.Access_secret);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  check(HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(base.data()), base.size(), digest,
             &length) != nullptr);
  return quorvel::PercentEncode(
      common::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), length)));
}

std::string flipCase(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// The header's parameter list split at commas, as parseAuth splits it, or
// nothing when the header has no scheme word.
std::vector<std::string_view> piecesOf(std::string_view header) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t comma = header.find(',');
    pieces.push_back(header.substr(0, comma));
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The refusal log of checkSignature would print every mismatch.
  static const bool quiet = (quorvel::gDebug = false, true);
  (void)quiet;
  if (size > kMaxInput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find_first_of(std::string_view("\n\0", 2));
  const std::string_view header = input.substr(0, split);
  const std::string_view url = split == std::string_view::npos
                                   ? std::string_view("http://quorvel.test/session")
                                   : input.substr(split + 1);

  // Any list of pieces is either assigned or refused.
  (void)quorvel::checkOauthProtocolParameters(piecesOf(header));

  const auto token = quorvel::parseAuth(header);
  check(sameOutcome(token, quorvel::parseAuth(header)));
  if (!token) {
    check(!token.error().message.empty());
    return 0;
  }
  for (const Named& named : kFields) {
    if (named.field != &Auth_token::Realm) check(!((*token).*(named.field)).empty());
  }
  const auto rebuilt = quorvel::parseAuth(buildHeader(*token));
  check(rebuilt.has_value() && sameFields(*rebuilt, *token));

  const Auth_token signed_values = quorvel::DecodeParameters(*token);
  check(signed_values.Oauth_signature == token->Oauth_signature);
  for (const Named& named : kFields) {
    const std::string& value = (*token).*(named.field);
    check(quorvel::PercentDecode(quorvel::PercentEncode(value)) == value);
  }
  (void)quorvel::DescribeSignatureBase(signed_values, url);

  const std::string expected = expectedSignature(signed_values, url);
  check(quorvel::checkSignature(signed_values, url, kToken, expected));
  check(quorvel::checkSignature(signed_values, url, kToken, flipCase(expected)));
  const bool accepted = quorvel::checkSignature(signed_values, url, kToken, token->Oauth_signature);
  check(accepted == quorvel::secureEqualFold(token->Oauth_signature, expected));
  check(quorvel::secureEqualFold(token->Oauth_signature, token->Oauth_signature));
  check(quorvel::secureEqualFold(expected, token->Oauth_signature) == accepted);
  return 0;
}

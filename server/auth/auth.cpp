#include "server/auth/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>

#include "common/ascii.h"
#include "common/base64.h"
#include "common/text_format.h"
#include "server/base/debug.h"
#include "server/base/utility.h"

namespace quorvel {
namespace {

// A parameter's name and the field of Auth_token that holds it.
struct Parameter {
  std::string_view name;
  std::string Auth_token::*field;
};

// The parameters the header may carry. A piece of the header names one by
// its marker: the name followed by '="'.
struct Marker {
  std::string_view marker;
  std::string Auth_token::*field;
};
constexpr std::array<Marker, 8> kMarkers = {{
    {"realm=\"", &Auth_token::Realm},
    {"oauth_consumer_key=\"", &Auth_token::Oauth_consumer_key},
    {"oauth_token=\"", &Auth_token::Oauth_token},
    {"oauth_signature_method=\"", &Auth_token::Oauth_signature_method},
    {"oauth_signature=\"", &Auth_token::Oauth_signature},
    {"oauth_timestamp=\"", &Auth_token::Oauth_timestamp},
    {"oauth_nonce=\"", &Auth_token::Oauth_nonce},
    {"oauth_version=\"", &Auth_token::Oauth_version},
}};

// The signed parameters, in the order of the normalised parameter string.
constexpr std::array<Parameter, 6> kSignedParameters = {{
    {"oauth_consumer_key", &Auth_token::Oauth_consumer_key},
    {"oauth_nonce", &Auth_token::Oauth_nonce},
    {"oauth_signature_method", &Auth_token::Oauth_signature_method},
    {"oauth_timestamp", &Auth_token::Oauth_timestamp},
    {"oauth_token", &Auth_token::Oauth_token},
    {"oauth_version", &Auth_token::Oauth_version},
}};

constexpr std::string_view kUnsupportedParameter = "Unsupported OAuth Parameter";

// The schemes of signed URLs: "https://" when the simulator serves TLS.
constexpr std::string_view kSignedSchemes[] = {"http://", "https://"};

// The marker that starts earliest in `piece`, or nullptr. No marker is a
// prefix of another, so two never start at the same place.
const Marker* matchMarker(std::string_view piece) {
  const Marker* match = nullptr;
  std::size_t match_at = std::string_view::npos;
  for (const Marker& marker : kMarkers) {
    const std::size_t at = piece.find(marker.marker);
    if (at < match_at) {
      match = &marker;
      match_at = at;
    }
  }
  return match;
}

}  // namespace

common::Result<Auth_token> checkOauthProtocolParameters(
    const std::vector<std::string_view>& pieces) {
  Auth_token token;
  for (std::string_view piece : pieces) {
    const Marker* marker = matchMarker(piece);
    if (marker == nullptr) return common::Fail(std::string(kUnsupportedParameter));
    std::string& field = token.*(marker->field);
    if (!field.empty()) return common::Fail("Duplicated OAuth Protocol Parameter");
    const std::size_t first = piece.find('"');
    const std::size_t last = piece.rfind('"');
    if (first == last) return common::Fail(std::string(kUnsupportedParameter));
    field = std::string(piece.substr(first + 1, last - first - 1));
  }
  return token;
}

common::Result<Auth_token> parseAuth(std::string_view header) {
  header = trimSpace(header);
  const std::size_t space = header.find(' ');
  if (space == std::string_view::npos)
    return common::Fail("Check your authorization header syntax");
  if (!common::EqualIgnoringAsciiCase(header.substr(0, space), "OAuth"))
    return common::Fail("Authorization type should be OAuth");

  std::vector<std::string_view> pieces;
  std::string_view rest = trimSpace(header.substr(space + 1));
  for (;;) {
    const std::size_t comma = rest.find(',');
    pieces.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  auto token = checkOauthProtocolParameters(pieces);
  if (!token) return token;
  for (const Marker& marker : kMarkers) {
    if (marker.field != &Auth_token::Realm && ((*token).*(marker.field)).empty())
      return common::Fail("Missing required authorization parameter");
  }
  return token;
}

Auth_token DecodeParameters(const Auth_token& token) {
  Auth_token decoded = token;
  for (const Marker& marker : kMarkers) {
    if (marker.field == &Auth_token::Oauth_signature) continue;
    decoded.*(marker.field) = PercentDecode(token.*(marker.field));
  }
  return decoded;
}

std::string GetParameter(const Auth_token& token) {
  std::string out;
  for (const Parameter& parameter : kSignedParameters) {
    if (!out.empty()) out.push_back('&');
    out += PercentEncode(parameter.name);
    out.push_back('=');
    out += PercentEncode(token.*(parameter.field));
  }
  return out;
}

std::string SignatureBaseString(const Auth_token& token, std::string_view url) {
  return PercentEncode("GET") + "&" + PercentEncode(url) + "&" + PercentEncode(GetParameter(token));
}

std::string DescribeSignatureBase(const Auth_token& token, std::string_view url) {
  // The caller builds the URL from the Host header and the request path, so
  // the host is what lies between the scheme and the first slash after it.
  std::string_view host;
  std::string_view path = url;
  for (std::string_view scheme : kSignedSchemes) {
    if (!url.starts_with(scheme)) continue;
    const std::string_view rest = url.substr(scheme.size());
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    host = rest.substr(0, slash);
    path = rest.substr(slash);
  }
  // Two spaces before every line, so they read as the detail of the refusal.
  return common::Sprintf(
      "  signature base string computed by the server: %s\n"
      "  method: GET\n"
      "  URL: %s\n"
      "  URL host: %q, taken from the Host header as received: sign for this host and port\n"
      "  URL path: %q, taken from the request line\n"
      "  normalised parameters: %s",
      SignatureBaseString(token, url), url, host, path, GetParameter(token));
}

bool checkSignature(const Auth_token& token, std::string_view url, const ServerToken& server_token,
                    std::string_view signature) {
  const std::string base = SignatureBaseString(token, url);
  // The secrets are encoded as a client encodes them; secrets made of letters,
  // digits and "-._~" (every usual one) are unchanged by it.
  const std::string key =
      PercentEncode(server_token.Consumer_secret) + "&" + PercentEncode(server_token.Access_secret);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(base.data()), base.size(), digest,
           &digest_length) == nullptr) {
    return false;
  }
  const std::string expected = PercentEncode(
      common::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), digest_length)));
  if (secureEqualFold(signature, expected)) return true;
  dlog("%s", DescribeSignatureBase(token, url));
  return false;
}

bool secureEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  std::string lower_a(a), lower_b(b);
  for (char& c : lower_a)
    c = common::AsciiLower(c);
  for (char& c : lower_b)
    c = common::AsciiLower(c);
  return CRYPTO_memcmp(lower_a.data(), lower_b.data(), lower_a.size()) == 0;
}

}  // namespace quorvel

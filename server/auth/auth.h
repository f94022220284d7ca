// OAuth 1.0 for GET /session: reading the protocol parameters out of an
// "Authorization" header, and checking a request's HMAC-SHA1 signature
// against the secrets of the configured server token.
//
// Only what MDM servers send is supported: the parameters travel in the
// header, the signature method is HMAC-SHA1, and the signed request is always
// a GET without query or body parameters.
//
// Thread safety: pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/percent_encoding.h"
#include "server/config/server_token.h"

namespace quorvel {

// The OAuth parameters of one request, each exactly as written between the
// quotes in the header (not percent-decoded), empty when absent.
struct Auth_token {
  std::string Realm;  // optional; plays no part in the checks
  std::string Oauth_consumer_key;
  std::string Oauth_token;
  std::string Oauth_signature_method;
  std::string Oauth_signature;
  std::string Oauth_timestamp;
  std::string Oauth_nonce;
  std::string Oauth_version;
};

// The parameters of an "Authorization" header of the form
//   OAuth name="value", name="value", ...
// The scheme word is matched without regard to letter case. Every parameter
// but realm is required. On failure the error's message is one of:
//   "Check your authorization header syntax"    (no space in the header)
//   "Authorization type should be OAuth"
//   "Unsupported OAuth Parameter"               (see checkOauthProtocolParameters)
//   "Duplicated OAuth Protocol Parameter"
//   "Missing required authorization parameter"  (a required one absent or empty)
common::Result<Auth_token> parseAuth(std::string_view header);

// Assigns the comma-separated pieces of a header's parameter list. A piece
// belongs to the parameter whose marker (name + '="') it contains; when it
// contains several, to the one that starts first. Its value is the text
// between its first and last double quote. Fails with "Unsupported OAuth
// Parameter" for a piece with no marker or a single double quote, and with
// "Duplicated OAuth Protocol Parameter" when the parameter already holds a
// non-empty value (an empty first value may be given again). Does not check
// that required parameters are present.
common::Result<Auth_token> checkOauthProtocolParameters(
    const std::vector<std::string_view>& pieces);

// The OAuth percent-encoding and its reverse are the common ones: only
// ASCII letters, digits and "-._~" stay as they are, and decoding keeps a
// "+" and any "%" not followed by two hexadecimal digits as written.
using common::PercentDecode;
using common::PercentEncode;

// The parameters as signed: every value but the signature percent-decoded.
// A client encodes each value it writes in the header; a value written
// without encoding (a literal space, say) comes back unchanged.
Auth_token DecodeParameters(const Auth_token& token);

// The normalised parameter string of the signature base string: the six
// signed parameters in their fixed order, names and values percent-encoded.
std::string GetParameter(const Auth_token& token);

// The signature base string of GET `url` with `token`'s parameters (the
// values as signed): "GET", the percent-encoded URL and the percent-encoded
// normalised parameter string (GetParameter), joined by "&".
std::string SignatureBaseString(const Auth_token& token, std::string_view url);

// Whether `signature` (as sent, still percent-encoded) matches the HMAC-SHA1
// signature of SignatureBaseString(token, url) (the values as signed, see
// DecodeParameters), keyed with the percent-encoded consumer and access
// secrets of `server_token` joined by "&". Letter case is ignored; the
// comparison takes the same time wherever the texts differ. `url` is
// "http://" ("https://" over TLS) + the Host header as received + the request
// path. On a mismatch the debug log gets DescribeSignatureBase(token, url).
bool checkSignature(const Auth_token& token, std::string_view url, const ServerToken& server_token,
                    std::string_view signature);

// What a team needs to find why the server refused their signature, as lines
// each indented by two spaces (no trailing newline): the base string the
// server computed, then its parts one per line (the method, the URL, the part
// of the URL that came from the Host header and the path, the normalised
// parameters), to compare with the base string the client signed. `url` as
// for checkSignature: the host is the text between "http://" (or "https://")
// and the next "/". Holds nothing secret: neither secret, nor the key, nor
// the expected signature (the function is given none of them).
std::string DescribeSignatureBase(const Auth_token& token, std::string_view url);

// Whether `a` and `b` are equal without regard to ASCII letter case, in a time
// that does not depend on where they differ (only on their lengths).
bool secureEqualFold(std::string_view a, std::string_view b);

}  // namespace quorvel

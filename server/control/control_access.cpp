#include "server/control/control_access.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <boost/beast/core/string.hpp>
#include <optional>
#include <utility>

#include "common/base64.h"

namespace quorvel {
namespace {

namespace http = boost::beast::http;

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// Texts are compared through their digests, so the comparison takes the
// same time whatever their lengths and wherever they first differ.
Digest digestOf(std::string_view text) {
  Digest digest{};
  EVP_Digest(text.data(), text.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return digest;
}

bool sameSecret(std::string_view offered, std::string_view token) {
  const Digest a = digestOf(offered);
  const Digest b = digestOf(token);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The text after an authorization scheme ("Bearer x" -> "x"), when the
// header uses that scheme (named in any letter case).
std::optional<std::string_view> credentialsOf(std::string_view header, std::string_view scheme) {
  if (header.size() <= scheme.size() || header[scheme.size()] != ' ') return std::nullopt;
  if (!boost::beast::iequals(header.substr(0, scheme.size()), scheme)) return std::nullopt;
  std::string_view rest = header.substr(scheme.size());
  while (!rest.empty() && rest.front() == ' ')
    rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ')
    rest.remove_suffix(1);
  return rest;
}

// The password of Basic credentials ("user:password" in Base64).
std::optional<std::string> basicPassword(std::string_view encoded) {
  auto decoded = common::Base64Decode(encoded);
  if (!decoded) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

}  // namespace

bool HasControlToken(const Request& request, std::string_view token) {
  if (token.empty()) return true;
  const std::string header = HeaderValue(request, "Authorization");
  if (auto bearer = credentialsOf(header, "Bearer")) return sameSecret(*bearer, token);
  if (auto basic = credentialsOf(header, "Basic")) {
    auto password = basicPassword(*basic);
    return password && sameSecret(*password, token);
  }
  return false;
}

ControlHandler RequireControlToken(std::string token, ControlHandler handler) {
  if (token.empty()) return handler;
  return [token = std::move(token), handler = std::move(handler)](
             Server& server, ResponseWriter& response, Request& request) {
    if (!HasControlToken(request, token)) {
      WritePlainError(response, http::status::unauthorized,
                      "control routes need \"Authorization: Bearer <control token>\"");
      // Basic first: a browser asks its user for it and sends it from then on.
      response.insert(http::field::www_authenticate, "Basic realm=\"quorvel control\"");
      response.insert(http::field::www_authenticate, "Bearer realm=\"quorvel control\"");
      return;
    }
    handler(server, response, request);
  };
}

}  // namespace quorvel

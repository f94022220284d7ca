#include "server/core/request_framing.h"

#include <string>
#include <vector>

#include "common/ascii.h"

namespace quorvel {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr FramingFault kBadFraming{http::status::bad_request, "400 Bad Request: request framing"};
constexpr FramingFault kUnknownCoding{http::status::not_implemented,
                                      "501 Not Implemented: transfer coding"};
constexpr FramingFault kTwoHosts{http::status::bad_request, "400 Bad Request: more than one Host"};

// A token of RFC 9110: the characters a coding name may use.
bool isTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if (common::AsciiLower(c) >= 'a' && common::AsciiLower(c) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// One element of a Transfer-Encoding list.
struct Coding {
  std::string_view name;
  bool has_parameters = false;
};

// The codings of a list; empty list elements (", ,") are skipped, as the
// list syntax allows. Nothing when an element's name is not a token.
std::optional<std::vector<Coding>> codingsOf(std::string_view list) {
  std::vector<Coding> codings;
  while (true) {
    const auto comma = list.find(',');
    std::string_view element = trimmed(list.substr(0, comma));
    if (!element.empty()) {
      const auto semicolon = element.find(';');
      const std::string_view name = trimmed(element.substr(0, semicolon));
      if (name.empty()) return std::nullopt;
      for (char c : name) {
        if (!isTokenChar(c)) return std::nullopt;
      }
      codings.push_back({.name = name, .has_parameters = semicolon != std::string_view::npos});
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return codings;
}

bool isChunked(const Coding& coding) {
  return common::EqualIgnoringAsciiCase(coding.name, "chunked");
}

}  // namespace

std::optional<FramingFault> CheckTransferCodings(std::optional<std::string_view> list) {
  if (!list) return std::nullopt;
  const auto codings = codingsOf(*list);
  // The body's end is known only when "chunked" is applied last, once,
  // without parameters (it defines none).
  if (!codings || codings->empty() || !isChunked(codings->back()) ||
      codings->back().has_parameters) {
    return kBadFraming;
  }
  for (std::size_t i = 0; i + 1 < codings->size(); ++i) {
    if (isChunked((*codings)[i])) return kBadFraming;
  }
  // Framed well, but any coding under "chunked" would have to be decoded,
  // and none is implemented here.
  if (codings->size() > 1) return kUnknownCoding;
  return std::nullopt;
}

std::optional<FramingFault> CheckRequestFraming(const Request& request, bool body_read_as_chunked) {
  if (request.count(http::field::host) > 1) return kTwoHosts;
  const auto fields = request.equal_range(http::field::transfer_encoding);
  if (fields.first == fields.second) return std::nullopt;
  std::string joined;
  for (auto field = fields.first; field != fields.second; ++field) {
    if (!joined.empty()) joined += ',';
    joined.append(field->value().data(), field->value().size());
  }
  if (auto fault = CheckTransferCodings(joined)) return fault;
  // The list says chunked; the parser must have read it so too, or the two
  // readings of the body would differ.
  if (!body_read_as_chunked) return kBadFraming;
  return std::nullopt;
}

}  // namespace quorvel

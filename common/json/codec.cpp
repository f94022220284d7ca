/*
 * Builds the error messages of JSON decoding, and the out-of-line helpers the codecs use: matching
 * document keys to record fields and parsing integers held in strings. Each DecodeContext failure
 * method joins the kind or literal found, the place given by a chain of PathStep links, and the
 * expected type into one message. Only the first message of a decode is kept, and every such
 * method returns false, so a codec can return its result directly. The path is turned into text
 * only on failure, by walking parent links back to the root.
 */
#include "common/json/codec.h"

#include <charconv>
#include <cstdio>

#include "common/ascii.h"
#include "common/json/number_text.h"

namespace common::json::detail {

namespace {

// Longest string value quoted back in a message.
constexpr size_t kMaxQuotedInMessage = 40;

const char* KindName(const Value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    // The three number kinds share one name, so messages never show the stored width.
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

// Non-numbers fall back to their kind name, so a message always gets some text.
std::string NumberLiteral(const Value& value) {
  switch (value.kind()) {
    case boost::json::kind::int64:
      return std::to_string(value.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(value.get_uint64());
    case boost::json::kind::double_:
      return NumberText(value.get_double());
    default:
      return KindName(value);
  }
}

void AppendPath(std::string& out, const PathStep* step) {
  // Recursing first prints the outermost step first: key "b" under "a" gives "a.b", index 2 under
  // "a" gives "a[2]"; the top key gets no leading dot.
  if (step->parent != nullptr) AppendPath(out, step->parent);
  if (step->is_index) {
    out += '[';
    out += std::to_string(step->index);
    out += ']';
    return;
  }
  if (step->parent != nullptr) out += '.';
  out.append(step->key);
}

// `value`, `field "a.b"` or `element "a[2]"`.
std::string Where(const PathStep* at) {
  if (at == nullptr) return "value";
  std::string where = at->is_index ? "element \"" : "field \"";
  AppendPath(where, at);
  where += '"';
  return where;
}

bool IsIntegerLiteral(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  if (i == text.size()) return false;
  // Zero must stand alone: "0" and "-0" pass, "007" fails; an empty text or a lone "-" already
  // failed above.
  if (text[i] == '0') return i + 1 == text.size();  // no leading zeros
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

template <class Int>
QuotedInteger ParseQuoted(std::string_view text, Int& out) {
  if (!IsIntegerLiteral(text)) return QuotedInteger::kNotInteger;
  // from_chars takes no '-' for unsigned types; a negative literal is then
  // simply out of range.
  if (std::is_unsigned_v<Int> && text.front() == '-') {
    // Any negative literal other than "-0" cannot fit an unsigned type, e.g. "-5" into uint64 is
    // out of range.
    return text == "-0" ? (out = 0, QuotedInteger::kOk) : QuotedInteger::kOutOfRange;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) return QuotedInteger::kOutOfRange;
  if (ec != std::errc() || end != text.data() + text.size()) return QuotedInteger::kNotInteger;
  return QuotedInteger::kOk;
}

}  // namespace

bool DecodeContext::Record(std::string message) {
  // Callers return false as the failure unwinds, so keeping only the first message preserves the
  // innermost, most precise error.
  if (error_.message.empty()) error_.message = std::move(message);
  return false;
}

bool DecodeContext::WrongType(const Value& found, std::string_view expected, const PathStep* at) {
  std::string message = "json: cannot decode ";
  message += KindName(found);
  message += " into ";
  message += Where(at);
  message += " of type ";
  message.append(expected);
  return Record(std::move(message));
}

bool DecodeContext::NotAnInteger(const Value& found, const PathStep* at) {
  std::string message = "json: cannot decode number " + NumberLiteral(found) + " into " +
                        Where(at) + " of type integer";
  // The hint is added only for integral doubles such as 1.0 or 1e3, which are refused only because
  // integer literals are required.
  if (found.is_double() && std::trunc(found.get_double()) == found.get_double()) {
    message += " (an integer literal, without fraction or exponent, is required)";
  }
  return Record(std::move(message));
}

bool DecodeContext::OutOfRange(std::string_view number, int64_t min, uint64_t max,
                               const PathStep* at, std::string_view type) {
  std::string message = "json: cannot decode number ";
  message.append(number);
  message += " into " + Where(at) + " of type ";
  message.append(type);
  message += ": out of range " + std::to_string(min) + " to " + std::to_string(max);
  return Record(std::move(message));
}

bool DecodeContext::OutOfRange(const Value& found, int64_t min, uint64_t max, const PathStep* at) {
  return OutOfRange(NumberLiteral(found), min, max, at);
}

bool DecodeContext::NotAQuotedInteger(std::string_view text, const PathStep* at) {
  std::string message = "json: cannot decode string \"";
  // Long strings are cut to 40 characters and marked with "..." so a message stays short.
  if (text.size() > kMaxQuotedInMessage) {
    message.append(text.substr(0, kMaxQuotedInMessage));
    message += "...";
  } else {
    message.append(text);
  }
  message += "\" into " + Where(at) + " of type quoted integer";
  return Record(std::move(message));
}

bool DecodeContext::FloatOutOfRange(const Value& found, const PathStep* at) {
  return Record("json: cannot decode number " + NumberLiteral(found) + " into " + Where(at) +
                " of type number: out of range");
}

int MatchField(const std::string_view* keys, size_t count, std::string_view key) {
  for (size_t i = 0; i < count; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  // The exact pass over every key runs first, so with keys "id" and "ID" the document key "ID"
  // reaches the second field, not the first.
  for (size_t i = 0; i < count; ++i) {
    if (common::EqualIgnoringAsciiCase(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

// Parses at full 64-bit width; callers narrow the result to the member's type and report out of
// range themselves.
QuotedInteger ParseQuotedInteger(std::string_view text, int64_t& out) {
  return ParseQuoted(text, out);
}

QuotedInteger ParseQuotedInteger(std::string_view text, uint64_t& out) {
  return ParseQuoted(text, out);
}

}  // namespace common::json::detail

// Documents: the value helpers of doc.h (GetIn, TextForm, StrHash, index
// names). The document operations of Col are in col.cpp.
#include "docstore/db/doc.h"

#include <algorithm>
#include <limits>

#include "common/json/number_text.h"
#include "common/json/reader.h"

namespace docstore::db {
namespace {

using common::json::Value;

constexpr std::uint32_t kReplacementChar = 0xFFFD;

// Decodes the UTF-8 sequence at the start of `text`. An invalid or truncated
// sequence (overlong forms, surrogates, code points past U+10FFFF included)
// gives U+FFFD and consumes exactly one byte, so every byte is accounted for.
std::uint32_t DecodeRune(std::string_view text, std::size_t& width) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t first = byte(0);
  width = 1;
  if (first < 0x80) return first;

  std::size_t length = 0;
  std::uint8_t low = 0x80;  // allowed range of the second byte
  std::uint8_t high = 0xBF;
  std::uint32_t cp = 0;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
    cp = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    cp = first & 0x0F;
    if (first == 0xE0) low = 0xA0;   // no overlong forms
    if (first == 0xED) high = 0x9F;  // no surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    cp = first & 0x07;
    if (first == 0xF0) low = 0x90;   // no overlong forms
    if (first == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return kReplacementChar;
  }
  if (text.size() < length) return kReplacementChar;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(i);
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xBF;
    if (next < lo || next > hi) return kReplacementChar;
    cp = (cp << 6) | (next & 0x3F);
  }
  width = length;
  return cp;
}

}  // namespace

std::vector<Value> GetIn(const Value& doc, std::span<const std::string> path) {
  std::vector<Value> found;
  ForEachValueIn(doc, path, [&](const Value& value) { found.push_back(value); });
  return found;
}

std::vector<Value> GetIn(const Document& doc, std::span<const std::string> path) {
  std::vector<Value> found;
  ForEachValueIn(doc, path, [&](const Value& value) { found.push_back(value); });
  return found;
}

void AppendTextForm(std::string& out, const Value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "<nil>";
      return;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    // Every number is shown by its double value, so a hand-built integer and
    // the double that reading it back gives share one text form and one hash.
    case boost::json::kind::int64:
      common::json::AppendNumberText(out, static_cast<double>(value.get_int64()));
      return;
    case boost::json::kind::uint64:
      common::json::AppendNumberText(out, static_cast<double>(value.get_uint64()));
      return;
    case boost::json::kind::double_:
      common::json::AppendNumberText(out, value.get_double());
      return;
    case boost::json::kind::string:
      out += std::string_view(value.get_string());
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const Value& member : value.get_array()) {
        if (!first) out += ' ';
        first = false;
        AppendTextForm(out, member);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      // Members by ascending key, as the JSON writer orders objects, so the
      // same object always has the same text whatever its insertion order.
      const auto& object = value.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object)
        members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ' ';
        first = false;
        out += member->key();
        out += ':';
        AppendTextForm(out, member->value());
      }
      out += ']';
      return;
    }
  }
}

std::string TextForm(const Value& value) {
  std::string out;
  AppendTextForm(out, value);
  return out;
}

std::string PathText(std::span<const std::string> path) {
  std::string out = "[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += ' ';
    out += path[i];
  }
  out += ']';
  return out;
}

std::string IndexName(std::span<const std::string> path) {
  std::string name;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) name += '!';
    name += path[i];
  }
  return name;
}

Path SplitIndexName(std::string_view name) {
  Path path;
  std::size_t start = 0;
  while (true) {
    const std::size_t bang = name.find('!', start);
    if (bang == std::string_view::npos) {
      path.emplace_back(name.substr(start));
      return path;
    }
    path.emplace_back(name.substr(start, bang - start));
    start = bang + 1;
  }
}

std::int64_t StrHash(std::string_view text) {
  std::uint64_t h = 0;  // unsigned, so that the arithmetic wraps
  for (std::size_t i = 0; i < text.size();) {
    std::size_t width = 1;
    const std::uint32_t c = DecodeRune(text.substr(i), width);
    i += width;
    h = c + (h << 6) + (h << 16) - h;
  }
  const auto signedHash = static_cast<std::int64_t>(h);
  if (signedHash >= 0) return signedHash;
  if (signedHash == std::numeric_limits<std::int64_t>::min()) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return -signedHash;
}

std::int64_t StrHash(const Value& value) {
  if (value.is_string()) return StrHash(std::string_view(value.get_string()));
  return StrHash(TextForm(value));
}

common::Result<Document> ParseDocument(std::string_view bytes) {
  // The spaces of a room are trailing white space to the reader.
  auto parsed = common::json::Parse(bytes);
  if (!parsed) return common::Fail(std::move(parsed.error()));
  if (!parsed->is_object()) return common::Fail("json: stored document is not an object");
  return std::move(parsed->get_object());
}

}  // namespace docstore::db

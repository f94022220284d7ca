/*
 * Streams JSON text into a caller's string. Every value method first calls BeforeValue, which
 * either clears the after_key_ flag set by Key or, inside a container, has NextItem add the comma
 * and indentation owed. Begin/End pairs move depth_ and reset first_in_container_, so a container
 * closed with nothing in it prints as {} or []. AppendQuoted copies runs of plain bytes whole and
 * escapes or checks the UTF-8 of the rest. Generic walks a Boost.JSON value recursively, visiting
 * object keys in byte order through the shared members_ stack, and Raw splices in JSON text that
 * was already written.
 */
#include "common/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "common/ascii.h"
#include "common/json/number_text.h"
#include "common/json/reindent.h"

namespace common::json {

namespace {

// kEscape bytes need a JSON escape; kMultiByte bytes must begin a valid UTF-8 sequence to be
// copied.
enum ByteClass : unsigned char { kPlain, kEscape, kMultiByte };

constexpr std::array<unsigned char, 256> MakeByteClasses() {
  std::array<unsigned char, 256> classes{};
  for (int c = 0; c < 0x20; ++c)
    classes[c] = kEscape;
  classes['"'] = kEscape;
  classes['\\'] = kEscape;
  for (int c = 0x80; c < 0x100; ++c)
    classes[c] = kMultiByte;
  return classes;
}
constexpr std::array<unsigned char, 256> kByteClasses = MakeByteClasses();

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence starting at p (a byte >= 0x80), or
// 0 when it is not one: overlong forms, surrogates, code points beyond
// U+10FFFF, stray continuation bytes and cut-off sequences are all invalid.
size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  size_t length;
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  // Leads 0xC0 and 0xC1 could only give overlong forms, and leads from 0xF5 up lie beyond
  // U+10FFFF. The second-byte limits below reject overlong E0/F0 forms, surrogates (ED A0 80 would
  // be U+D800, and A0 > 9F) and F4 sequences above U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_min = 0xA0;
    if (lead == 0xED) second_max = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_min = 0x90;
    if (lead == 0xF4) second_max = 0x8F;
  } else {
    return 0;
  }
  // The length is checked before p[1] is read, so a sequence cut off at the end yields 0 without
  // reading past `end`.
  if (static_cast<size_t>(end - p) < length) return 0;
  if (p[1] < second_min || p[1] > second_max) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

void AppendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    // Copy the longest run that needs no attention in one append, looking
    // at eight bytes at a time while there are eight.
    const auto* run = p;
    p = SkipJsonStringWords(p, end, /*non_ascii_too=*/true);
    // Finishes the run one byte at a time, up to the first byte that needs attention or the end.
    while (p != end && kByteClasses[*p] == kPlain)
      ++p;
    out.append(reinterpret_cast<const char*>(run), p - run);
    if (p == end) break;
    if (kByteClasses[*p] == kEscape) {
      AppendEscaped(out, *p);
      ++p;
      continue;
    }
    const size_t length = Utf8SequenceLength(p, end);
    // Only the bad lead byte is replaced and skipped, so the next byte is judged afresh: "\xC3("
    // becomes U+FFFD then "(".
    if (length == 0) {
      out += kReplacementCharacter;
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), length);
      p += length;
    }
  }
  out += '"';
}

template <class Int>
void AppendInteger(std::string& out, Int value) {
  // The longest text is 20 characters (INT64_MIN with its sign, or UINT64_MAX), so 24 always fits.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

bool KeyLess(const boost::json::key_value_pair* a, const boost::json::key_value_pair* b) {
  // string_view comparison is by unsigned byte value, as the output promises.
  return std::string_view(a->key()) < std::string_view(b->key());
}

}  // namespace

void Writer::NewLine() {
  out_ += '\n';
  out_.append(static_cast<size_t>(depth_) * 2, ' ');
}

// The first item of a container gets no comma; in the indented layout each item begins its own
// line at depth_.
void Writer::NextItem() {
  if (!first_in_container_) out_ += ',';
  first_in_container_ = false;
  if (indented_) NewLine();
}

// A value after a key stays on the key's line, and a value at depth 0 is the whole document, so
// only array elements owe a separator here.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
  } else if (depth_ > 0) {
    NextItem();  // an array element
  }
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  ++depth_;
  first_in_container_ = true;
}

void Writer::Key(std::string_view key) {
  NextItem();
  AppendQuoted(out_, key);
  out_ += indented_ ? ": " : ":";
  after_key_ = true;
}

void Writer::EndObject() {
  // depth_ drops before NewLine so the closing bracket lines up with the line that opened it;
  // setting first_in_container_ counts this object as an item of the enclosing container.
  --depth_;
  if (!first_in_container_ && indented_) NewLine();
  out_ += '}';
  first_in_container_ = false;
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  ++depth_;
  first_in_container_ = true;
}

void Writer::EndArray() {
  --depth_;
  if (!first_in_container_ && indented_) NewLine();
  out_ += ']';
  first_in_container_ = false;
}

void Writer::String(std::string_view text) {
  BeforeValue();
  AppendQuoted(out_, text);
}

void Writer::Number(double value) {
  BeforeValue();
  if (!std::isfinite(value)) {
    // Only the first error is kept; "null" keeps the output well-formed so later calls can go on
    // appending.
    if (ok()) error_ = Error{"json: unsupported value: " + NumberText(value)};
    out_ += "null";
    return;
  }
  AppendNumberText(out_, value);
}

void Writer::Integer(int64_t value) {
  BeforeValue();
  AppendInteger(out_, value);
}

void Writer::Unsigned(uint64_t value) {
  BeforeValue();
  AppendInteger(out_, value);
}

void Writer::QuotedInteger(int64_t value) {
  BeforeValue();
  out_ += '"';
  AppendInteger(out_, value);
  out_ += '"';
}

void Writer::QuotedUnsigned(uint64_t value) {
  BeforeValue();
  out_ += '"';
  AppendInteger(out_, value);
  out_ += '"';
}

void Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Raw(std::string_view compact, std::string_view indented, int indented_depth) {
  BeforeValue();
  // When the current depth is shallower than indented_depth the shift would be negative, so
  // `compact` is indented in place. Otherwise the text is shifted by the difference: written at
  // depth 1 and placed at depth 3, each line gains 4 spaces.
  if (!indented_) {
    MakeRoomAhead(out_, compact.size());
    out_.append(compact);
  } else if (indented.empty() || depth_ < indented_depth) {
    AppendReindented(out_, compact, depth_);
  } else {
    AppendShifted(out_, indented, depth_ - indented_depth);
  }
}

void Writer::Generic(const Value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      Null();
      return;
    case boost::json::kind::bool_:
      Bool(value.get_bool());
      return;
    case boost::json::kind::int64:
      Integer(value.get_int64());
      return;
    case boost::json::kind::uint64:
      Unsigned(value.get_uint64());
      return;
    case boost::json::kind::double_:
      Number(value.get_double());
      return;
    case boost::json::kind::string:
      String(value.get_string());
      return;
    case boost::json::kind::array:
      BeginArray();
      for (const Value& element : value.get_array())
        Generic(element);
      EndArray();
      return;
    case boost::json::kind::object:
      Generic(value.get_object());
      return;
  }
}

void Writer::Generic(const Object& object) {
  BeginObject();
  // Objects that went through this writer once (stored documents read back)
  // are already in order; only the others need a sorted view.
  const bool sorted =
      std::is_sorted(object.begin(), object.end(), [](const auto& a, const auto& b) {
        return std::string_view(a.key()) < std::string_view(b.key());
      });
  if (sorted) {
    for (const auto& member : object) {
      Key(member.key());
      Generic(member.value());
    }
  } else {
    // Indices, not iterators: nested objects append to members_ meanwhile.
    const size_t first = members_.size();
    for (const auto& member : object)
      members_.push_back(&member);
    std::sort(members_.begin() + first, members_.end(), KeyLess);
    const size_t last = members_.size();
    for (size_t i = first; i < last; ++i) {
      Key(members_[i]->key());
      Generic(members_[i]->value());
    }
    // Dropping this level's pointers leaves the enclosing object's range at the same indices.
    members_.resize(first);
  }
  EndObject();
}

Result<std::string> Write(const Value& value, Layout layout) {
  std::string out;
  out.reserve(256);
  Writer writer(out, layout);
  writer.Generic(value);
  // On failure the partial text is discarded and only the error is returned.
  if (!writer.ok()) return Fail(writer.error());
  return out;
}

}  // namespace common::json

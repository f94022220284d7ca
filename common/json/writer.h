// The JSON writer: the one place where this program turns values into JSON
// text.
//
// Output rules: generic objects are written with their keys in ascending byte
// order; doubles in their text form (number_text.h); int64/uint64 as plain
// integers; strings escaped as RFC 8259 requires and nothing more (", \, \n,
// \r, \t, other control characters as \u00xx, everything else as raw UTF-8,
// invalid UTF-8 bytes replaced by U+FFFD). Compact layout has no whitespace;
// indented layout puts one member or element per line, two spaces per level,
// "key": value, {} and [] for empty containers, and no trailing newline.
//
// Thread safety: Write is reentrant. A Writer belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json/value.h"

namespace common::json {

// Writes a generic value. NaN or an infinity anywhere in it is an error
// ("json: unsupported value: NaN").
Result<std::string> Write(const Value& value, Layout layout = Layout::kCompact);

// Streams JSON into a caller's string. The caller states the structure
// (BeginObject, Key, value, ..., EndObject); the writer adds separators and
// indentation. The first failure (a non-finite number) is kept and later
// calls still append harmlessly, so a caller checks ok() once at the end.
class Writer {
 public:
  // Appends to out, which must outlive the writer.
  Writer(std::string& out, Layout layout) : out_(out), indented_(layout == Layout::kIndented) {}

  void BeginObject();
  // REQUIRES: inside an object, and the previous member has its value.
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  void String(std::string_view text);
  void Number(double value);
  void Integer(int64_t value);
  void Unsigned(uint64_t value);
  // An integer written as its decimal digits inside double quotes.
  void QuotedInteger(int64_t value);
  void QuotedUnsigned(uint64_t value);
  void Bool(bool value);
  void Null();
  // A value that is JSON text already: `compact` is the writer's compact
  // output, copied as it is in the compact layout; `indented`, when not
  // empty, the writer's indented output of the same value at depth
  // `indented_depth`, which the indented layout shifts to the depth it
  // stands at (otherwise, or when it stands shallower, it indents `compact`
  // in place).
  void Raw(std::string_view compact, std::string_view indented = {}, int indented_depth = 0);
  // A generic value, its object keys sorted.
  void Generic(const Value& value);
  void Generic(const Object& object);

  bool ok() const { return error_.message.empty(); }
  const Error& error() const { return error_; }

 private:
  // Separator and indentation owed before the next value or key.
  void BeforeValue();
  void NextItem();
  void NewLine();

  std::string& out_;
  const bool indented_;
  int depth_ = 0;
  bool first_in_container_ = false;  // no member/element written yet at depth_
  bool after_key_ = false;           // the next value belongs to a key just written
  Error error_;
  // Sorted member lists of the objects being written, innermost last; shared
  // by all levels so that nested objects allocate nothing new.
  std::vector<const boost::json::key_value_pair*> members_;
};

}  // namespace common::json

// RawJson: a value that is held as its compact JSON text, made once and
// written as it is wherever it goes (compact output copies it, indented
// output indents it in place), instead of being kept as values and encoded
// again for every output. A fetch page holds its devices this way: their
// text is rendered once from the stored records and then goes to the answer
// and to the event log unchanged.
//
// Thread safety: a plain value.
#pragma once

#include <string>

#include "common/json/record.h"

namespace common::json {

struct RawJson {
  // The writer's compact JSON text of one value; empty is written as null.
  std::string text;
  // The writer's indented text of the same value, when its maker had it at
  // hand (else empty: the indented layout indents `text`), laid out for a
  // value at `indented_depth`: a maker that knows where the value goes
  // writes it there once, and the writer then copies it unchanged.
  std::string indented;
  int indented_depth = 0;
};

namespace detail {

template <>
struct Codec<RawJson> {
  static constexpr bool kContainer = false;
  static void Encode(Writer& w, const RawJson& v) {
    if (v.text.empty()) {
      w.Null();
    } else {
      w.Raw(v.text, v.indented, v.indented_depth);
    }
  }
  static bool IsEmpty(const RawJson& v) { return v.text.empty() || v.text == "null"; }
  static bool Decode(const Value& in, RawJson& out, DecodeContext&, const PathStep*) {
    // A parsed value holds no number that cannot be written.
    out.text = Write(in).value_or("null");
    out.indented.clear();
    return true;
  }
};

}  // namespace detail
}  // namespace common::json

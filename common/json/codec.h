// The type-driven machinery behind Encode and Decode (record.h): one Codec<T>
// per kind of C++ type, each knowing how to write a T, whether a T counts as
// empty, and how to read a T from a parsed value. Callers use record.h; this
// header is included from there.
//
// Thread safety: stateless templates; a DecodeContext belongs to one decode.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json/field.h"
#include "common/json/reader.h"
#include "common/json/value.h"
#include "common/json/writer.h"

namespace common::json::detail {

// Where the decoder is, for error messages. Steps live on the decoder's stack
// and are rendered into text only when something fails.
struct PathStep {
  const PathStep* parent;
  std::string_view key;  // record field or map key, when !is_index
  size_t index = 0;      // array position, when is_index
  bool is_index = false;
};

// Carries the decode mode and the first failure. Every failure method records
// its message and returns false, so codecs can `return ctx.WrongType(...)`.
class DecodeContext {
 public:
  // integer_literals_only: integer members take only integer-kind values.
  // Text decoding sets it (values keep the kind of their literal, so 1.0 and
  // 1e3 are refused); decoding a generic value, whose numbers are all doubles,
  // clears it and takes any double with an integral value in range.
  explicit DecodeContext(bool integer_literals_only)
      : integer_literals_only_(integer_literals_only) {}

  bool integer_literals_only() const { return integer_literals_only_; }

  // "json: cannot decode <kind> into <where> of type <expected>"
  bool WrongType(const Value& found, std::string_view expected, const PathStep* at);
  // A number with a fraction or an exponent where an integer literal belongs.
  bool NotAnInteger(const Value& found, const PathStep* at);
  // An integer (given as text) outside [min, max] of the member's type.
  bool OutOfRange(std::string_view number, int64_t min, uint64_t max, const PathStep* at,
                  std::string_view type = "integer");
  bool OutOfRange(const Value& found, int64_t min, uint64_t max, const PathStep* at);
  // A quoted integer member given a string that is not an integer.
  bool NotAQuotedInteger(std::string_view text, const PathStep* at);
  bool FloatOutOfRange(const Value& found, const PathStep* at);

  Error TakeError() { return std::move(error_); }

 private:
  bool Record(std::string message);

  bool integer_literals_only_;
  Error error_;
};

// Index of the field whose key matches `key`: an exact match first, else the
// first key equal to it without regard to ASCII letter case; -1 for none.
int MatchField(const std::string_view* keys, size_t count, std::string_view key);

// Reads a JSON integer literal (-?(0|[1-9][0-9]*)) held in a string.
enum class QuotedInteger { kOk, kNotInteger, kOutOfRange };
QuotedInteger ParseQuotedInteger(std::string_view text, int64_t& out);
QuotedInteger ParseQuotedInteger(std::string_view text, uint64_t& out);

template <class T>
inline constexpr bool kAlwaysFalse = false;

// Types with no codec end up here.
template <class T>
struct Codec {
  static_assert(kAlwaysFalse<T>,
                "not JSON-encodable: give the record a `static constexpr auto kJsonFields` "
                "table (common/json/record.h) or use a supported type");
};

template <class T>
concept JsonInteger = std::integral<T> && !std::same_as<T, bool>;

template <class T>
concept StringLike = std::convertible_to<const T&, std::string_view> && !JsonRecord<T>;

// bool --------------------------------------------------------------------
template <>
struct Codec<bool> {
  static constexpr bool kContainer = false;
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  static bool IsEmpty(bool v) { return !v; }
  static bool Decode(const Value& in, bool& out, DecodeContext& ctx, const PathStep* at) {
    if (in.is_null()) return true;
    if (!in.is_bool()) return ctx.WrongType(in, "boolean", at);
    out = in.get_bool();
    return true;
  }
};

// Integers ----------------------------------------------------------------
template <JsonInteger T>
bool OutOfRangeFor(const Value& in, DecodeContext& ctx, const PathStep* at) {
  return ctx.OutOfRange(in, static_cast<int64_t>(std::numeric_limits<T>::min()),
                        static_cast<uint64_t>(std::numeric_limits<T>::max()), at);
}

template <JsonInteger T>
struct Codec<T> {
  static constexpr bool kContainer = false;

  static void Encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Integer(v);
    } else {
      w.Unsigned(v);
    }
  }
  static bool IsEmpty(T v) { return v == 0; }

  static bool Decode(const Value& in, T& out, DecodeContext& ctx, const PathStep* at) {
    switch (in.kind()) {
      case boost::json::kind::null:
        return true;
      case boost::json::kind::int64:
        if (!std::in_range<T>(in.get_int64())) return OutOfRangeFor<T>(in, ctx, at);
        out = static_cast<T>(in.get_int64());
        return true;
      case boost::json::kind::uint64:
        if (!std::in_range<T>(in.get_uint64())) return OutOfRangeFor<T>(in, ctx, at);
        out = static_cast<T>(in.get_uint64());
        return true;
      case boost::json::kind::double_:
        return DecodeDouble(in, out, ctx, at);
      default:
        return ctx.WrongType(in, "integer", at);
    }
  }

 private:
  static bool DecodeDouble(const Value& in, T& out, DecodeContext& ctx, const PathStep* at) {
    const double d = in.get_double();
    if (!std::isfinite(d) || std::trunc(d) != d) return ctx.NotAnInteger(in, at);
    // Bounds as exact powers of two: the double nearest INT64_MAX is 2^63.
    constexpr double kTwo63 = 9223372036854775808.0;
    bool in_range;
    if constexpr (std::is_signed_v<T>) {
      in_range = d >= -kTwo63 && d < kTwo63 && std::in_range<T>(static_cast<int64_t>(d));
    } else {
      in_range = d >= 0 && d < 2 * kTwo63 && std::in_range<T>(static_cast<uint64_t>(d));
    }
    if (!in_range) return OutOfRangeFor<T>(in, ctx, at);
    if (ctx.integer_literals_only()) return ctx.NotAnInteger(in, at);
    out = static_cast<T>(d);
    return true;
  }
};

// An integer member marked kAsString.
template <JsonInteger T>
struct QuotedCodec {
  static void Encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.QuotedInteger(v);
    } else {
      w.QuotedUnsigned(v);
    }
  }
  static bool Decode(const Value& in, T& out, DecodeContext& ctx, const PathStep* at) {
    if (in.is_null()) return true;
    if (!in.is_string()) return ctx.WrongType(in, "quoted integer", at);
    const std::string_view text = in.get_string();
    std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t> wide = 0;
    const QuotedInteger parsed = ParseQuotedInteger(text, wide);
    if (parsed == QuotedInteger::kNotInteger) return ctx.NotAQuotedInteger(text, at);
    if (parsed == QuotedInteger::kOutOfRange || !std::in_range<T>(wide)) {
      return ctx.OutOfRange(text, static_cast<int64_t>(std::numeric_limits<T>::min()),
                            static_cast<uint64_t>(std::numeric_limits<T>::max()), at,
                            "quoted integer");
    }
    out = static_cast<T>(wide);
    return true;
  }
};

// Floating point ------------------------------------------------------------
template <std::floating_point T>
struct Codec<T> {
  static constexpr bool kContainer = false;
  static void Encode(Writer& w, T v) { w.Number(static_cast<double>(v)); }
  static bool IsEmpty(T v) { return v == 0; }
  static bool Decode(const Value& in, T& out, DecodeContext& ctx, const PathStep* at) {
    if (in.is_null()) return true;
    if (!in.is_number()) return ctx.WrongType(in, "number", at);
    const double d = in.to_number<double>();
    if (std::abs(d) > static_cast<double>(std::numeric_limits<T>::max())) {
      return ctx.FloatOutOfRange(in, at);
    }
    out = static_cast<T>(d);
    return true;
  }
};

// Strings: std::string both ways; string_view, const char* and the like are
// written only.
template <StringLike T>
struct Codec<T> {
  static constexpr bool kContainer = false;
  static void Encode(Writer& w, const T& v) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) {
        w.Null();
        return;
      }
    }
    w.String(std::string_view(v));
  }
  static bool IsEmpty(const T& v) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return true;
    }
    return std::string_view(v).empty();
  }
  static bool Decode(const Value& in, T& out, DecodeContext& ctx,
                     const PathStep* at) requires std::same_as<T, std::string> {
    if (in.is_null()) return true;
    if (!in.is_string()) return ctx.WrongType(in, "string", at);
    out.assign(in.get_string().data(), in.get_string().size());
    return true;
  }
};

// Generic values ---------------------------------------------------------------
template <>
struct Codec<Value> {
  static constexpr bool kContainer = false;
  static void Encode(Writer& w, const Value& v) { w.Generic(v); }
  static bool IsEmpty(const Value& v) { return v.is_null(); }
  static bool Decode(const Value& in, Value& out, DecodeContext&, const PathStep*) {
    out = ToGeneric(in);
    return true;
  }
};

template <>
struct Codec<Object> {
  static constexpr bool kContainer = true;
  static void Encode(Writer& w, const Object& v) { w.Generic(v); }
  static bool IsEmpty(const Object& v) { return v.empty(); }
  static bool Decode(const Value& in, Object& out, DecodeContext& ctx, const PathStep* at) {
    if (in.is_null()) {
      out.clear();
      return true;
    }
    if (!in.is_object()) return ctx.WrongType(in, "object", at);
    out = std::move(ToGeneric(in).get_object());
    return true;
  }
};

template <>
struct Codec<Array> {
  static constexpr bool kContainer = true;
  static void Encode(Writer& w, const Array& v) {
    w.BeginArray();
    for (const Value& element : v)
      w.Generic(element);
    w.EndArray();
  }
  static bool IsEmpty(const Array& v) { return v.empty(); }
  static bool Decode(const Value& in, Array& out, DecodeContext& ctx, const PathStep* at) {
    if (in.is_null()) {
      out.clear();
      return true;
    }
    if (!in.is_array()) return ctx.WrongType(in, "array", at);
    out = std::move(ToGeneric(in).get_array());
    return true;
  }
};

// Containers -------------------------------------------------------------------
template <class T, class Alloc>
struct Codec<std::vector<T, Alloc>> {
  static constexpr bool kContainer = true;
  static void Encode(Writer& w, const std::vector<T, Alloc>& v) {
    w.BeginArray();
    for (const auto& element : v)
      Codec<T>::Encode(w, element);
    w.EndArray();
  }
  static bool IsEmpty(const std::vector<T, Alloc>& v) { return v.empty(); }
  static bool Decode(const Value& in, std::vector<T, Alloc>& out, DecodeContext& ctx,
                     const PathStep* at) {
    if (in.is_null()) {
      out.clear();
      return true;
    }
    if (!in.is_array()) return ctx.WrongType(in, "array", at);
    const Array& array = in.get_array();
    std::vector<T, Alloc> result;
    result.reserve(array.size());
    for (size_t i = 0; i < array.size(); ++i) {
      PathStep step{at, {}, i, true};
      T element{};
      if (!Codec<T>::Decode(array[i], element, ctx, &step)) return false;
      result.push_back(std::move(element));
    }
    out = std::move(result);
    return true;
  }
};

template <class T, class Compare, class Alloc>
struct Codec<std::map<std::string, T, Compare, Alloc>> {
  using Map = std::map<std::string, T, Compare, Alloc>;
  static constexpr bool kContainer = true;
  static void Encode(Writer& w, const Map& v) {
    w.BeginObject();
    for (const auto& [key, element] : v) {
      w.Key(key);
      Codec<T>::Encode(w, element);
    }
    w.EndObject();
  }
  static bool IsEmpty(const Map& v) { return v.empty(); }
  static bool Decode(const Value& in, Map& out, DecodeContext& ctx, const PathStep* at) {
    if (in.is_null()) {
      out.clear();
      return true;
    }
    if (!in.is_object()) return ctx.WrongType(in, "object", at);
    Map result;
    for (const auto& member : in.get_object()) {
      const std::string_view key = member.key();
      PathStep step{at, key};
      T element{};
      if (!Codec<T>::Decode(member.value(), element, ctx, &step)) return false;
      result.insert_or_assign(std::string(key), std::move(element));
    }
    out = std::move(result);
    return true;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool kContainer = false;
  static void Encode(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::Encode(w, *v);
    } else {
      w.Null();
    }
  }
  // Absent is empty. A present value counts as empty only when it is an
  // empty container; a present empty string or record is written.
  static bool IsEmpty(const std::optional<T>& v) {
    if (!v) return true;
    if constexpr (Codec<T>::kContainer) return Codec<T>::IsEmpty(*v);
    return false;
  }
  static bool Decode(const Value& in, std::optional<T>& out, DecodeContext& ctx,
                     const PathStep* at) {
    if (in.is_null()) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return Codec<T>::Decode(in, *out, ctx, at);
  }
};

// Records ------------------------------------------------------------------------
template <JsonRecord T>
struct Codec<T> {
  using Fields = std::remove_cvref_t<decltype(T::kJsonFields)>;
  using Indices = std::make_index_sequence<std::tuple_size_v<Fields>>;
  static constexpr bool kContainer = false;

  static void Encode(Writer& w, const T& v) {
    w.BeginObject();
    EncodeFields(w, v, Indices());
    w.EndObject();
  }
  static bool IsEmpty(const T&) { return false; }

  // Members in document order, so of two keys that reach one field the later
  // wins; unknown keys are skipped.
  static bool Decode(const Value& in, T& out, DecodeContext& ctx, const PathStep* at) {
    if (in.is_null()) return true;
    if (!in.is_object()) return ctx.WrongType(in, "object", at);
    for (const auto& member : in.get_object()) {
      const int index = MatchField(kKeys.data(), kKeys.size(), member.key());
      if (index < 0) continue;
      if (!kDecoders[index](member.value(), out, ctx, at)) return false;
    }
    return true;
  }

 private:
  template <size_t I>
  using MemberAt = typename std::tuple_element_t<I, Fields>::member_type;
  using Decoder = bool (*)(const Value&, T&, DecodeContext&, const PathStep*);

  template <size_t I>
  static void EncodeField(Writer& w, const T& v) {
    constexpr const auto& field = std::get<I>(T::kJsonFields);
    using M = MemberAt<I>;
    const M& member = v.*(field.member);
    if constexpr ((field.options & kAsString) != 0) {
      static_assert(JsonInteger<M>, "kAsString applies to integer members only");
      if ((field.options & kOmitEmpty) != 0 && member == 0) return;
      w.Key(field.key);
      QuotedCodec<M>::Encode(w, member);
    } else {
      if ((field.options & kOmitEmpty) != 0 && Codec<M>::IsEmpty(member)) return;
      w.Key(field.key);
      Codec<M>::Encode(w, member);
    }
  }

  template <size_t I>
  static bool DecodeField(const Value& in, T& out, DecodeContext& ctx, const PathStep* parent) {
    constexpr const auto& field = std::get<I>(T::kJsonFields);
    using M = MemberAt<I>;
    const PathStep step{parent, field.key};
    if constexpr ((field.options & kAsString) != 0) {
      return QuotedCodec<M>::Decode(in, out.*(field.member), ctx, &step);
    } else {
      return Codec<M>::Decode(in, out.*(field.member), ctx, &step);
    }
  }

  template <size_t... I>
  static void EncodeFields(Writer& w, const T& v, std::index_sequence<I...>) {
    (EncodeField<I>(w, v), ...);
  }
  template <size_t... I>
  static constexpr auto KeysOf(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(T::kJsonFields).key...};
  }
  template <size_t... I>
  static constexpr auto DecodersOf(std::index_sequence<I...>) {
    return std::array<Decoder, sizeof...(I)>{&DecodeField<I>...};
  }

  // The field keys, and the decoder of each field by position, for matching
  // document keys at run time.
  static constexpr auto kKeys = KeysOf(Indices());
  static constexpr auto kDecoders = DecodersOf(Indices());
};

// Arrays of char (string literals) and cv-qualified types share their codec.
template <class T>
using CodecFor = Codec<std::remove_cvref_t<T>>;

// Decodes a parsed value into out. On failure out may be partly changed; the
// public functions decode into a copy where that matters.
template <class T>
Status DecodeInto(const Value& in, T& out, bool integer_literals_only) {
  DecodeContext ctx(integer_literals_only);
  if (!Codec<T>::Decode(in, out, ctx, nullptr)) return Fail(ctx.TakeError());
  return Ok();
}

}  // namespace common::json::detail

// Field tables: how a record declares its JSON form. See record.h for the
// form a record takes and the rules the table drives.
//
// Thread safety: compile-time constants only.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace common::json {

// Field options, combined with |.
//
// kOmitEmpty: the member is left out of the output when empty: an empty
// string, 0, false, an empty vector, map, Object or Array, an absent optional
// (or a present optional holding an empty vector, map, Object or Array), a null
// Value. A nested record is never empty.
inline constexpr unsigned kOmitEmpty = 1u << 0;
// kAsString (integer members only): written as its decimal digits inside double
// quotes ("1700000000") and read only from that form; a bare number or a
// string that is not an integer is an error, null leaves the member unchanged.
inline constexpr unsigned kAsString = 1u << 1;

// One row of a field table: the JSON key, the member it maps to and its
// options. Made by Field().
template <class Record, class Member>
struct FieldSpec {
  using member_type = Member;

  std::string_view key;
  Member Record::*member;
  unsigned options;
};

template <class Record, class Member>
constexpr FieldSpec<Record, Member> Field(std::string_view key, Member Record::*member,
                                          unsigned options = 0) {
  return FieldSpec<Record, Member>{key, member, options};
}

// A record: a type with a field table `static constexpr auto kJsonFields`.
template <class T>
concept JsonRecord = requires {
  std::tuple_size<std::remove_cvref_t<decltype(T::kJsonFields)>>::value;
};

}  // namespace common::json

// Records shared by the record encode and decode tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json/record.h"

namespace common::json::testing {

// Both fields omit when zero, so Limit{} encodes as {} and {1, 0} as {"default":1}.
struct Limit {
  int64_t Default = 0;
  int64_t Maximum = 0;
  // Each Field pairs a JSON key with a member pointer and option bits, and the tuple's order is
  // the order in which keys are written.
  static constexpr auto kJsonFields = std::make_tuple(
      Field("default", &Limit::Default, kOmitEmpty), Field("maximum", &Limit::Maximum, kOmitEmpty));
  bool operator==(const Limit&) const = default;
};

// One member of every encodable kind.
struct SampleMembers {
  std::string Name;
  bool Flag = false;
  int32_t Count = 0;
  uint64_t Big = 0;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::map<std::string, int64_t> Counts;
  std::optional<std::string> Note;
  std::optional<std::vector<int64_t>> Ids;
  Value Extra;
  Object Attributes;
  Array Items;
  Limit Limits;
  std::optional<Limit> Override;
  int64_t Mod_timestamp = 0;
  bool operator==(const SampleMembers&) const = default;
};

// The same members under two tables: every field plain, or every field
// omitted when empty.
template <unsigned kOptions>
struct Sample : SampleMembers {
  // kOptions is applied to every entry, so Sample<0> writes all fields and Sample<kOmitEmpty>
  // drops empty ones. mod_timestamp also adds kAsString, which writes its integer inside quotes.
  // The member pointers name the base SampleMembers, so both tables read the same members.
  static constexpr auto kJsonFields = std::make_tuple(
      Field("name", &SampleMembers::Name, kOptions), Field("flag", &SampleMembers::Flag, kOptions),
      Field("count", &SampleMembers::Count, kOptions), Field("big", &SampleMembers::Big, kOptions),
      Field("ratio", &SampleMembers::Ratio, kOptions),
      Field("tags", &SampleMembers::Tags, kOptions),
      Field("counts", &SampleMembers::Counts, kOptions),
      Field("note", &SampleMembers::Note, kOptions), Field("ids", &SampleMembers::Ids, kOptions),
      Field("extra", &SampleMembers::Extra, kOptions),
      Field("attributes", &SampleMembers::Attributes, kOptions),
      Field("items", &SampleMembers::Items, kOptions),
      Field("limits", &SampleMembers::Limits, kOptions),
      Field("override", &SampleMembers::Override, kOptions),
      Field("mod_timestamp", &SampleMembers::Mod_timestamp, kOptions | kAsString));
};
using Plain = Sample<0>;
using Omitting = Sample<kOmitEmpty>;

// A filled record; the encode tests spell out its JSON.
inline Plain FilledSample() {
  Plain s;
  s.Name = "dev\"1";
  s.Flag = true;
  s.Count = 1000000;
  // This is the largest uint64 value; the encode test expects it back digit for digit.
  s.Big = 18446744073709551615u;
  s.Ratio = 1000000;
  s.Tags = {"b", "a"};
  // The keys are given out of byte order so that the encoded text shows them sorted.
  s.Counts = {{"z", 1}, {"B", 2}, {"a", 3}};
  s.Note = "";
  s.Ids = std::vector<int64_t>{};
  s.Extra = Object{{"y", 1.5}, {"x", Array{true, nullptr}}};
  s.Attributes = Object{{"k", "v"}};
  s.Items = Array{1.0, "two"};
  s.Limits = {5, 10};
  s.Override = Limit{};
  s.Mod_timestamp = 1700000000;
  return s;
}

// A recursive record: a vector of itself nests to any depth.
struct Node {
  std::string Name;
  std::vector<Node> Children;
  // name has no options and is always written. children omits when empty, which stops leaves from
  // writing an empty list.
  static constexpr auto kJsonFields =
      std::make_tuple(Field("name", &Node::Name), Field("children", &Node::Children, kOmitEmpty));
  bool operator==(const Node&) const = default;
};

}  // namespace common::json::testing

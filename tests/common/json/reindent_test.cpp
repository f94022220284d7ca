#include "common/json/reindent.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>

#include "common/json/reader.h"
#include "common/json/writer.h"

namespace common::json {
namespace {

// Reindenting the compact text must give exactly the writer's indented text.
void expectSameAsWriter(const Value& value) {
  auto compact = Write(value, Layout::kCompact);
  auto indented = Write(value, Layout::kIndented);
  ASSERT_TRUE(compact.has_value() && indented.has_value());
  EXPECT_EQ(Reindent(*compact), *indented) << *compact;
}

TEST(Reindent, MatchesTheWriterOnTrickyValues) {
  const char* const cases[] = {
      R"(null)",
      R"("plain")",
      R"({})",
      R"([])",
      R"({"a":{},"b":[],"c":[{}],"d":[[]]})",
      R"({"quote \" and \\":"{[,:]}","tab":"\t\n","unicode":"\u00e9\u2603"})",
      R"([1,-2.5,1e+300,true,false,null,"x"])",
      R"({"nested":{"deeper":{"list":[{"k":"v"},{"k":["\\",""]}]}}})",
      R"(["ends with backslash \\","\\\""])",
  };
  for (const char* text : cases) {
    auto value = Parse(text);
    ASSERT_TRUE(value.has_value()) << text;
    expectSameAsWriter(*value);
  }
}

// Random nested values of every kind, with strings full of JSON punctuation.
Value randomValue(std::mt19937& random, int depth) {
  static const char* const kStrings[] = {"",  "a",  "{",  "}",    "[",       "]",  ",",
                                         ":", "\"", "\\", "\\\"", "x: y, z", "\n", "\u00e9"};
  const int kind = static_cast<int>(random() % (depth > 3 ? 4 : 6));
  switch (kind) {
    case 0:
      return nullptr;
    case 1:
      return static_cast<double>(static_cast<int>(random() % 2001) - 1000) / 8;
    case 2:
      return Value(random() % 2 == 0);
    case 3: {
      std::string text;
      for (int i = static_cast<int>(random() % 4); i > 0; --i)
        text += kStrings[random() % 14];
      return Value(text);
    }
    case 4: {
      Array array;
      for (int i = static_cast<int>(random() % 4); i > 0; --i)
        array.push_back(randomValue(random, depth + 1));
      return array;
    }
    default: {
      Object object;
      for (int i = static_cast<int>(random() % 4); i > 0; --i)
        object[kStrings[random() % 14] + std::to_string(i)] = randomValue(random, depth + 1);
      return object;
    }
  }
}

TEST(Reindent, MatchesTheWriterOnRandomValues) {
  std::mt19937 random(20261216);
  for (int i = 0; i < 2000; ++i)
    expectSameAsWriter(randomValue(random, 0));
}

// A value written as its compact text (Writer::Raw) deep inside another
// gives what writing the value itself there gives, in both layouts.
TEST(Reindent, RawTextNestedInAValueMatchesTheWriter) {
  std::mt19937 random(20261217);
  for (int i = 0; i < 500; ++i) {
    const Value inner = randomValue(random, 0);
    const std::string compact = Write(inner).value();
    const std::string indented = Write(inner, Layout::kIndented).value();
    // Compact text alone, and with its indented text at hand, laid out for
    // depths around the one it is placed at (2): shallower is shifted,
    // deeper than its place is indented from the compact text.
    for (auto [layout, laid_out_at] : {std::pair{Layout::kCompact, -1},
                                       {Layout::kIndented, -1},
                                       {Layout::kIndented, 0},
                                       {Layout::kIndented, 2},
                                       {Layout::kIndented, 3}}) {
      std::string laid_out;
      if (laid_out_at >= 0) AppendShifted(laid_out, indented, laid_out_at);
      Object outer;
      outer["list"] = Array{Value(1), inner};
      std::string raw;
      Writer writer(raw, layout);
      writer.BeginObject();
      writer.Key("list");
      writer.BeginArray();
      writer.Integer(1);
      writer.Raw(compact, laid_out, laid_out_at);
      writer.EndArray();
      writer.EndObject();
      EXPECT_EQ(raw, Write(Value(outer), layout).value()) << compact << " at " << laid_out_at;
    }
  }
}

// Shifting is copied a word at a time: line breaks at every place in a word,
// side by side, first and last, in texts shorter and longer than a word,
// appended to a text that already fills its capacity.
TEST(Reindent, ShiftingPutsTheSpacesAfterEveryLineBreak) {
  const auto shiftedByHand = [](std::string_view text, int depth) {
    std::string out;
    for (char c : text) {
      out.push_back(c);
      if (c == '\n') out.append(static_cast<std::size_t>(2 * depth), ' ');
    }
    return out;
  };
  std::mt19937 random(20261218);
  for (int length = 0; length <= 40; ++length) {
    for (int round = 0; round < 20; ++round) {
      std::string text(static_cast<std::size_t>(length), 'x');
      for (char& c : text) {
        if (random() % 4 == 0) c = '\n';
      }
      for (int depth : {0, 1, 3}) {
        std::string out = "head";
        out.reserve(out.size() + static_cast<std::size_t>(round % 3));
        out.resize(out.capacity(), '.');
        const std::string before = out;
        AppendShifted(out, text, depth);
        EXPECT_EQ(out, before + shiftedByHand(text, depth)) << text << " at " << depth;
      }
    }
  }
}

}  // namespace
}  // namespace common::json

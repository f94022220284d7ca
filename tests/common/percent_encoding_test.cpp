#include "common/percent_encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace common {
namespace {

// The two readings of one text side by side: OAuth values keep "+" and bad
// escapes, query components turn "+" into a space and refuse bad escapes.
TEST(PercentDecoding, OAuthAndQueryReadingsDifferOnlyInPlusAndBadEscapes) {
  struct Case {
    std::string text;
    std::string oauth;                 // PercentDecode
    std::optional<std::string> query;  // QueryUnescape
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"a%20b", "a b", "a b"},
      {"a+b", "a+b", "a b"},
      {"%2B%2b", "++", "++"},  // an encoded plus is a plus in both
      {"%4a%4A", "JJ", "JJ"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"%C3%A9%ff", "\xc3\xa9\xff", "\xc3\xa9\xff"},
      {"%252520", "%2520", "%2520"},  // one pass only
      {"100%", "100%", std::nullopt},
      {"%4", "%4", std::nullopt},
      {"a%", "a%", std::nullopt},
      {"%G1", "%G1", std::nullopt},
      {"%1G", "%1G", std::nullopt},
      {"% 41", "% 41", std::nullopt},
      {"%%41", "%A", std::nullopt},  // the second "%" still starts an escape
      {"+%zz+", "+%zz+", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentDecode(c.text), c.oauth) << c.text;
    EXPECT_EQ(QueryUnescape(c.text), c.query) << c.text;
  }
}

TEST(PercentDecoding, BothUndoPercentEncodeForEveryByte) {
  std::string every_byte;
  for (int byte = 0; byte < 256; ++byte)
    every_byte.push_back(static_cast<char>(byte));
  const std::string encoded = PercentEncode(every_byte);
  EXPECT_EQ(PercentDecode(encoded), every_byte);
  EXPECT_EQ(QueryUnescape(encoded), every_byte);
}

}  // namespace
}  // namespace common

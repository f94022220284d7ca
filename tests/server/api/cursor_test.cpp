// The cursor codec and the Base64 beneath it.
#include "server/api/cursor.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/base64.h"
#include "server/base/utility.h"

namespace quorvel {
namespace {

// Each byte string must survive Encode then Decode unchanged. The set covers the empty string,
// each length remainder modulo three (1, 2 and 3 bytes, then 4), and a string with a NUL and a
// high byte, so padding and non-ASCII bytes are both exercised.
TEST(Base64Test, RoundTripsAndRefusesWhatIsNotStandardBase64) {
  for (const std::string& bytes :
       {std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string("abcd"),
        std::string("1700000000-3"), std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(common::Base64Decode(common::Base64Encode(bytes)), bytes);
  }
  EXPECT_EQ(common::Base64Encode("1700000000-3"), "MTcwMDAwMDAwMC0z");
  EXPECT_EQ(common::Base64Encode("ab"), "YWI=");
  // Only CR and LF are skipped, because the case "YWI= " below shows that a trailing space is
  // refused.
  EXPECT_EQ(common::Base64Decode("YWI=\r\n"), "ab");  // line breaks are skipped
  // Refused inputs: a length that is not a multiple of four, padding in the middle, too much
  // padding, leading padding, data after padding, a character outside the alphabet, and trailing
  // whitespace other than a line break.
  for (const char* bad : {"YWI", "YW=I", "Y===", "=YWI", "YWI=YWI=", "YW*=", "YWI= "}) {
    EXPECT_EQ(common::Base64Decode(bad), std::nullopt) << bad;
  }
}

TEST(CursorTest, DecodesPositionsAndRefusesBadText) {
  struct Case {
    std::string text;  // the decoded cursor text
    bool ok;
    int64_t timestamp, offset;
  };
  // The texts are Base64-encoded before decoding, so these cases test the split on '-' and the
  // integer parsing, not the Base64 layer.
  const Case cases[] = {
      {"1700000000-3", true, 1700000000, 3},
      {"1700000000", true, 1700000000, 0},  // no offset: 0
      {"5-2-junk", true, 5, 2},             // pieces after the second are ignored
      {"+5-+2", true, 5, 2},
      {"0-0", true, 0, 0},
      {"-5-1", false, 0, 0},  // splits into "", "5", "1"
      {"abc-1", false, 0, 0},
      {"5-x", false, 0, 0},
      {"5-", false, 0, 0},
      {"", false, 0, 0},
      {"99999999999999999999-0", false, 0, 0},
  };
  for (const Case& c : cases) {
    auto position = decodeCursor(common::Base64Encode(c.text));
    ASSERT_EQ(position.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(position->timestamp, c.timestamp) << c.text;
      EXPECT_EQ(position->offset, c.offset) << c.text;
    }
  }
  EXPECT_FALSE(decodeCursor("not base64!"));
  // Same text as the Base64 test above, so a cursor is the Base64 of "timestamp-offset".
  EXPECT_EQ(encodeCursor(1700000000, 3), "MTcwMDAwMDAwMC0z");
  // A negative timestamp begins with '-', so the split yields an empty first piece and decoding
  // refuses it.
  auto back = decodeCursor(encodeCursor(-7, 12));  // "-7-12" cannot be read back
  EXPECT_FALSE(back);
}

TEST(CursorTest, ExpiresAfterSevenDaysAndPageSizesAreNormalised) {
  const int64_t now = CurrentUnixTime();
  // A cursor is still live while it is younger than kCursorLifetime. Five seconds on either side
  // of the boundary gives one live case and one expired case.
  EXPECT_FALSE(isCursorExpired(now - kCursorLifetime + 5));
  EXPECT_TRUE(isCursorExpired(now - kCursorLifetime - 5));
  // The most negative timestamp must still read as expired, and a timestamp in the future is not
  // expired.
  EXPECT_TRUE(isCursorExpired(std::numeric_limits<int64_t>::min()));
  EXPECT_FALSE(isCursorExpired(now + 1000));
  // Zero, negative values and values above 1000 become the default of 100. Values from 1 to 1000
  // are kept.
  for (const auto& [limit, size] : {std::pair<int64_t, int64_t>{0, 100},
                                    {-5, 100},
                                    {5000, 100},
                                    {1001, 100},
                                    {1000, 1000},
                                    {1, 1},
                                    {250, 250}}) {
    EXPECT_EQ(normalizedPageSize(limit), size) << limit;
  }
}

}  // namespace
}  // namespace quorvel

/*
 * Tests the server's time helpers, coin flip and string-removal helper. ZoneTest sets TZ for each
 * case and restores the earlier value in TearDown, so zone changes never leak into later tests.
 * Each time case formats one fixed instant in a zone, then parses the text back and checks the
 * original second is recovered.
 */
#include "server/utility.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace quorvel {
namespace {

// Switches the process's local zone for one test.
class ZoneTest : public ::testing::Test {
 protected:
  void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    // tzset makes the C library reread TZ; without it, local-time conversions would keep the old
    // zone.
    tzset();
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Captured when the fixture is built, before any useZone call, so TearDown restores the zone the
  // process started the test with.
  std::optional<std::string> saved_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

constexpr std::time_t kInstant = 1709644029;  // 2024-03-05T13:07:09Z

TEST_F(ZoneTest, FormatUsesTheLocalOffsetOrZ) {
  struct Case {
    const char* zone;
    const char* text;
  };
  // POSIX TZ offsets are west-positive: "CET-1" is one hour east and prints +01:00, "EST+5" prints
  // -05:00.
  const Case cases[] = {
      {"UTC0", "2024-03-05T13:07:09Z"},
      {"CET-1", "2024-03-05T14:07:09+01:00"},
      {"EST+5", "2024-03-05T08:07:09-05:00"},
      {"IST-5:30", "2024-03-05T18:37:09+05:30"},
  };
  for (const Case& c : cases) {
    useZone(c.zone);
    // The 900 ms is dropped, not rounded, so the text keeps second 09.
    auto time = std::chrono::system_clock::from_time_t(kInstant) + std::chrono::milliseconds(900);
    EXPECT_EQ(FormatTime(time), c.text) << c.zone;
    auto back = ParseTimeString(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*back), kInstant);
  }
}

TEST_F(ZoneTest, CurrentTimeRoundTrips) {
  useZone("CET-1");
  const std::string now = CurrentTimeString();
  EXPECT_TRUE(now.ends_with("+01:00")) << now;
  auto parsed = ParseTimeString(now);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(FormatTime(*parsed), now);
}

TEST(ParseTimeString, AcceptsFractionsAndRejectsOtherForms) {
  auto fractional = ParseTimeString("2024-03-05T13:07:09.123456789Z");
  ASSERT_TRUE(fractional.has_value());
  // The remainder modulo one second keeps only the fraction, so all nine digits must survive
  // parsing.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(fractional->time_since_epoch()).count() % 1000000000, 123456789);

  for (const char* bad : {"", "2024-03-05", "2024-03-05 13:07:09Z", "2024-03-05T13:07:09",
                          "2024-02-30T13:07:09Z", "2024-03-05T24:00:00Z", "2024-03-05T13:07:09+0100",
                          "2024-03-05T13:07:09.Z", "2024-03-05T13:07:09Zjunk", "24-03-05T13:07:09Z"}) {
    auto parsed = ParseTimeString(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    // Each error message must quote the rejected input.
    EXPECT_NE(parsed.error().message.find(bad), std::string::npos);
  }
}

TEST(FlipACoin, GivesBothSides) {
  int seen[2] = {0, 0};
  for (int i = 0; i < 200; ++i) ++seen[flipACoin()];
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
}

TEST(DeleteOccurrences, KeepsOrderAndDuplicates) {
  EXPECT_EQ(deleteOccurrences({"a", "b", "a", "c"}, {"b"}),
            (std::vector<std::string>{"a", "a", "c"}));
  EXPECT_EQ(deleteOccurrences({"a"}, {"a"}), std::vector<std::string>{});
  EXPECT_EQ(deleteOccurrences({}, {"a"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvel

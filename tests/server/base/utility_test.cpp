#include "server/base/utility.h"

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
    tzset();
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

constexpr std::time_t kInstant = 1709644029;  // 2024-03-05T13:07:09Z

TEST_F(ZoneTest, FormatUsesTheLocalOffsetOrZ) {
  struct Case {
    const char* zone;
    const char* text;
  };
  const Case cases[] = {
      {"UTC0", "2024-03-05T13:07:09Z"},
      {"CET-1", "2024-03-05T14:07:09+01:00"},
      {"EST+5", "2024-03-05T08:07:09-05:00"},
      {"IST-5:30", "2024-03-05T18:37:09+05:30"},
  };
  for (const Case& c : cases) {
    useZone(c.zone);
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
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::nanoseconds>(fractional->time_since_epoch()).count() %
          1000000000,
      123456789);

  for (const char* bad :
       {"", "2024-03-05", "2024-03-05 13:07:09Z", "2024-03-05T13:07:09", "2024-02-30T13:07:09Z",
        "2024-03-05T24:00:00Z", "2024-03-05T13:07:09+0100", "2024-03-05T13:07:09.Z",
        "2024-03-05T13:07:09Zjunk", "24-03-05T13:07:09Z"}) {
    auto parsed = ParseTimeString(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_NE(parsed.error().message.find(bad), std::string::npos);
  }
}

// Years the format allows but a TimePoint cannot hold read as its ends, so
// that an expiry in 1036 is long past and one in 9999 far ahead, instead of
// wrapping around (an overflow).
TEST(ParseTimeString, TimesBeyondWhatATimePointHoldsReadAsItsEnds) {
  struct Case {
    const char* text;
    TimePoint expected;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"1036-01-01T00:00:00Z", TimePoint::min()},
           {"0000-01-01T00:00:00.5Z", TimePoint::min()},
           {"9999-12-31T23:59:59.999999999Z", TimePoint::max()},
           {"2262-04-11T23:47:16-01:00", TimePoint::max()},
       }) {
    auto parsed = ParseTimeString(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
  // The ends format as the times they stand for.
  EXPECT_EQ(FormatTime(TimePoint::min()).substr(0, 10), "1677-09-21");
  EXPECT_EQ(FormatTime(TimePoint::max()).substr(0, 10), "2262-04-11");
  // Just inside both ends, times are exact.
  EXPECT_EQ(FormatTime(ParseTimeString("1678-01-01T00:00:00Z").value()), "1678-01-01T00:00:00Z");
  EXPECT_EQ(FormatTime(ParseTimeString("2262-01-01T00:00:00Z").value()), "2262-01-01T00:00:00Z");
}

TEST(FlipACoin, GivesBothSides) {
  int seen[2] = {0, 0};
  for (int i = 0; i < 200; ++i)
    ++seen[flipACoin()];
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

namespace quorvel {
namespace {

struct Sample {
  std::string Name;
  int64_t Count = 0;
  int64_t Stamp = 0;
  std::vector<std::string> Tags;
  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("name", &Sample::Name),
                      common::json::Field("count", &Sample::Count, common::json::kOmitEmpty),
                      common::json::Field("stamp", &Sample::Stamp, common::json::kAsString),
                      common::json::Field("tags", &Sample::Tags, common::json::kOmitEmpty));
};

TEST(JsonConversions, RecordToMapAndBack) {
  const Sample sample{"a", 2000000, 1700000000, {"x", "y"}};
  auto map = ConvertTypeToMap(sample);
  ASSERT_TRUE(map.has_value());
  EXPECT_TRUE(map->at("count").is_double());  // generic numbers are doubles
  EXPECT_EQ(map->at("stamp").as_string(), "1700000000");
  EXPECT_EQ(*common::json::Write(*map),
            R"({"count":2e+06,"name":"a","stamp":"1700000000","tags":["x","y"]})");

  Sample back;
  ASSERT_TRUE(ConvertMapToType(*map, back).has_value());
  EXPECT_EQ(back.Count, 2000000);
  EXPECT_EQ(back.Stamp, 1700000000);
  EXPECT_EQ(back.Tags, sample.Tags);

  common::json::Object wrong;
  wrong["count"] = "many";
  EXPECT_FALSE(ConvertMapToType(wrong, back).has_value());
  EXPECT_EQ(back.Count, 2000000);  // a failed conversion changes nothing
}

TEST(JsonConversions, DocSizeIsTheCompactLength) {
  EXPECT_EQ(GetDocSize(Sample{"a", 0, 5, {}}).value(),
            std::string(R"({"name":"a","stamp":"5"})").size());
  EXPECT_EQ(GetDocSize(std::string("ab")).value(), 4u);
  EXPECT_FALSE(GetDocSize(std::numeric_limits<double>::quiet_NaN()).has_value());
}

}  // namespace
}  // namespace quorvel

#include "docstore/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace docstore::log {
namespace {

using ::testing::MatchesRegex;

// Turns the verbose switch to the wanted value for one test and back after.
class StoreLogTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = VerboseLog.load(); }
  void TearDown() override { VerboseLog = saved_; }

  template <class Fn>
  static std::string Captured(Fn fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
  }

  // Texts no earlier CritNoRepeat call of this process has used, even when
  // the tests run repeatedly.
  static std::string Unique(const std::string& text) {
    static int counter = 0;
    return text + " #" + std::to_string(++counter);
  }

  bool saved_ = false;
};

TEST_F(StoreLogTest, LinesStartWithTheLocalDateAndTime) {
  const std::string out = Captured([] { Noticef("notice %s %d", "text", 42); });
  EXPECT_THAT(out, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                "notice text 42\n"));
}

TEST_F(StoreLogTest, VerboseSwitchGatesInfoAndCritButNotNotice) {
  struct Case {
    bool verbose;
    bool infoWritten;
    bool noticeWritten;
    bool critWritten;
  };
  const Case cases[] = {{false, false, true, false}, {true, true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verbose);
    VerboseLog = c.verbose;
    const std::string tag = c.verbose ? "on" : "off";
    EXPECT_EQ(!Captured([&] { Infof("info %s", tag.c_str()); }).empty(), c.infoWritten);
    EXPECT_EQ(!Captured([&] { Noticef("notice %s", tag.c_str()); }).empty(), c.noticeWritten);
    const std::string crit = Unique("gate test crit");
    EXPECT_EQ(!Captured([&] { CritNoRepeat("%s", crit.c_str()); }).empty(), c.critWritten);
  }
}

TEST_F(StoreLogTest, CritNoRepeatWritesATextOnceUntilTheHistoryEmpties) {
  VerboseLog = true;
  // The process-wide history may already hold texts from other tests, so
  // the first call may itself empty it; from the second call on the text is
  // remembered for certain.
  const std::string text = Unique("repeat test text");
  auto write = [&] { CritNoRepeat("%s", text.c_str()); };
  Captured(write);
  Captured(write);
  EXPECT_EQ(Captured(write), "");

  // Another 101 different texts must empty the history at least once after
  // the text was remembered, so it is written again.
  for (std::size_t i = 0; i <= kCritHistoryLimit; ++i) {
    const std::string filler = Unique("filler");
    Captured([&] { CritNoRepeat("%s", filler.c_str()); });
  }
  EXPECT_THAT(Captured(write), ::testing::HasSubstr(text));
}

TEST(NoRepeatFilter, RemembersUpToTheLimitThenForgetsEverything) {
  NoRepeatFilter filter;
  EXPECT_TRUE(filter.ShouldWrite("first"));
  EXPECT_FALSE(filter.ShouldWrite("first"));
  // 99 more texts fill the history to exactly the limit: nothing forgotten.
  for (int i = 0; i < 99; ++i)
    EXPECT_TRUE(filter.ShouldWrite("text " + std::to_string(i)));
  EXPECT_FALSE(filter.ShouldWrite("first"));
  // The 101st different text empties it, so "first" is new again.
  EXPECT_TRUE(filter.ShouldWrite("one too many"));
  EXPECT_TRUE(filter.ShouldWrite("first"));
  EXPECT_FALSE(filter.ShouldWrite("first"));
}

}  // namespace
}  // namespace docstore::log

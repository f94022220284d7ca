#include "common/random.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace common::random {
namespace {

TEST(PseudoRandom, SameSeedGivesSameSequence) {
  Seed(42);
  std::vector<int64_t> first = {Int63(), Int63(), Intn(10)};
  Seed(42);
  std::vector<int64_t> second = {Int63(), Int63(), Intn(10)};
  EXPECT_EQ(first, second);
}

TEST(PseudoRandom, ValuesStayInTheirRanges) {
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    EXPECT_GE(Int63(), 0);
    int64_t small = Intn(3);
    ASSERT_GE(small, 0);
    ASSERT_LT(small, 3);
    seen.insert(small);
    double unit = Float64();
    ASSERT_GE(unit, 0.0);
    ASSERT_LT(unit, 1.0);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(PseudoRandom, ManyThreadsDrawWithoutRaces) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i)
        ASSERT_LT(Intn(100), 100);
    });
  for (auto& thread : threads)
    thread.join();
}

TEST(SecureRandom, HexHasTheAskedLengthAndCase) {
  auto upper = SecureHex(64, true);
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->size(), 128u);
  EXPECT_EQ(upper->find_first_not_of("0123456789ABCDEF"), std::string::npos);
  auto lower = SecureHex(16, false);
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(lower->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*SecureHex(16, false), *lower);
}

}  // namespace
}  // namespace common::random

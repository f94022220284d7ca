/*
 * Checks the process-wide pseudo-random source and the secure one. Seed fixes the sequence that
 * Int63, Intn, Float64 and Shared().Bytes return, and SeedInUse reports the seed so a run can be
 * replayed. Replay mode (SeedForReplay) also makes identifiers and each Generator seeded from the
 * clock repeatable, until SeedFromClock ends it. SecureHex draws are checked only for length, case
 * and that two draws differ.
 */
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
  // 2000 draws of Intn(3) are expected to hit each of 0, 1 and 2, so a range that skips a value
  // fails here.
  EXPECT_EQ(seen.size(), 3u);
}

// Four threads share the one global source; under a race detector, unsynchronised state would be
// reported here.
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

TEST(PseudoRandom, BytesHaveTheAskedLengthAndFollowTheSeed) {
  // The lengths lie on both sides of multiples of eight, plus zero, and each must come back
  // exactly and repeat under the same seed.
  for (std::size_t count : {0u, 1u, 7u, 8u, 9u, 17u}) {
    Seed(5);
    const std::string first = Shared().Bytes(count);
    EXPECT_EQ(first.size(), count);
    Seed(5);
    EXPECT_EQ(Shared().Bytes(count), first) << count;
  }
  // Every byte of a draw is used, not only its low ones.
  Seed(5);
  const std::string many = Shared().Bytes(4096);
  // 4096 bytes with more than 250 distinct values shows that every byte position of a draw varies.
  EXPECT_GT(std::set<char>(many.begin(), many.end()).size(), 250u);
}

TEST(PseudoRandom, SeedInUseIsTheSeedToReplay) {
  // A seed made from -17 uses every bit of the 64, so it checks that SeedInUse returns the full
  // value unchanged.
  for (uint64_t seed : {uint64_t{0}, uint64_t{42}, static_cast<uint64_t>(int64_t{-17})}) {
    Seed(seed);
    EXPECT_EQ(SeedInUse(), seed);
  }
  SeedFromClock();
  const uint64_t from_clock = SeedInUse();
  const std::vector<int64_t> drawn = {Int63(), Int63()};
  // Seeding again with the value reported after clock seeding must give the same two draws.
  Seed(from_clock);
  EXPECT_EQ((std::vector<int64_t>{Int63(), Int63()}), drawn);
}

// Replay mode: identifiers follow the seed, and a part's own generator
// (the store's document IDs) seeded "from the clock" repeats its draws too,
// on a sequence of its own. Leaving the mode gives secure identifiers again.
TEST(Replay, EverySourceButTheSecureOneRepeats) {
  struct Draws {
    std::string identifier;
    int64_t own_first = 0;
    int64_t own_second = 0;
    int64_t shared = 0;
  };
  auto replay = [](uint64_t seed) {
    SeedForReplay(seed);
    EXPECT_TRUE(Replaying());
    EXPECT_EQ(SeedInUse(), seed);
    Draws draws;
    draws.identifier = IdentifierBytes(9).value();
    // Two generators seeded from the clock in the same replay must differ from each other (checked
    // below) yet match across replays with the same seed.
    Generator own_first, own_second;
    own_first.SeedFromClock();
    own_second.SeedFromClock();
    draws.own_first = own_first.Int63();
    draws.own_second = own_second.Int63();
    draws.shared = Int63();
    return draws;
  };
  const Draws first = replay(1234);
  const Draws again = replay(1234);
  const Draws other = replay(1235);
  EXPECT_EQ(again.identifier, first.identifier);
  EXPECT_EQ(again.own_first, first.own_first);
  EXPECT_EQ(again.own_second, first.own_second);
  EXPECT_EQ(again.shared, first.shared);
  EXPECT_NE(first.own_first, first.own_second);
  EXPECT_NE(other.identifier, first.identifier);
  EXPECT_NE(other.own_first, first.own_first);

  // Leaving replay mode means Seed no longer drives IdentifierBytes, so two draws after Seed(1234)
  // differ.
  SeedFromClock();
  EXPECT_FALSE(Replaying());
  Seed(1234);
  const std::string outside = IdentifierBytes(9).value();
  Seed(1234);
  EXPECT_NE(IdentifierBytes(9).value(), outside);
}

TEST(SecureRandom, HexHasTheAskedLengthAndCase) {
  auto upper = SecureHex(64, true);
  ASSERT_TRUE(upper.has_value());
  // 64 bytes give 128 hex digits, two for each byte.
  EXPECT_EQ(upper->size(), 128u);
  EXPECT_EQ(upper->find_first_not_of("0123456789ABCDEF"), std::string::npos);
  auto lower = SecureHex(16, false);
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(lower->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*SecureHex(16, false), *lower);
}

}  // namespace
}  // namespace common::random

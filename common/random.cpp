#include "common/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>

namespace common::random {
namespace {

// Replay mode: set while the program starts, read by any thread.
std::atomic<bool> g_replaying{false};
std::atomic<uint64_t> g_replay_seed{0};
// How many seeds have been derived from the replay seed so far.
std::atomic<uint64_t> g_derived_seeds{0};

uint64_t clockNanoseconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// A well-mixed 64-bit value of `x` (the SplitMix64 finaliser), so that seeds
// derived from one replay seed start unrelated sequences.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The seed a generator takes instead of the clock: in replay mode the n-th
// such request gets the n-th value derived from the replay seed, so a part's
// own generator (the store's document IDs) repeats its draws as well.
uint64_t clockOrReplaySeed() {
  if (!g_replaying.load()) return clockNanoseconds();
  const uint64_t n = g_derived_seeds.fetch_add(1) + 1;
  return mix(g_replay_seed.load() ^ mix(n));
}

}  // namespace

Generator::Generator() : seed_(clockOrReplaySeed()) {
  engine_.seed(seed_);
}

void Generator::Seed(uint64_t seed) {
  MutexLock lock(mu_);
  engine_.seed(seed);
  seed_ = seed;
}

void Generator::SeedFromClock() {
  Seed(clockOrReplaySeed());
}

uint64_t Generator::SeedInUse() {
  MutexLock lock(mu_);
  return seed_;
}

std::string Generator::Bytes(std::size_t count) {
  std::string bytes;
  bytes.reserve(count);
  MutexLock lock(mu_);
  while (bytes.size() < count) {
    uint64_t value = engine_();
    for (int i = 0; i < 8 && bytes.size() < count; ++i, value >>= 8)
      bytes.push_back(static_cast<char>(value & 0xff));
  }
  return bytes;
}

uint64_t Generator::draw() {
  MutexLock lock(mu_);
  return engine_();
}

int64_t Generator::Int63() {
  return static_cast<int64_t>(draw() >> 1);
}

int64_t Generator::Intn(int64_t n) {
  // Rejection sampling keeps every value equally likely.
  const uint64_t bound = static_cast<uint64_t>(n);
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  uint64_t value = draw();
  while (value >= limit)
    value = draw();
  return static_cast<int64_t>(value % bound);
}

double Generator::Float64() {
  return static_cast<double>(draw() >> 11) * 0x1.0p-53;
}

Generator& Shared() {
  static Generator instance;
  return instance;
}

void Seed(uint64_t seed) {
  Shared().Seed(seed);
}

void SeedFromClock() {
  g_replaying.store(false);
  Shared().SeedFromClock();
}

void SeedForReplay(uint64_t seed) {
  Generator& shared = Shared();  // made before the mode changes
  g_replay_seed.store(seed);
  g_derived_seeds.store(0);
  g_replaying.store(true);
  shared.Seed(seed);
}

bool Replaying() {
  return g_replaying.load();
}

uint64_t SeedInUse() {
  return Shared().SeedInUse();
}

int64_t Int63() {
  return Shared().Int63();
}

int64_t Intn(int64_t n) {
  return Shared().Intn(n);
}

double Float64() {
  return Shared().Float64();
}

Result<std::string> SecureBytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return Fail(std::string("secure random source: ") + text);
  }
  return bytes;
}

namespace {

// Two hexadecimal digits per byte of `bytes`, or the source's error.
Result<std::string> hexOf(Result<std::string> bytes, bool upper_case) {
  if (!bytes) return Fail(bytes.error());
  const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes->size() * 2);
  for (unsigned char b : *bytes) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 0xf]);
  }
  return hex;
}

}  // namespace

Result<std::string> SecureHex(std::size_t byte_count, bool upper_case) {
  return hexOf(SecureBytes(byte_count), upper_case);
}

Result<std::string> IdentifierBytes(std::size_t count) {
  if (Replaying()) return Shared().Bytes(count);
  return SecureBytes(count);
}

Result<std::string> IdentifierHex(std::size_t byte_count) {
  return hexOf(IdentifierBytes(byte_count), /*upper_case=*/true);
}

}  // namespace common::random

#include "common/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <chrono>
#include <mutex>
#include <random>

namespace common::random {
namespace {

struct PseudoRandomSource {
  std::mutex mu;  // guards engine: every draw and every reseed holds it
  std::mt19937_64 engine{
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
};

PseudoRandomSource& source() {
  static PseudoRandomSource instance;
  return instance;
}

uint64_t draw() {
  auto& s = source();
  std::lock_guard lock(s.mu);
  return s.engine();
}

}  // namespace

void Seed(uint64_t seed) {
  auto& s = source();
  std::lock_guard lock(s.mu);
  s.engine.seed(seed);
}

void SeedFromClock() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  Seed(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

int64_t Int63() {
  return static_cast<int64_t>(draw() >> 1);
}

int64_t Intn(int64_t n) {
  // Rejection sampling keeps every value equally likely.
  const uint64_t bound = static_cast<uint64_t>(n);
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  uint64_t value = draw();
  while (value >= limit)
    value = draw();
  return static_cast<int64_t>(value % bound);
}

double Float64() {
  return static_cast<double>(draw() >> 11) * 0x1.0p-53;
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

Result<std::string> SecureHex(std::size_t byte_count, bool upper_case) {
  auto bytes = SecureBytes(byte_count);
  if (!bytes) return Fail(bytes.error());
  const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  hex.reserve(byte_count * 2);
  for (unsigned char b : *bytes) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 0xf]);
  }
  return hex;
}

}  // namespace common::random

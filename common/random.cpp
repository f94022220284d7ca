#include "common/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <chrono>

namespace common::random {
namespace {

uint64_t clockNanoseconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace

Generator::Generator() : engine_(clockNanoseconds()) {}

void Generator::Seed(uint64_t seed) {
  std::lock_guard lock(mu_);
  engine_.seed(seed);
}

void Generator::SeedFromClock() {
  Seed(clockNanoseconds());
}

uint64_t Generator::draw() {
  std::lock_guard lock(mu_);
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
  Shared().SeedFromClock();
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

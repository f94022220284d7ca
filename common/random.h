// The process-wide random sources.
//
// Pseudo-random: one generator for every random choice that is not an
// identifier (device types, models, colours, coin flips, Retry-After seconds).
// It is seeded from the clock at start-up and may be seeded again. A part
// whose draws must not disturb that sequence (the document store's document
// IDs) keeps a `Generator` of its own.
// Secure: OpenSSL's generator, for identifiers (serial numbers, session
// tokens, profile UUIDs) that an outsider must not predict.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

#include "common/error.h"

namespace common::random {

// A pseudo-random generator that any thread may draw from: every draw and
// every reseed holds `mu_`. Starts seeded from the clock.
class Generator {
 public:
  Generator();
  void Seed(uint64_t seed);
  void SeedFromClock();
  // A uniformly chosen integer in [0, 2^63).
  int64_t Int63();
  // A uniformly chosen integer in [0, n). REQUIRES: n > 0.
  int64_t Intn(int64_t n);
  // A uniformly chosen double in [0, 1).
  double Float64();

 private:
  uint64_t draw();

  std::mutex mu_;  // guards engine_
  std::mt19937_64 engine_;
};

// The process-wide pseudo-random source the functions below draw from.
Generator& Shared();

// Reseeds the pseudo-random source.
void Seed(uint64_t seed);
// Reseeds it with the current time in nanoseconds since the Unix epoch.
void SeedFromClock();

// A uniformly chosen integer in [0, 2^63).
int64_t Int63();
// A uniformly chosen integer in [0, n). REQUIRES: n > 0.
int64_t Intn(int64_t n);
// A uniformly chosen double in [0, 1).
double Float64();

// `count` bytes from the secure source, or the OpenSSL error.
Result<std::string> SecureBytes(std::size_t count);
// `byte_count` secure bytes written as hexadecimal digits (two per byte).
Result<std::string> SecureHex(std::size_t byte_count, bool upper_case);

}  // namespace common::random

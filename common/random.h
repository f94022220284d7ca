// The process-wide random sources.
//
// Pseudo-random: one generator for every random choice that is not a secret
// (device types, models, colours, coin flips, Retry-After seconds, random
// deletions). It is seeded from the clock at start-up, or with a seed the
// user gives (-seed) to replay a run. A part whose draws must not disturb
// that sequence (the document store's document IDs) keeps a `Generator` of
// its own.
// Secure: OpenSSL's generator, for values an outsider must not predict
// (session tokens, secrets, nonces) and, outside replay mode, for the
// identifiers made for devices and profiles (serial numbers, profile UUIDs).
//
// Replay mode (SeedForReplay): the identifiers come from the pseudo-random
// source too, and a generator of a part's own is seeded from the replay seed
// instead of the clock, so that the same seed and the same sequence of calls
// give the same draws everywhere. Secrets never change source.
//
// Thread safety: every function may be called from any thread. Replay mode
// is switched on or off while the program starts, before other threads draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include "common/error.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace common::random {

// A pseudo-random generator that any thread may draw from: every draw and
// every reseed holds `mu_`. Starts seeded as by SeedFromClock.
class Generator {
 public:
  Generator();
  void Seed(uint64_t seed);
  // Reseeds from the clock; in replay mode, from the next seed derived from
  // the replay seed instead (the same for the same order of calls).
  void SeedFromClock();
  // The seed last given to this generator.
  uint64_t SeedInUse();
  // A uniformly chosen integer in [0, 2^63).
  int64_t Int63();
  // A uniformly chosen integer in [0, n). REQUIRES: n > 0.
  int64_t Intn(int64_t n);
  // A uniformly chosen double in [0, 1).
  double Float64();
  // `count` uniformly chosen bytes.
  std::string Bytes(std::size_t count);

 private:
  uint64_t draw() EXCLUDES(mu_);

  Mutex mu_;
  std::mt19937_64 engine_ GUARDED_BY(mu_);
  uint64_t seed_ GUARDED_BY(mu_) = 0;
};

// The process-wide pseudo-random source the functions below draw from.
Generator& Shared();

// Reseeds the pseudo-random source; the mode stays as it is.
void Seed(uint64_t seed);
// Leaves replay mode and reseeds the pseudo-random source with the current
// time in nanoseconds since the Unix epoch.
void SeedFromClock();
// Reseeds the pseudo-random source with `seed` and enters replay mode.
void SeedForReplay(uint64_t seed);
// Whether the process is in replay mode.
bool Replaying();
// The seed the pseudo-random source was last given, from the clock or not:
// the value that replays the run's choices.
uint64_t SeedInUse();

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

// `count` bytes for an identifier the simulator makes for a device or a
// profile: from the pseudo-random source in replay mode, else from the
// secure source (its error, if it fails). Never for a secret.
Result<std::string> IdentifierBytes(std::size_t count);
// `byte_count` of those bytes written as upper-case hexadecimal digits.
Result<std::string> IdentifierHex(std::size_t byte_count);

}  // namespace common::random

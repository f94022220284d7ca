// What the simulator's benchmarks share: a temporary store directory and the
// best-of-n timing.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace bench {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class BenchDir {
 public:
  explicit BenchDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;

  std::string store() const { return (path_ / "store").string(); }

 private:
  std::filesystem::path path_;
};

// The best of `runs` timings of `work`, in seconds: the least disturbed run
// on a shared, noisy machine.
inline double best(int runs, const std::function<void()>& work) {
  double fastest = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    fastest = std::min(
        fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return fastest;
}

}  // namespace bench

// The simulator clock, read on every request, as ratios against reading the
// system clock directly (the baseline, measured in the same run): Now, the
// Unix time and the time string the handlers use, and Now read while another
// thread keeps moving the clock (moves are rare in use; this is the worst
// case for the readers, which take no lock).
// Usage: clock_bench [reads]   (default: 10000000)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "bench/server/bench_support.h"
#include "server/base/sim_clock.h"
#include "server/base/utility.h"

namespace {

using bench::best;
using namespace std::chrono_literals;

// Keeps the compiler from dropping the reads.
std::atomic<int64_t> g_sink{0};

double timeReads(int reads, const std::function<int64_t()>& read) {
  return best(5, [&] {
    int64_t sum = 0;
    for (int i = 0; i < reads; ++i)
      sum += read();
    g_sink += sum;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::atoi(argv[1]) : 10'000'000;
  const double system =
      timeReads(reads, [] { return std::chrono::system_clock::now().time_since_epoch().count(); });
  struct Case {
    const char* name;
    std::function<int64_t()> read;
  };
  const std::vector<Case> cases = {
      {"sim_clock::Now", [] { return quorvel::sim_clock::Now().time_since_epoch().count(); }},
      {"CurrentUnixTime", [] { return quorvel::CurrentUnixTime(); }},
      {"CurrentTimeString",
       [] { return static_cast<int64_t>(quorvel::CurrentTimeString().size()); }},
  };
  std::printf("%d reads; baseline: std::chrono::system_clock::now %.2f ns a read\n", reads,
              system / reads * 1e9);
  std::printf("  %-34s %12s %18s\n", "read", "ns a read", "read / baseline");
  for (const Case& c : cases) {
    const double seconds = timeReads(reads, c.read);
    std::printf("  %-34s %12.2f %17.2fx\n", c.name, seconds / reads * 1e9, seconds / system);
  }

  std::atomic<bool> done{false};
  std::thread mover([&] {
    while (!done) {
      (void)quorvel::sim_clock::Advance(1s);
      std::this_thread::sleep_for(100us);
    }
  });
  const double moving =
      timeReads(reads, [] { return quorvel::sim_clock::Now().time_since_epoch().count(); });
  done = true;
  mover.join();
  std::printf("  %-34s %12.2f %17.2fx\n", "sim_clock::Now, clock moving", moving / reads * 1e9,
              moving / system);
  return 0;
}

#include "server/base/sim_clock.h"

#include <atomic>
#include <mutex>
#include <string>

namespace quorvel::sim_clock {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Nanoseconds added to the system clock. Read lock-free by every request;
// written only under g_move_mu.
std::atomic<int64_t> g_offset_ns{0};
// Serialises moves, so that each one checks and stores against the offset it
// read. Held for no more than that; nothing else is locked under it.
std::mutex g_move_mu;

TimePoint systemNow() {
  return system_clock::now();
}

// The latest time a move may reach, measured from the system time.
TimePoint latestTime(TimePoint system_now) {
  return system_now + std::chrono::duration_cast<system_clock::duration>(kLongestMove);
}

}  // namespace

TimePoint Now() {
  return systemNow() + std::chrono::duration_cast<system_clock::duration>(
                           nanoseconds(g_offset_ns.load(std::memory_order_relaxed)));
}

nanoseconds Offset() {
  return nanoseconds(g_offset_ns.load(std::memory_order_relaxed));
}

int64_t OffsetSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(Offset()).count();
}

common::Result<Jump> Advance(nanoseconds by) {
  if (by <= nanoseconds::zero()) return common::Fail("the clock only moves forward");
  std::lock_guard lock(g_move_mu);
  const TimePoint system_now = systemNow();
  const nanoseconds offset(g_offset_ns.load());
  const TimePoint from = system_now + offset;
  if (by > kLongestMove || from + by > latestTime(system_now))
    return common::Fail("the clock cannot move that far ahead");
  const TimePoint to = from + by;
  g_offset_ns.store((offset + by).count());
  return Jump{.from = from, .to = to};
}

common::Result<Jump> MoveTo(TimePoint to) {
  std::lock_guard lock(g_move_mu);
  const TimePoint system_now = systemNow();
  const nanoseconds offset(g_offset_ns.load());
  const TimePoint from = system_now + offset;
  if (UnixSeconds(to) < UnixSeconds(from)) {
    return common::Fail("the clock never goes back: " + FormatTime(to) +
                        " is before the simulator's time " + FormatTime(from));
  }
  if (to > latestTime(system_now)) return common::Fail("the clock cannot move that far ahead");
  // A time within the current second would move the clock back by the part
  // of the second already gone: it stays.
  if (to <= from) return Jump{.from = from, .to = from};
  g_offset_ns.store((to - system_now).count());
  return Jump{.from = from, .to = to};
}

common::Status StartAt(TimePoint start) {
  std::lock_guard lock(g_move_mu);
  const TimePoint system_now = systemNow();
  // Compared in seconds: a time near either end of what a TimePoint holds
  // must not overflow the subtraction.
  const auto distance = std::chrono::floor<std::chrono::seconds>(start).time_since_epoch() -
                        std::chrono::floor<std::chrono::seconds>(system_now).time_since_epoch();
  if (distance > kLongestMove || distance < -kLongestMove)
    return common::Fail("the clock cannot start more than 100 years from the system time");
  g_offset_ns.store(std::chrono::duration_cast<nanoseconds>(start - system_now).count());
  return common::Ok();
}

common::Result<std::chrono::seconds> ParseDuration(std::string_view text) {
  auto bad = [&] {
    return common::Fail("duration \"" + std::string(text) +
                        "\": want a positive whole number and one unit of s, m, h or d, "
                        "e.g. 90s, 25h, 8d");
  };
  if (text.size() < 2) return bad();
  int64_t unit_seconds = 0;
  switch (text.back()) {
    case 's':
      unit_seconds = 1;
      break;
    case 'm':
      unit_seconds = 60;
      break;
    case 'h':
      unit_seconds = 3600;
      break;
    case 'd':
      unit_seconds = 86400;
      break;
    default:
      return bad();
  }
  const std::string_view digits = text.substr(0, text.size() - 1);
  int64_t count = 0;
  for (char digit : digits) {
    if (digit < '0' || digit > '9') return bad();
    count = count * 10 + (digit - '0');
    // Checked at every digit, so the count never overflows.
    if (count > kLongestMove.count() / unit_seconds)
      return common::Fail("duration \"" + std::string(text) +
                          "\": longer than the clock may move at once (100 years)");
  }
  if (count <= 0) return bad();
  return std::chrono::seconds(count * unit_seconds);
}

}  // namespace quorvel::sim_clock

#include "server/base/utility.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <unordered_set>

#include "common/random.h"
#include "server/base/local_time.h"
#include "server/base/sim_clock.h"

namespace quorvel {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

bool readDigits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatTime(TimePoint time) {
  // Every second a time point holds has its place in the C library's years.
  return FormatLocalSeconds(system_clock::to_time_t(time)).value_or("");
}

std::string CurrentTimeString() {
  return CurrentTimeString(sim_clock::Now());
}

std::string CurrentTimeString(TimePoint now) {
  // Every logged exchange asks for the time: each thread formats a second
  // once and keeps the text until the clock moves on.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const std::time_t second = system_clock::to_time_t(now);
  if (second != cached_second) {
    cached = FormatTime(now);
    cached_second = second;
  }
  return cached;
}

int64_t UnixSeconds(TimePoint time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

int64_t CurrentUnixTime() {
  return UnixSeconds(sim_clock::Now());
}

common::Result<TimePoint> ParseTimeString(std::string_view text) {
  auto bad = [&] {
    return common::Fail("parsing time \"" + std::string(text) +
                        "\": not in the format 2006-01-02T15:04:05Z07:00");
  };
  int year, month, day, hour, minute, second;
  if (!readDigits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !readDigits(text, 5, 2, month) || text[7] != '-' || !readDigits(text, 8, 2, day) ||
      text[10] != 'T' || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
      !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second))
    return bad();

  std::size_t at = 19;
  long long nanos = 0;
  if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
    std::size_t digits = 0;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits)
      if (digits < 9) nanos = nanos * 10 + (text[at] - '0');
    if (digits == 0) return bad();
    for (; digits < 9; ++digits)
      nanos *= 10;
  }

  long offset_seconds = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int offset_hours, offset_minutes;
    if (!readDigits(text, at + 1, 2, offset_hours) || at + 3 >= text.size() ||
        text[at + 3] != ':' || !readDigits(text, at + 4, 2, offset_minutes) || offset_hours > 23 ||
        offset_minutes > 59)
      return bad();
    offset_seconds = (offset_hours * 3600L + offset_minutes * 60L) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return bad();
  }
  if (at != text.size()) return bad();

  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  const auto utc = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                   std::chrono::minutes(minute) + seconds(second) - seconds(offset_seconds);
  // A TimePoint counts nanoseconds in 64 bits, which reaches from 1677 to
  // 2262; a time outside that (the format allows years 0000 to 9999) is held
  // as the nearest end, which still compares correctly with any time the
  // simulator meets, rather than wrapping around.
  constexpr auto kFirst = std::chrono::duration_cast<seconds>(TimePoint::min().time_since_epoch());
  constexpr auto kLast = std::chrono::duration_cast<seconds>(TimePoint::max().time_since_epoch());
  const seconds since_epoch = utc.time_since_epoch();
  if (since_epoch <= kFirst) return TimePoint::min();
  if (since_epoch >= kLast) return TimePoint::max();
  return TimePoint(std::chrono::duration_cast<system_clock::duration>(since_epoch) +
                   std::chrono::nanoseconds(nanos));
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

int flipACoin() {
  return static_cast<int>(common::random::Intn(2));
}

std::vector<std::string> deleteOccurrences(const std::vector<std::string>& list,
                                           const std::vector<std::string>& remove) {
  // A set, not a search of `remove` per item: both lists may hold tens of
  // thousands of serial numbers.
  const std::unordered_set<std::string_view> removed(remove.begin(), remove.end());
  std::vector<std::string> kept;
  for (const std::string& item : list)
    if (!removed.contains(item)) kept.push_back(item);
  return kept;
}

}  // namespace quorvel

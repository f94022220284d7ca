// Helpers shared by the handlers and the store: the program's time format,
// the coin flip, JSON conversions between records and generic objects, and
// list filtering.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json/record.h"

namespace quorvel {

using TimePoint = std::chrono::system_clock::time_point;

// The program's time format: RFC 3339 with whole seconds in the local zone,
// "Z" when the local offset is zero, otherwise a signed "+hh:mm" offset,
// e.g. 2024-03-05T14:07:09+01:00.
std::string CurrentTimeString();
// The same for `now`, a reading of the clock the caller also needs
// otherwise; each thread formats a second once, so it is meant for the
// current time only (FormatTime formats any time).
std::string CurrentTimeString(TimePoint now);
// Whole seconds since the Unix epoch of `time` (of now), as stored in
// Mod_timestamp, cursors and OAuth timestamps.
int64_t UnixSeconds(TimePoint time);
int64_t CurrentUnixTime();
std::string FormatTime(TimePoint time);
// Reads the time format back; fractional seconds are accepted. Anything else
// is an error naming the text. A time before 1677-09-22 or after 2262-04-11
// (beyond what a TimePoint holds) reads as TimePoint::min() or max().
common::Result<TimePoint> ParseTimeString(std::string_view text);

// 0 or 1 with equal chance, from the process-wide pseudo-random source.
int flipACoin();

// A record (or any encodable value) as a generic JSON object: encoded and
// decoded again, so numbers become doubles and nested records objects.
template <class T>
common::Result<common::json::Object> ConvertTypeToMap(const T& value) {
  auto text = common::json::Encode(value);
  if (!text) return common::Fail(text.error());
  auto generic = common::json::Parse(*text);
  if (!generic) return common::Fail(generic.error());
  if (!generic->is_object()) return common::Fail("json: value is not an object");
  return std::move(generic->as_object());
}

// The reverse: a generic object decoded into `record`. It reads the object
// directly rather than through its text, so that an integer field holding
// 1000000 or more (written as 1e+06 in text) still comes back.
template <class T>
common::Status ConvertMapToType(const common::json::Object& object, T& record) {
  return common::json::DecodeValue(common::json::Value(object), record);
}

// The length in bytes of the value's compact JSON encoding.
template <class T>
common::Result<std::size_t> GetDocSize(const T& value) {
  auto text = common::json::Encode(value);
  if (!text) return common::Fail(text.error());
  return text->size();
}

// `text` without leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string_view trimSpace(std::string_view text);

// The strings of `list` that are not in `remove`, in their order, duplicates
// kept; an empty list when nothing remains.
std::vector<std::string> deleteOccurrences(const std::vector<std::string>& list,
                                           const std::vector<std::string>& remove);

}  // namespace quorvel

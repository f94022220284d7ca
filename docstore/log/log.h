// The store log: the document store's own messages, one line each on standard
// error, each line starting with the local date and time in the layout
// "2006/01/02 15:04:05 " (year/month/day hours:minutes:seconds and a space).
//
// Formats are printf formats. The store's "%v" of an error is written as "%s"
// with the error's message.
//
// Thread safety: every function here may be called from any thread. A line
// is written with a single write so that lines from different threads do not
// interleave.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <unordered_set>

namespace docstore::log {

// Off by default and never switched on by the program itself; tests and
// debugging sessions turn it on to see Infof and CritNoRepeat messages.
extern std::atomic<bool> VerboseLog;

// Writes the message when VerboseLog is on; otherwise does nothing.
void Infof(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Always writes the message.
void Noticef(const char* format, ...) __attribute__((format(printf, 1, 2)));

// When VerboseLog is on, writes the message unless the same text was written
// before; the memory of written texts is emptied once it holds more than
// kCritHistoryLimit texts, so a message may then appear again.
void CritNoRepeat(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline constexpr std::size_t kCritHistoryLimit = 100;

// The memory behind CritNoRepeat, usable on its own. Not thread-safe: the
// process-wide instance is guarded by the log's critLock.
class NoRepeatFilter {
 public:
  // True when `text` was not seen since the memory was last emptied; records
  // it. Empties the memory when it then holds more than kCritHistoryLimit
  // texts.
  bool ShouldWrite(const std::string& text);

 private:
  std::unordered_set<std::string> critHistory;
};

// The "2006/01/02 15:04:05 " prefix for the current local time.
std::string DateTimePrefix();

}  // namespace docstore::log

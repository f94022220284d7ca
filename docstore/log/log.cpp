/*
 * Formats printf-style arguments with FormatV and writes each result through WriteLine, which
 * prefixes DateTimePrefix's local time and ensures a trailing newline before writing to standard
 * error. Infof and CritNoRepeat return before formatting unless VerboseLog is set, and
 * CritNoRepeat also passes the text through one process-wide NoRepeatFilter under critLock.
 */
#include "docstore/log/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace docstore::log {

// Read with relaxed ordering because it only gates whether a line is written and publishes no
// other data.
std::atomic<bool> VerboseLog{false};

namespace {

// Guards critFilter: CritNoRepeat is called from any thread.
common::Mutex critLock;
NoRepeatFilter critFilter GUARDED_BY(critLock);

// Measures the length with a first vsnprintf on a copy, because that pass consumes the va_list,
// then formats into a string of exactly that length; size()+1 lets the null terminator land in the
// string's own terminator slot. A failed or empty format yields an empty string.
std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return std::string();
  std::string text(static_cast<std::size_t>(length), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

// One write(2) per line keeps concurrent lines whole.
void WriteLine(const std::string& message) {
  std::string line = DateTimePrefix();
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written <= 0) return;  // nowhere else to report a failing stderr
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

std::string DateTimePrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buffer, length);
}

// insert answers false for a text already held; the clear runs after the insert, so the text just
// recorded is forgotten as well.
bool NoRepeatFilter::ShouldWrite(const std::string& text) {
  const bool fresh = critHistory.insert(text).second;
  if (critHistory.size() > kCritHistoryLimit) critHistory.clear();
  return fresh;
}

void Infof(const char* format, ...) {
  if (!VerboseLog.load(std::memory_order_relaxed)) return;
  va_list args;
  va_start(args, format);
  const std::string message = FormatV(format, args);
  va_end(args);
  WriteLine(message);
}

void Noticef(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = FormatV(format, args);
  va_end(args);
  WriteLine(message);
}

void CritNoRepeat(const char* format, ...) {
  if (!VerboseLog.load(std::memory_order_relaxed)) return;
  va_list args;
  va_start(args, format);
  const std::string message = FormatV(format, args);
  va_end(args);
  common::MutexLock lock(critLock);
  // Written under the lock so that two threads cannot both see a text as new.
  if (critFilter.ShouldWrite(message)) WriteLine(message);
}

}  // namespace docstore::log

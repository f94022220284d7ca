// Where event-log entries are written out as they happen: standard output,
// or appended to the -output file. Entries go out whole, never interleaved,
// in the order Write was called.
//
// Writes are combined rather than made one by one: the caller that finds no
// write under way becomes the writer and writes everything waiting, again and
// again until nothing is; callers arriving meanwhile only append their text
// and return. Under load many entries go out with one system call, and no
// caller waits for another's write to finish. Flush waits until everything
// given so far is written.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quorvel {

class LogOutput {
 public:
  // `path` "" or "-": standard output; otherwise the file, opened for
  // appending (and created) on the first write.
  explicit LogOutput(std::string path);
  ~LogOutput();
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  // Queues `text` and, when no write is under way, writes. A failure to
  // write the file is returned to the caller that was writing. The text is
  // taken over when nothing else waits, so a large entry is not copied.
  common::Status Write(std::string text);
  // Returns when everything queued before the call has been written.
  void Flush();

 private:
  common::Status writeOut(const std::string& batch);

  const std::string path_;
  // Guards pending_ and writing_. Never held during a system call.
  std::mutex mu_;
  std::condition_variable written_;
  std::string pending_;
  bool writing_ = false;
  // Touched only by the writer of the moment (writing_ is true).
  int fd_ = -1;
};

}  // namespace quorvel

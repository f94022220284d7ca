#include "server/core/log_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/file_io.h"

namespace quorvel {

LogOutput::LogOutput(std::string path) : path_(std::move(path)) {}

LogOutput::~LogOutput() {
  Flush();
  if (fd_ >= 0) ::close(fd_);
}

common::Status LogOutput::Write(std::string text) {
  std::unique_lock lock(mu_);
  if (pending_.empty()) {
    pending_.swap(text);
  } else {
    pending_.append(text);
  }
  if (writing_) return common::Ok();  // the writer of the moment takes it along
  writing_ = true;
  common::Status status = common::Ok();
  while (!pending_.empty()) {
    std::string batch;
    batch.swap(pending_);
    lock.unlock();
    if (auto written = writeOut(batch); !written && status) status = std::move(written);
    lock.lock();
  }
  writing_ = false;
  written_.notify_all();
  return status;
}

void LogOutput::Flush() {
  std::unique_lock lock(mu_);
  written_.wait(lock, [this] { return !writing_ && pending_.empty(); });
}

common::Status LogOutput::writeOut(const std::string& batch) {
  if (path_.empty() || path_ == "-") {
    // stdio locks the stream for the call, so debug lines written meanwhile
    // never land inside an entry.
    std::fwrite(batch.data(), 1, batch.size(), stdout);
    std::fflush(stdout);
    return common::Ok();
  }
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return common::Fail(common::FileError("open", path_, errno));
  }
  // Where the batch starts: a write that fails part-way (a full disk, the
  // file-size limit) is cut back to there, so the file only ever holds whole
  // entries and stays readable. The entries of the failed batch are still
  // in the store. Only the writer of the moment appends, so nothing of
  // another batch lies beyond this point.
  const off_t start = ::lseek(fd_, 0, SEEK_END);
  std::string_view rest = batch;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error_number = errno;
      if (start >= 0) (void)::ftruncate(fd_, start);
      return common::Fail(common::FileError("write", path_, error_number));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return common::Ok();
}

}  // namespace quorvel

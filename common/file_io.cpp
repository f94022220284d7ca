#include "common/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common {

Error FileError(std::string_view operation, const std::string& path, int error_number) {
  return Error{std::string(operation) + " " + path + ": " + std::strerror(error_number),
               error_number};
}

Status WriteWholeFile(const std::string& path, std::string_view text, WriteMode mode,
                      mode_t permissions) {
  const int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | (mode == WriteMode::kAppend ? O_APPEND : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, permissions);
  if (fd < 0) return Fail(FileError("open", path, errno));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      const int error_number = errno;
      ::close(fd);
      return Fail(FileError("write", path, error_number));
    }
    written += static_cast<std::size_t>(count);
  }
  // The close's own failure counts: it may carry a write error the kernel
  // deferred.
  if (::close(fd) != 0) return Fail(FileError("close", path, errno));
  return Ok();
}

Result<std::string> ReadToEnd(int fd, const std::string& name) {
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      content.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
      return content;
    } else if (errno != EINTR) {
      return Fail(FileError("read", name, errno));
    }
  }
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(FileError("open", path, errno));
  auto content = ReadToEnd(fd, path);
  // Nothing was written, so closing has nothing to report.
  ::close(fd);
  return content;
}

}  // namespace common

#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common {

Error FileError(std::string_view operation, const std::string& path, int error_number) {
  return Error{std::string(operation) + " " + path + ": " + std::strerror(error_number),
               error_number};
}

namespace {

// Writes all of `text` to `fd` and closes it; `path` names it in errors.
Status writeAndClose(int fd, const std::string& path, std::string_view text) {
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

Status replaceAtomically(const std::string& path, std::string_view text, mode_t permissions) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISREG(existing.st_mode)) {
      return WriteWholeFile(path, text, WriteMode::kReplace, permissions);
    }
    permissions = existing.st_mode & 07777;
  }
  // A new file of its own with a name nobody can foresee, readable by the
  // owner only: mkostemp creates it exclusively (O_CREAT | O_EXCL, mode
  // 0600), so a link or file planted beside the output is never followed or
  // written through.
  std::string temporary = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    // A directory where no new file may be made (while the file itself may
    // be written): in place, as before.
    return WriteWholeFile(path, text, WriteMode::kReplace, permissions);
  }
  // An existing file's permissions are taken over exactly; a new one keeps
  // the owner-only mode.
  if (existing.st_mode != 0) ::fchmod(fd, permissions);
  if (auto written = writeAndClose(fd, temporary, text); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temporary.c_str());
    return Fail(FileError("rename", path, error_number));
  }
  return Ok();
}

}  // namespace

Status WriteWholeFile(const std::string& path, std::string_view text, WriteMode mode,
                      mode_t permissions) {
  if (mode == WriteMode::kReplaceAtomically) return replaceAtomically(path, text, permissions);
  const int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | (mode == WriteMode::kAppend ? O_APPEND : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, permissions);
  if (fd < 0) return Fail(FileError("open", path, errno));
  return writeAndClose(fd, path, text);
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

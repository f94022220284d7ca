/*
 * Wraps POSIX and std::filesystem calls into the store's file-system steps: joining paths, making
 * directory chains, sorted listings, removal, renaming, whole-file reads and writes, a
 * hole-keeping copy and a containment test. Each failure goes through PlatformError, so messages
 * share one form. Fd closes descriptors when a scope ends; CopyNewFile closes its target through
 * release so that a close failure is reported. No state is shared between calls.
 */
#include "docstore/db/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/file_io.h"

namespace docstore::db::files {
namespace {

// The copy reads 1 MiB at a time; a hole is left only where a whole block read back is zero.
constexpr std::size_t kCopyBlock = 1 << 20;

// Closes a descriptor when the scope ends.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // A negative descriptor (failed open or already released) is skipped, so release followed by
    // the destructor closes only once.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's own failure (it may carry a write
  // error the kernel deferred).
  int release() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

bool AllZero(const char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

common::Status WriteAll(int fd, const char* bytes, std::size_t length, const std::string& path) {
  // write may take fewer bytes than asked: with 10 bytes and a return of 4, the loop goes on with
  // the last 6. An EINTR is retried.
  while (length > 0) {
    const ssize_t written = ::write(fd, bytes, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PlatformError("write", path, errno));
    }
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
  return common::Ok();
}

}  // namespace

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

common::Error PlatformError(const char* operation, const std::string& path, int err) {
  return common::FileError(operation, path, err);
}

common::Status MakeDirs(const std::string& path) {
  if (path.empty()) return std::unexpected(PlatformError("mkdir", path, ENOENT));
  // Make each missing ancestor in turn, from the root down.
  std::size_t next = 0;
  while (true) {
    // The search starts past index 0, so a leading "/" never yields an empty prefix. For "/a/b"
    // the prefixes are "/a", then "/a/b" (find answers npos, and the loop returns).
    next = path.find('/', next + 1);
    const std::string prefix = path.substr(0, next);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), kDirMode) != 0) {
      const int err = errno;
      struct stat status {};
      // EEXIST is accepted only for a directory; a file in the way is reported as ENOTDIR.
      if (err != EEXIST || ::stat(prefix.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return std::unexpected(PlatformError("mkdir", prefix, err == EEXIST ? ENOTDIR : err));
      }
    }
    if (next == std::string::npos) return common::Ok();
  }
}

common::Result<std::vector<DirEntry>> List(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(PlatformError("open", path, errno));
  std::vector<DirEntry> entries;
  // readdir answers null both at the end and on error; only errno, cleared before each call, tells
  // them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // KindOf uses lstat, so a link to a directory is listed as not a directory.
    entries.push_back(DirEntry{name, KindOf(Join(path, name)) == Kind::kDirectory});
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(PlatformError("readdirent", path, err));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Kind KindOf(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return Kind::kMissing;
  return S_ISDIR(status.st_mode) ? Kind::kDirectory : Kind::kOther;
}

common::Status RemoveAll(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) return std::unexpected(PlatformError("remove", path, error.value()));
  return common::Ok();
}

common::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(PlatformError("rename", from + " " + to, errno));
  }
  return common::Ok();
}

common::Status WriteFile(const std::string& path, const std::string& content) {
  return common::WriteWholeFile(path, content, common::WriteMode::kReplace, kFileMode);
}

common::Result<std::string> ReadFile(const std::string& path) {
  return common::ReadWholeFile(path);
}

common::Result<std::int64_t> CopyNewFile(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(PlatformError("open", from, errno));
  struct stat status {};
  if (::fstat(in.get(), &status) != 0) return std::unexpected(PlatformError("stat", from, errno));
  // O_EXCL makes an existing `to` fail. The new file takes the source's permission bits, still
  // subject to the umask.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, status.st_mode & 0777));
  if (out.get() < 0) return std::unexpected(PlatformError("open", to, errno));

  std::vector<char> buffer(kCopyBlock);
  std::int64_t copied = 0;
  while (true) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PlatformError("read", from, errno));
    }
    if (got == 0) break;
    const auto length = static_cast<std::size_t>(got);
    if (AllZero(buffer.data(), length)) {
      // Leave a hole; the final ftruncate gives the file its length.
      if (::lseek(out.get(), got, SEEK_CUR) < 0) {
        return std::unexpected(PlatformError("seek", to, errno));
      }
    } else if (auto written = WriteAll(out.get(), buffer.data(), length, to); !written) {
      return std::unexpected(written.error());
    }
    copied += got;
  }
  // Seeking past trailing zero blocks does not lengthen the file. With a 3 MiB source whose last
  // MiB is zero, the copy is 2 MiB long until this call sets it to 3 MiB.
  if (::ftruncate(out.get(), copied) != 0) {
    return std::unexpected(PlatformError("truncate", to, errno));
  }
  if (out.release() != 0) return std::unexpected(PlatformError("close", to, errno));
  return copied;
}

bool IsWithin(const std::string& path, const std::string& dir) {
  const auto normal = [](const std::string& text) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(text, error);
    if (error) absolute = text;
    auto canonical = std::filesystem::weakly_canonical(absolute, error);
    if (error) canonical = absolute.lexically_normal();
    return canonical;
  };
  // Same path gives ".", so true; "/s/a/b" in "/s" gives "a/b", true; "/t" in "/s" gives "../t",
  // false. An empty result (paths that cannot be related) is false.
  const auto relative = normal(path).lexically_relative(normal(dir));
  if (relative.empty()) return false;
  const auto first = *relative.begin();
  return first != "..";
}

}  // namespace docstore::db::files

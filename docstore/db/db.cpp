#include "docstore/db/db.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "common/decimal.h"
#include "common/json/reader.h"
#include "common/random.h"
#include "common/text_format.h"
#include "docstore/db/doc.h"
#include "docstore/db/files.h"
#include "docstore/log/log.h"

namespace docstore::db {
namespace {

// Names are passed to the file system as they are, so a name must stay a
// single entry inside the database directory: "..", "a/b" or "" would reach
// directories outside it (and Drop would remove them).
bool IsCollectionName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

common::Error DoesNotExist(const std::string& name) {
  return common::Error{common::Sprintf("Collection %s does not exist", name)};
}

common::Error AlreadyExists(const std::string& name) {
  return common::Error{common::Sprintf("Collection %s already exists", name)};
}

// The partition-count file's text without surrounding CR, LF and spaces.
std::string_view TrimCount(std::string_view text) {
  constexpr std::string_view kBlank = "\r\n ";
  const std::size_t start = text.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(kBlank);
  return text.substr(start, end - start + 1);
}

std::int64_t ProcessorCount() {
  const unsigned count = std::thread::hardware_concurrency();
  return std::clamp<std::int64_t>(count, 1, kMaxPartitions);
}

}  // namespace

common::random::Generator& DocumentIdSource() {
  static common::random::Generator source;
  return source;
}

common::Result<std::unique_ptr<DB>> OpenDB(std::string path) {
  auto lock = DirLock::Acquire(path);
  if (!lock) return std::unexpected(lock.error());
  return OpenDB(std::move(path), std::move(*lock));
}

common::Result<std::unique_ptr<DB>> OpenDB(std::string path, DirLock lock) {
  DocumentIdSource().SeedFromClock();
  std::unique_ptr<DB> db(new DB(std::move(path), std::move(lock), /*readOnly=*/false));
  if (auto status = db->load(); !status) return std::unexpected(status.error());
  return db;
}

common::Result<std::unique_ptr<DB>> OpenDBReadOnly(std::string path) {
  if (files::KindOf(path) != files::Kind::kDirectory) {
    return common::Fail(common::Sprintf("Database directory %s does not exist", path));
  }
  std::unique_ptr<DB> db(new DB(std::move(path), DirLock(), /*readOnly=*/true));
  if (auto status = db->load(); !status) return std::unexpected(status.error());
  return db;
}

DB::DB(std::string path, DirLock lock, bool readOnly)
    : path_(std::move(path)), readOnly_(readOnly), lock_(std::move(lock)) {}

DB::~DB() {
  (void)Close();
}

common::Status DB::load() {
  common::WriterLock schema(schemaLock_);
  if (!readOnly_) {
    if (auto status = files::MakeDirs(path_); !status) return status;
  }
  auto count = loadPartitionCount();
  if (!count) return std::unexpected(count.error());
  const auto [parts, assumed] = *count;
  numParts_ = parts;

  auto entries = files::List(path_);
  if (!entries) return std::unexpected(entries.error());
  for (const files::DirEntry& entry : *entries) {
    if (!entry.isDirectory) continue;
    // Existing collections must not be opened with a guessed count; the file
    // just written stays, so the next open uses it.
    if (assumed) {
      return common::Fail(
          common::Sprintf("Please manually repair database partition number config file %s",
                          files::Join(path_, kPartitionCountFile)));
    }
    auto col = Col::OpenCol(*this, entry.name);
    if (!col) return std::unexpected(col.error());
    cols_[entry.name] = std::move(*col);
  }
  schema.Unlock();
  if (!readOnly_) startAutoSync();
  return common::Ok();
}

common::Result<std::pair<std::int64_t, bool>> DB::loadPartitionCount() {
  const std::string countPath = files::Join(path_, kPartitionCountFile);
  bool assumed = false;
  switch (files::KindOf(countPath)) {
    case files::Kind::kMissing:
      if (readOnly_) {
        return common::Fail(common::Sprintf("Database config file %s is missing", countPath));
      }
      if (auto status = files::WriteFile(countPath, std::to_string(ProcessorCount())); !status) {
        return std::unexpected(status.error());
      }
      assumed = true;
      break;
    case files::Kind::kDirectory:
      return common::Fail(common::Sprintf(
          "Database config file %s is actually a directory, is database path correct?",
          kPartitionCountFile));
    case files::Kind::kOther:
      break;
  }
  auto text = files::ReadFile(countPath);
  if (!text) return std::unexpected(text.error());
  const std::string_view trimmed = TrimCount(*text);
  const auto count = common::ParseDecimal(trimmed);
  if (!count) {
    return common::Fail(common::Sprintf("Database config file %s: %q is not a decimal integer",
                                        countPath, trimmed));
  }
  if (*count < 1 || *count > kMaxPartitions) {
    return common::Fail(common::Sprintf(
        "Database config file %s holds partition count %d, but it must be from 1 to %d", countPath,
        *count, kMaxPartitions));
  }
  return std::pair{*count, assumed};
}

// --- Background synchronisation ---

void DB::startAutoSync() {
  common::MutexLock lock(autoSyncMu_);
  if (autoSync_.joinable() || autoSyncStop_) return;
  autoSync_ = std::thread([this] { autoSyncLoop(); });
}

void DB::stopAutoSync() {
  std::thread thread;
  {
    common::MutexLock lock(autoSyncMu_);
    autoSyncStop_ = true;
    thread = std::move(autoSync_);
  }
  autoSyncWake_.notify_all();
  // Joined without any lock held: the thread may be waiting for the schema
  // lock inside Sync.
  if (thread.joinable()) thread.join();
}

void DB::autoSyncLoop() {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + kAutoSyncPeriod;
  // A std::unique_lock, which the condition variable needs: the analysis
  // does not follow it, so the predicate states that it runs under the lock.
  std::unique_lock lock(autoSyncMu_);
  const auto stopping = [this]() REQUIRES(autoSyncMu_) { return autoSyncStop_; };
  while (!autoSyncWake_.wait_until(lock, next, stopping)) {
    lock.unlock();
    if (auto status = Sync(); !status) {
      log::Noticef("Background Auto-Sync on %s: Failed with error: %s", path_.c_str(),
                   status.error().message.c_str());
    }
    lock.lock();
    // Ticks missed while a sync ran long are dropped, not made up.
    next += kAutoSyncPeriod;
    if (const auto now = Clock::now(); next < now) next = now + kAutoSyncPeriod;
  }
}

// --- Schema operations ---

common::Status DB::checkOpen() const {
  if (closed_) return common::Fail(common::Sprintf("Database %s is closed", path_));
  return common::Ok();
}

common::Result<std::shared_ptr<Col>> DB::registered(const std::string& name) const {
  const auto found = cols_.find(name);
  if (found == cols_.end()) return std::unexpected(DoesNotExist(name));
  return found->second;
}

void DB::reopenAfterFailure(const std::string& name) {
  auto col = Col::OpenCol(*this, name);
  if (col) {
    cols_[name] = std::move(*col);
  } else {
    cols_.erase(name);
  }
}

common::Status DB::Create(const std::string& name) {
  common::WriterLock schema(schemaLock_);
  if (auto status = checkOpen(); !status) return status;
  if (cols_.contains(name)) return std::unexpected(AlreadyExists(name));
  if (!IsCollectionName(name)) {
    return common::Fail(common::Sprintf("Collection name %q is not valid", name));
  }
  if (auto status = files::MakeDirs(files::Join(path_, name)); !status) return status;
  auto col = Col::OpenCol(*this, name);
  if (!col) return std::unexpected(col.error());
  cols_[name] = std::move(*col);
  return common::Ok();
}

std::shared_ptr<Col> DB::Use(const std::string& name) {
  common::ReaderLock schema(schemaLock_);
  const auto found = cols_.find(name);
  return found == cols_.end() ? nullptr : found->second;
}

std::vector<std::string> DB::AllCols() {
  common::ReaderLock schema(schemaLock_);
  std::vector<std::string> names;
  names.reserve(cols_.size());
  for (const auto& [name, col] : cols_)
    names.push_back(name);
  return names;
}

common::Status DB::Rename(const std::string& oldName, const std::string& newName) {
  common::WriterLock schema(schemaLock_);
  if (auto status = checkOpen(); !status) return status;
  auto col = registered(oldName);
  if (!col) return std::unexpected(col.error());
  if (oldName == newName) return common::Fail("Old and new names are the same");
  if (cols_.contains(newName)) return std::unexpected(AlreadyExists(newName));
  if (!IsCollectionName(newName)) {
    return common::Fail(common::Sprintf("Collection name %q is not valid", newName));
  }

  // Until the directory has moved, a failure leaves the collection usable
  // under its old name.
  if (auto status = (*col)->close(); !status) {
    reopenAfterFailure(oldName);
    return status;
  }
  if (auto status = files::Rename(files::Join(path_, oldName), files::Join(path_, newName));
      !status) {
    reopenAfterFailure(oldName);
    return status;
  }
  // From here on the collection is registered under no name unless it
  // reopens; its directory stays as it is.
  cols_.erase(oldName);
  auto opened = Col::OpenCol(*this, newName);
  if (!opened) return std::unexpected(opened.error());
  cols_[newName] = std::move(*opened);
  return common::Ok();
}

common::Status DB::Truncate(const std::string& name) {
  common::WriterLock schema(schemaLock_);
  if (auto status = checkOpen(); !status) return status;
  auto col = registered(name);
  if (!col) return std::unexpected(col.error());
  if (auto status = (*col)->sync(); !status) return status;
  return (*col)->clear();
}

common::Status DB::Drop(const std::string& name) {
  common::WriterLock schema(schemaLock_);
  if (auto status = checkOpen(); !status) return status;
  auto col = registered(name);
  if (!col) return std::unexpected(col.error());
  if (auto status = (*col)->close(); !status) {
    reopenAfterFailure(name);
    return status;
  }
  // A closed collection whose files are going is not kept registered, even
  // when the removal stops half way.
  cols_.erase(name);
  return files::RemoveAll(files::Join(path_, name));
}

common::Status DB::Scrub(const std::string& name) {
  common::WriterLock schema(schemaLock_);
  if (auto status = checkOpen(); !status) return status;
  return scrub(name);
}

common::Status DB::scrub(const std::string& name) {
  auto found = registered(name);
  if (!found) return std::unexpected(found.error());
  const std::shared_ptr<Col> col = *found;
  if (auto status = col->sync(); !status) return status;

  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string tempName = common::Sprintf("scrub-%s-%d", name, nanos);
  const std::string tempDir = files::Join(path_, tempName);
  if (auto status = files::MakeDirs(tempDir); !status) return status;

  // Until the old directory is removed, any failure removes the copy and
  // leaves the collection as it was.
  const auto abandon = [&](common::Error error) {
    (void)files::RemoveAll(tempDir);
    return common::Fail(std::move(error));
  };
  for (const auto& [indexName, path] : col->indexPaths_) {
    // The copy opens with the same indexes.
    if (auto status = files::MakeDirs(files::Join(tempDir, indexName)); !status) {
      return abandon(status.error());
    }
  }
  auto opened = Col::OpenCol(*this, tempName);
  if (!opened) return abandon(opened.error());
  std::shared_ptr<Col> copy = std::move(*opened);

  common::Status copied = common::Ok();
  col->forEachDoc(
      [&](std::int64_t id, const std::string& bytes) {
        auto parsed = common::json::Parse(bytes);
        if (!parsed || !parsed->is_object()) return true;  // unreadable text is left out
        if (id < 0) {
          // Only damage to the ID table gives a negative ID. No such ID can
          // be read or stored, so the document is left out like unreadable
          // text rather than holding up the scrub of every other one.
          log::Noticef("Scrub %s: left out document %s stored under the invalid ID %" PRId64,
                       name.c_str(), TextForm(*parsed).c_str(), id);
          return true;
        }
        if (auto status = copy->InsertRecovery(id, parsed->get_object()); !status) {
          log::Noticef("Scrub %s: failed to insert back document %s", name.c_str(),
                       TextForm(*parsed).c_str());
          // Going on would delete this document with the old directory.
          copied = std::move(status);
          return false;
        }
        return true;
      },
      /*withSchemaLock=*/false);
  if (!copied) {
    (void)copy->close();
    return abandon(copied.error());
  }
  if (auto status = copy->close(); !status) return abandon(status.error());
  copy.reset();

  (void)col->close();
  // From here on the collection is registered under no name unless it
  // reopens; the directories stay as a failure leaves them.
  cols_.erase(name);
  const std::string dir = files::Join(path_, name);
  if (auto status = files::RemoveAll(dir); !status) return status;
  if (auto status = files::Rename(tempDir, dir); !status) return status;
  auto reopened = Col::OpenCol(*this, name);
  if (!reopened) return std::unexpected(reopened.error());
  cols_[name] = std::move(*reopened);
  return common::Ok();
}

common::Status DB::Dump(const std::string& destination) {
  common::WriterLock schema(schemaLock_);
  if (auto status = checkOpen(); !status) return status;
  if (files::IsWithin(destination, path_)) {
    return common::Fail(common::Sprintf("Dump destination %s is inside the database directory %s",
                                        destination, path_));
  }
  (void)sync();
  for (const auto& [name, col] : cols_) {
    if (auto status = col->sync(); !status) return status;
  }

  // Depth first, entries in name order, starting with the database
  // directory itself.
  const std::function<common::Status(const std::string&, const std::string&)> copyDir =
      [&](const std::string& dir, const std::string& target) -> common::Status {
    if (auto status = files::MakeDirs(target); !status) return status;
    log::Noticef("Dump: created directory %s", target.c_str());
    auto entries = files::List(dir);
    if (!entries) return std::unexpected(entries.error());
    for (const files::DirEntry& entry : *entries) {
      // The lock file belongs to this process, not to the copy.
      if (dir == path_ && entry.name == kLockFile) continue;
      const std::string from = files::Join(dir, entry.name);
      const std::string to = files::Join(target, entry.name);
      if (entry.isDirectory) {
        if (auto status = copyDir(from, to); !status) return status;
        continue;
      }
      if (files::KindOf(to) != files::Kind::kMissing) {
        return common::Fail(common::Sprintf("Destination file %s already exists", to));
      }
      auto bytes = files::CopyNewFile(from, to);
      if (!bytes) return std::unexpected(bytes.error());
      log::Noticef("Dump: copied file %s, size is %lld", to.c_str(),
                   static_cast<long long>(*bytes));
    }
    return common::Ok();
  };
  return copyDir(path_, destination);
}

common::Status DB::Sync() {
  common::WriterLock schema(schemaLock_);
  if (closed_) return common::Ok();  // every file is closed already
  return sync();
}

common::Status DB::sync() {
  std::vector<common::Error> failures;
  for (const auto& [name, col] : cols_)
    col->syncFiles(/*close=*/false, failures);
  if (!failures.empty()) return std::unexpected(GatherErrors(failures));
  return common::Ok();
}

common::Status DB::Close() {
  stopAutoSync();
  common::WriterLock schema(schemaLock_);
  if (closed_) return common::Ok();
  closed_ = true;
  std::vector<common::Error> failures;
  for (const auto& [name, col] : cols_)
    col->syncFiles(/*close=*/true, failures);
  lock_.Release();  // every file is closed: the next writer may open them
  if (!failures.empty()) return std::unexpected(GatherErrors(failures));
  return common::Ok();
}

}  // namespace docstore::db

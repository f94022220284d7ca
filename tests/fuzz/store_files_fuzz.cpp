// Damaged store directories. Once per process a small store is written under
// /dev/shm (one partition, a collection with two indexes, documents inserted,
// updated in place, moved and deleted) and every file's non-zero bytes are
// kept. Each input restores that store into a work directory, damages its
// files as the input describes, then opens the database, reads every
// document of every collection, queries through the indexes, scrubs every
// collection and closes. Errors are normal outcomes; what must hold:
//   - every failure carries a message;
//   - a document that could be read before a successful scrub is still there
//     afterwards with the same content;
//   - after a scrub the indexes agree with the documents: a lookup of each of
//     a document's values finds it, and the documents "has" finds are exactly
//     those with a non-null value at the path.
//
// An input is a program of operations, each an 8-byte header
//   file(1) op(1) anchor(2) delta(2) length(2)     (little-endian)
// followed, for the writing operations, by the bytes they write:
//   file    which file of the store (number_of_partitions, LOCK, a collection's
//           dat_0 / id_0 / index table), or, for op "create", which stray
//           entry to make (a partition file beyond the count, a new index or
//           collection directory, ...)
//   op      low 3 bits: truncate, zero, flip, overwrite, append, remove,
//           create, flip; bits 3-4 how the offset is found: 0 = the anchor-th
//           landmark of the pristine file (a record or bucket start) + delta,
//           1 = the 32-bit offset anchor:delta, 2 = the end of the pristine
//           file's used part + delta, 3 = the end of the file + delta;
//           bit 7: the length counts 4 KiB pages (zero)
//   length  bytes to zero; for flip its low byte is the bit mask; for
//           overwrite, append and create its low byte is the number of bytes
//           taken from the input after the header
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/json/reader.h"
#include "docstore/data/collection.h"
#include "docstore/data/hash_table.h"
#include "docstore/data/varint.h"
#include "docstore/db/db.h"
#include "docstore/db/doc.h"
#include "docstore/db/query.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/work_dir.h"

namespace {

namespace fs = std::filesystem;
using docstore::db::Document;
using docstore::db::Path;

constexpr std::size_t kMaxInput = 4096;
constexpr int kMaxOps = 16;
constexpr std::size_t kOpHeader = 8;
// Granularity at which the pristine files' non-zero bytes are kept.
constexpr std::int64_t kBlock = 64;

[[noreturn]] void Fault(const std::string& what) {
  std::fprintf(stderr, "store_files fault: %s\n", what.c_str());
  std::abort();
}

void Require(bool condition, const std::string& what) {
  if (!condition) Fault(what);
}

template <class T>
void RequireMessage(const T& outcome, const char* what) {
  if (!outcome && outcome.error().message.empty()) Fault(std::string(what) + ": empty message");
}

// One file of the pristine store: its length, its non-zero runs, and the
// offsets where damage hits something (record and bucket starts).
struct PristineFile {
  std::string relative;
  std::int64_t size = 0;
  std::int64_t usedEnd = 0;
  std::vector<std::pair<std::int64_t, std::string>> runs;
  std::vector<std::int64_t> landmarks;
};

struct Store {
  std::string work;
  std::vector<std::string> dirs;  // relative, parents first
  std::vector<PristineFile> files;
};

// Stray entries the "create" operation can make: partition files beyond the
// count, files that are not partition files, new index and collection
// directories (empty or not), a directory where a file belongs.
constexpr const char* kStrayNames[] = {
    "gadgets/dat_1", "gadgets/id_1",          "gadgets/k/1",    "gadgets/dat_01",
    "gadgets/k/x",   "gadgets/new!idx/",      "gadgets/zz/",    "spare/",
    "spare/dat_0",   "number_of_partitions/", "gadgets/dat_0/", "LOCK/",
};

// The file's bytes (holes read as zero) and its data extents: only these are
// looked at, so a 32 MiB file that is mostly holes costs little.
std::string ReadAll(const std::string& path,
                    std::vector<std::pair<std::int64_t, std::int64_t>>& extents) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fault("cannot read " + path);
  const off_t length = ::lseek(fd, 0, SEEK_END);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  for (off_t at = 0; at < length;) {
    const off_t start = ::lseek(fd, at, SEEK_DATA);
    if (start < 0) break;
    off_t end = ::lseek(fd, start, SEEK_HOLE);
    if (end <= start) end = length;
    for (off_t done = start; done < end;) {
      const ssize_t got =
          ::pread(fd, bytes.data() + done, static_cast<std::size_t>(end - done), done);
      if (got <= 0) Fault("cannot read " + path);
      done += got;
    }
    extents.emplace_back(start, end);
    at = end;
  }
  ::close(fd);
  return bytes;
}

void Landmarks(PristineFile& file, const std::string& bytes,
               const std::vector<std::pair<std::int64_t, std::int64_t>>& extents) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto size = static_cast<std::int64_t>(bytes.size());
  const std::string name = fs::path(file.relative).filename().string();
  if (name.starts_with("dat_")) {
    std::int64_t position = 0;
    while (position + docstore::data::DocHeaderLen <= size && data[position] <= 1) {
      const auto room = docstore::data::ReadVarint(data + position + 1, 10);
      if (!room.ok || room.value <= 0) break;
      file.landmarks.push_back(position);
      file.landmarks.push_back(position + docstore::data::DocHeaderLen);
      position += docstore::data::DocHeaderLen + room.value;
    }
    file.usedEnd = position;
  } else if (name.starts_with("id_") || fs::path(file.relative).parent_path().has_parent_path()) {
    std::set<std::int64_t> withData;
    for (const auto& [start, end] : extents) {
      for (std::int64_t b = start / docstore::data::BucketLen;
           b * docstore::data::BucketLen < end && (b + 1) * docstore::data::BucketLen <= size;
           ++b) {
        withData.insert(b);
      }
    }
    for (const std::int64_t b : withData) {
      const std::int64_t start = b * docstore::data::BucketLen;
      const std::string_view bucket(bytes.data() + start, docstore::data::BucketLen);
      if (bucket.find_first_not_of('\0') == std::string_view::npos) continue;
      file.landmarks.push_back(start);
      file.usedEnd = std::max(file.usedEnd, start + docstore::data::BucketLen);
      for (std::int64_t e = 0; e < docstore::data::EntriesPerBucket; ++e) {
        const std::int64_t entry =
            start + docstore::data::BucketHeaderLen + e * docstore::data::EntryLen;
        if (data[entry] != 0) file.landmarks.push_back(entry);
      }
    }
    file.usedEnd = std::max(file.usedEnd, docstore::data::HeadBuckets * docstore::data::BucketLen);
  } else {
    file.usedEnd = size;
  }
  if (file.landmarks.empty()) file.landmarks.push_back(0);
}

void KeepFile(Store& store, const std::string& root, const std::string& relative) {
  PristineFile file;
  file.relative = relative;
  std::vector<std::pair<std::int64_t, std::int64_t>> extents;
  const std::string bytes = ReadAll(root + "/" + relative, extents);
  file.size = static_cast<std::int64_t>(bytes.size());
  for (const auto& [from, to] : extents) {
    for (std::int64_t at = from / kBlock * kBlock; at < to;) {
      const std::int64_t end = std::min(at + kBlock, file.size);
      const std::string_view block(bytes.data() + at, static_cast<std::size_t>(end - at));
      if (block.find_first_not_of('\0') == std::string_view::npos) {
        at = end;
        continue;
      }
      if (!file.runs.empty() &&
          file.runs.back().first + static_cast<std::int64_t>(file.runs.back().second.size()) ==
              at) {
        file.runs.back().second.append(block);
      } else {
        file.runs.emplace_back(at, std::string(block));
      }
      at = end;
    }
  }
  Landmarks(file, bytes, extents);
  store.files.push_back(std::move(file));
}

Document Doc(std::string_view text) {
  auto parsed = common::json::Parse(text);
  if (!parsed || !parsed->is_object()) Fault("bad pristine document");
  return parsed->get_object();
}

// Writes the pristine store: one partition and one collection, "gadgets",
// indexed on [k] and on the list [tags] (the fewest files: each is 32 MiB
// and every open, scrub and full walk costs in proportion to their number);
// some documents updated in place, some moved, some deleted.
Store BuildStore() {
  Store store;
  const std::string root = fuzz::NewWorkDir("quorvel-store-files-");
  std::error_code error;
  const std::string pristine = root + "/pristine";
  fs::create_directories(pristine);
  {
    const int fd = ::open((pristine + "/number_of_partitions").c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "1\n", 2) != 2) Fault("cannot write the partition count");
    ::close(fd);
  }
  auto db = docstore::db::OpenDB(pristine);
  if (!db) Fault("cannot open the pristine store: " + db.error().message);
  docstore::db::DocumentIdSource().Seed(20240917);
  auto& base = **db;
  if (!base.Create("gadgets")) Fault("cannot create the collection");
  auto gadgets = base.Use("gadgets");
  if (!gadgets->Index({"k"}) || !gadgets->Index({"tags"})) Fault("cannot index");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 30; ++i) {
    std::string text = "{\"k\":" + std::to_string(i % 7) + ",\"s\":\"" +
                       std::string(static_cast<std::size_t>(i % 5) * 3, 'q') + "\"";
    if (i % 3 == 0) text += ",\"tags\":[\"blue\",\"t" + std::to_string(i) + "\"]";
    if (i % 4 == 1) text += ",\"nested\":{\"a\":[1,2,{\"b\":null}]}";
    text += "}";
    auto id = gadgets->Insert(Doc(text));
    if (!id) Fault("cannot insert");
    ids.push_back(*id);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i % 6 == 2 && !gadgets->Delete(ids[i])) Fault("cannot delete");
    if (i % 6 == 3 &&
        !gadgets->Update(ids[i], Doc(R"({"k":"moved","s":")" + std::string(40, 'm') + "\"}"))) {
      Fault("cannot update");
    }
    if (i % 6 == 4 && !gadgets->Update(ids[i], Doc(R"({"k":0})"))) Fault("cannot update");
  }
  if (!base.Close()) Fault("cannot close the pristine store");
  db->reset();

  for (const auto& entry : fs::recursive_directory_iterator(pristine)) {
    const std::string relative = fs::relative(entry.path(), pristine).string();
    if (entry.is_directory()) {
      store.dirs.push_back(relative);
    } else {
      KeepFile(store, pristine, relative);
    }
  }
  std::sort(store.dirs.begin(), store.dirs.end());
  std::sort(store.files.begin(), store.files.end(),
            [](const PristineFile& a, const PristineFile& b) { return a.relative < b.relative; });
  fs::remove_all(pristine, error);
  store.work = root + "/work";
  // The store lives in memory: it goes when the process ends normally.
  static std::string removeAtExit;
  removeAtExit = root;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(removeAtExit, ignored);
  });
  return store;
}

// Puts the pristine store back into the work directory: everything else there
// goes, and each file is written again as its non-zero runs (the rest stays a
// hole, which reads as zero).
void Restore(const Store& store) {
  std::error_code error;
  fs::remove_all(store.work, error);
  if (::mkdir(store.work.c_str(), 0700) != 0) Fault("cannot make the work directory");
  for (const std::string& dir : store.dirs) {
    if (::mkdir((store.work + "/" + dir).c_str(), 0700) != 0) Fault("cannot make " + dir);
  }
  for (const PristineFile& file : store.files) {
    const std::string path = store.work + "/" + file.relative;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Fault("cannot write " + path);
    for (const auto& [offset, bytes] : file.runs) {
      if (::pwrite(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size())) {
        Fault("cannot write " + path);
      }
    }
    if (::ftruncate(fd, file.size) != 0) Fault("cannot size " + path);
    ::close(fd);
  }
}

std::uint16_t U16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Applies the input's operations to the work directory. Failures of the file
// operations themselves (a file already removed) are simply skipped.
void Damage(const Store& store, const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  for (int op = 0; op < kMaxOps && at + kOpHeader <= size; ++op) {
    const std::uint8_t* header = data + at;
    at += kOpHeader;
    const std::uint8_t kind = header[1] & 7;
    const int mode = (header[1] >> 3) & 3;
    const std::uint16_t anchor = U16(header + 2);
    const auto delta = static_cast<std::int16_t>(U16(header + 4));
    const std::uint16_t length = U16(header + 6);
    // The bytes an operation writes follow its header.
    const std::size_t payload =
        (kind == 3 || kind == 4 || kind == 6) ? std::min<std::size_t>(length & 0xff, size - at) : 0;
    const std::uint8_t* bytes = data + at;
    at += payload;

    if (kind == 6) {  // create a stray entry
      const std::string name = kStrayNames[header[0] % std::size(kStrayNames)];
      const std::string path = store.work + "/" + name;
      if (name.ends_with('/')) {
        (void)::mkdir(path.c_str(), 0700);
        continue;
      }
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      if (payload > 0) (void)!::write(fd, bytes, payload);
      ::close(fd);
      continue;
    }

    const PristineFile& file = store.files[header[0] % store.files.size()];
    const std::string path = store.work + "/" + file.relative;
    if (kind == 5) {
      (void)::unlink(path.c_str());
      continue;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    const std::int64_t fileSize = ::lseek(fd, 0, SEEK_END);
    std::int64_t offset = 0;
    switch (mode) {
      case 0:
        offset = file.landmarks[anchor % file.landmarks.size()] + delta;
        break;
      case 1:
        offset = (static_cast<std::int64_t>(anchor) << 16) | static_cast<std::uint16_t>(delta);
        break;
      case 2:
        offset = file.usedEnd + delta;
        break;
      default:
        offset = fileSize + delta;
        break;
    }
    offset = std::clamp<std::int64_t>(offset, 0, fileSize);
    switch (kind) {
      case 0:
        (void)!::ftruncate(fd, offset);
        break;
      case 1: {
        std::int64_t count = (header[1] & 0x80) ? std::int64_t{length} * 4096 : length;
        count = std::min<std::int64_t>(std::max<std::int64_t>(count, 1), fileSize - offset);
        if (count > 0) {
          // Punching would do the same to a tmpfs file; writing keeps it
          // simple and works everywhere.
          static const std::string zeros(1 << 16, '\0');
          for (std::int64_t done = 0; done < count;) {
            const auto n = static_cast<std::size_t>(
                std::min<std::int64_t>(count - done, static_cast<std::int64_t>(zeros.size())));
            if (::pwrite(fd, zeros.data(), n, offset + done) <= 0) break;
            done += static_cast<std::int64_t>(n);
          }
        }
        break;
      }
      case 2:
      case 7:
        if (offset < fileSize) {
          std::uint8_t byte = 0;
          if (::pread(fd, &byte, 1, offset) == 1) {
            byte ^= (length & 0xff) != 0 ? static_cast<std::uint8_t>(length) : 1;
            (void)!::pwrite(fd, &byte, 1, offset);
          }
        }
        break;
      case 3:
        if (payload > 0) (void)!::pwrite(fd, bytes, payload, offset);
        break;
      case 4:
        if (payload > 0) {
          (void)!::pwrite(fd, bytes, payload, fileSize);
        } else {
          static const std::string junk(255, '\xa5');
          (void)!::pwrite(fd, junk.data(), std::max<std::size_t>(length & 0xff, 1), fileSize);
        }
        break;
      default:
        break;
    }
    ::close(fd);
  }
}

using Docs = std::map<std::int64_t, Document>;

// The documents of `col` that can be read: every ID a full walk lists, read
// back by ID (a failure there is a normal outcome).
Docs ReadEvery(docstore::db::Col& col) {
  std::vector<std::int64_t> ids;
  col.ForEachDoc([&](std::int64_t id, const std::string&) {
    ids.push_back(id);
    return true;
  });
  Docs docs;
  for (const std::int64_t id : ids) {
    auto doc = col.Read(id);
    RequireMessage(doc, "Read");
    if (doc) docs.emplace(id, std::move(*doc));
  }
  return docs;
}

common::json::Value PathValue(const Path& path) {
  common::json::Array segments;
  for (const std::string& segment : path)
    segments.emplace_back(segment);
  return segments;
}

// Queries through every index: with `mustAgree`, what they find must be what
// the documents hold; otherwise (a damaged store) they only must not fail
// without a message.
void QueryIndexes(docstore::db::Col& col, const Docs& docs, bool mustAgree) {
  for (const Path& path : col.AllIndexes()) {
    common::json::Object has;
    has["has"] = PathValue(path);
    docstore::db::ResultSet found;
    const auto hasStatus = docstore::db::EvalQuery(has, col, found);
    RequireMessage(hasStatus, "has query");
    std::set<std::int64_t> holding;
    int lookups = 0;
    for (const auto& [id, doc] : docs) {
      docstore::db::ForEachValueIn(doc, path, [&](const common::json::Value& value) {
        if (value.is_null()) return;
        holding.insert(id);
        if (!mustAgree && ++lookups > 2) return;
        common::json::Object eq;
        eq["eq"] = value;
        eq["in"] = PathValue(path);
        docstore::db::ResultSet ids;
        const auto status = docstore::db::EvalQuery(eq, col, ids);
        RequireMessage(status, "eq query");
        if (mustAgree) {
          Require(status.has_value(),
                  "eq query after scrub: " + (status ? std::string() : status.error().message));
          Require(ids.contains(id), "after scrub, a lookup of " + docstore::db::TextForm(value) +
                                        " in " + docstore::db::PathText(path) + " misses " +
                                        std::to_string(id));
        }
      });
    }
    if (mustAgree) {
      Require(hasStatus.has_value(), "has query after scrub failed");
      const std::set<std::int64_t> hasIds(found.begin(), found.end());
      Require(hasIds == holding, "after scrub, \"has\" " + docstore::db::PathText(path) +
                                     " disagrees with the documents");
    }
  }
}

void CheckCollection(docstore::db::DB& db, const std::string& name) {
  auto col = db.Use(name);
  Require(col != nullptr, "listed collection " + name + " is not there");
  const Docs before = ReadEvery(*col);
  QueryIndexes(*col, before, /*mustAgree=*/false);
  const auto scrubbed = db.Scrub(name);
  RequireMessage(scrubbed, "Scrub");
  if (!scrubbed) return;
  auto after = db.Use(name);
  Require(after != nullptr, "scrubbed collection " + name + " is gone");
  const Docs now = ReadEvery(*after);
  for (const auto& [id, doc] : before) {
    const auto found = now.find(id);
    Require(found != now.end(), "scrub of " + name + " lost document " + std::to_string(id));
    Require(found->second == doc, "scrub of " + name + " changed document " + std::to_string(id));
  }
  QueryIndexes(*after, now, /*mustAgree=*/true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  static const Store store = BuildStore();
  Restore(store);
  Damage(store, data, size);

  auto db = docstore::db::OpenDB(store.work);
  RequireMessage(db, "OpenDB");
  if (!db) return 0;
  for (const std::string& name : (*db)->AllCols())
    CheckCollection(**db, name);
  RequireMessage((*db)->Close(), "Close");
  return 0;
}

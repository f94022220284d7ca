// Documents: the value helpers of doc.h (GetIn, TextForm, StrHash) and the
// document operations of Col (Insert, Read, Update, Delete, InsertRecovery)
// with the index maintenance they do (indexDoc, unindexDoc).
#include "docstore/db/doc.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "common/json/number_text.h"
#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/text_format.h"
#include "docstore/db/col.h"
#include "docstore/db/db.h"
#include "docstore/db/text_values.h"
#include "docstore/log/log.h"

namespace docstore::db {
namespace {

using common::json::Value;

constexpr std::uint32_t kReplacementChar = 0xFFFD;

// Decodes the UTF-8 sequence at the start of `text`. An invalid or truncated
// sequence (overlong forms, surrogates, code points past U+10FFFF included)
// gives U+FFFD and consumes exactly one byte, so every byte is accounted for.
std::uint32_t DecodeRune(std::string_view text, std::size_t& width) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t first = byte(0);
  width = 1;
  if (first < 0x80) return first;

  std::size_t length = 0;
  std::uint8_t low = 0x80;  // allowed range of the second byte
  std::uint8_t high = 0xBF;
  std::uint32_t cp = 0;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
    cp = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    cp = first & 0x0F;
    if (first == 0xE0) low = 0xA0;   // no overlong forms
    if (first == 0xED) high = 0x9F;  // no surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    cp = first & 0x07;
    if (first == 0xF0) low = 0x90;   // no overlong forms
    if (first == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return kReplacementChar;
  }
  if (text.size() < length) return kReplacementChar;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(i);
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xBF;
    if (next < lo || next > hi) return kReplacementChar;
    cp = (cp << 6) | (next & 0x3F);
  }
  width = length;
  return cp;
}

}  // namespace

std::vector<Value> GetIn(const Value& doc, std::span<const std::string> path) {
  std::vector<Value> found;
  ForEachValueIn(doc, path, [&](const Value& value) { found.push_back(value); });
  return found;
}

std::vector<Value> GetIn(const Document& doc, std::span<const std::string> path) {
  std::vector<Value> found;
  ForEachValueIn(doc, path, [&](const Value& value) { found.push_back(value); });
  return found;
}

void AppendTextForm(std::string& out, const Value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "<nil>";
      return;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    // Every number is shown by its double value, so a hand-built integer and
    // the double that reading it back gives share one text form and one hash.
    case boost::json::kind::int64:
      common::json::AppendNumberText(out, static_cast<double>(value.get_int64()));
      return;
    case boost::json::kind::uint64:
      common::json::AppendNumberText(out, static_cast<double>(value.get_uint64()));
      return;
    case boost::json::kind::double_:
      common::json::AppendNumberText(out, value.get_double());
      return;
    case boost::json::kind::string:
      out += std::string_view(value.get_string());
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const Value& member : value.get_array()) {
        if (!first) out += ' ';
        first = false;
        AppendTextForm(out, member);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      // Members by ascending key, as the JSON writer orders objects, so the
      // same object always has the same text whatever its insertion order.
      const auto& object = value.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object)
        members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ' ';
        first = false;
        out += member->key();
        out += ':';
        AppendTextForm(out, member->value());
      }
      out += ']';
      return;
    }
  }
}

std::string TextForm(const Value& value) {
  std::string out;
  AppendTextForm(out, value);
  return out;
}

std::string PathText(std::span<const std::string> path) {
  std::string out = "[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += ' ';
    out += path[i];
  }
  out += ']';
  return out;
}

std::string IndexName(std::span<const std::string> path) {
  std::string name;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) name += '!';
    name += path[i];
  }
  return name;
}

Path SplitIndexName(std::string_view name) {
  Path path;
  std::size_t start = 0;
  while (true) {
    const std::size_t bang = name.find('!', start);
    if (bang == std::string_view::npos) {
      path.emplace_back(name.substr(start));
      return path;
    }
    path.emplace_back(name.substr(start, bang - start));
    start = bang + 1;
  }
}

std::int64_t StrHash(std::string_view text) {
  std::uint64_t h = 0;  // unsigned, so that the arithmetic wraps
  for (std::size_t i = 0; i < text.size();) {
    std::size_t width = 1;
    const std::uint32_t c = DecodeRune(text.substr(i), width);
    i += width;
    h = c + (h << 6) + (h << 16) - h;
  }
  const auto signedHash = static_cast<std::int64_t>(h);
  if (signedHash >= 0) return signedHash;
  if (signedHash == std::numeric_limits<std::int64_t>::min()) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return -signedHash;
}

std::int64_t StrHash(const Value& value) {
  if (value.is_string()) return StrHash(std::string_view(value.get_string()));
  return StrHash(TextForm(value));
}

// ---------------------------------------------------------------------------
// Document operations

namespace {

constexpr char kDoesNotExist[] = "Document does not exist";
// A per-thread encoding buffer that grew past this (a huge document) is
// released rather than kept.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

common::Status EncodeDocumentInto(const Document& doc, std::string& text) {
  text.clear();
  common::json::Writer writer(text, common::json::Layout::kCompact);
  writer.Generic(doc);
  if (!writer.ok()) return common::Fail(writer.error());
  return common::Ok();
}

common::Result<std::string> EncodeDocument(const Document& doc) {
  std::string text;
  text.reserve(512);
  if (auto status = EncodeDocumentInto(doc, text); !status) return std::unexpected(status.error());
  return text;
}

// The stored bytes are the text followed by the spaces of its room, which
// the reader takes as trailing whitespace.
common::Result<Document> ParseDocument(std::string_view bytes) {
  auto parsed = common::json::Parse(bytes);
  if (!parsed) return common::Fail(std::move(parsed.error()));
  if (!parsed->is_object()) return common::Fail("json: stored document is not an object");
  return std::move(parsed->get_object());
}

common::Error LockedForUpdate(std::int64_t id) {
  return common::Error{
      common::Sprintf("Document %d is locked for update, please try again later", id)};
}

// A negative ID is never given to a document, so it names none.
common::Error NoSuchDocument() {
  return common::Error{kDoesNotExist, common::kNotFound};
}

// The failures of Update and Delete whose document could not be read first
// keep the read's code, so that "no such document" stays told apart.
std::unexpected<common::Error> CannotUpdate(std::int64_t id, const common::Error& reason) {
  return common::Fail(common::Sprintf("Cannot update %d: cannot read back original document - %v",
                                      id, reason.message),
                      reason.code);
}

std::unexpected<common::Error> CannotDelete(std::int64_t id, const common::Error& reason) {
  return common::Fail(common::Sprintf("Cannot delete %d: %v", id, reason.message), reason.code);
}

}  // namespace

void Col::entriesOf(const Document& doc, IndexEntryList& out) const {
  for (const auto& [indexName, path] : indexPaths_) {
    ForEachValueIn(doc, path, [&](const Value& value) {
      if (value.is_null()) return;  // nulls are never indexed
      out.push_back(IndexEntry{&indexName, StrHash(value)});
    });
  }
}

common::Status Col::entriesOfText(std::string_view text, IndexEntryList& out) const {
  // Small arrays on the stack: this runs for every insert of an encoded
  // document and for every update and delete.
  std::array<const Path*, kMaxTextPaths> paths;
  std::array<const std::string*, kMaxTextPaths> names;
  std::size_t count = 0;
  if (indexPaths_.size() <= kMaxTextPaths) {
    for (const auto& [indexName, path] : indexPaths_) {
      names[count] = &indexName;
      paths[count++] = &path;
    }
    thread_local std::vector<TextValue> values;
    if (ReadTextValues(text, std::span(paths.data(), count), values)) {
      for (std::size_t i = 0; i < count; ++i) {
        if (values[i].kind == TextValue::kScalar) {
          out.push_back(IndexEntry{names[i], StrHash(std::string_view(values[i].text))});
        }
      }
      return common::Ok();
    }
  }
  auto doc = ParseDocument(text);
  if (!doc) return common::Fail(std::move(doc.error()));
  entriesOf(*doc, out);
  return common::Ok();
}

common::Status Col::putEntries(std::int64_t id, const IndexEntryList& entries) {
  common::Status first = common::Ok();
  for (const IndexEntry& entry : entries) {
    data::HashTable& table = indexTable(*entry.indexName, entry.hash);
    std::unique_lock lock(table.Lock);
    // Go on after a failure so that as many entries as possible exist; the
    // caller decides what to undo.
    if (auto status = table.Put(entry.hash, id); !status && first) first = std::move(status);
  }
  return first;
}

void Col::removeEntries(std::int64_t id, const IndexEntryList& entries) {
  for (const IndexEntry& entry : entries) {
    data::HashTable& table = indexTable(*entry.indexName, entry.hash);
    std::unique_lock lock(table.Lock);
    table.Remove(entry.hash, id);
  }
}

common::Status Col::indexDoc(std::int64_t id, const Document& doc) {
  IndexEntryList entries;
  entriesOf(doc, entries);
  return putEntries(id, entries);
}

void Col::unindexDoc(std::int64_t id, const Document& doc) {
  IndexEntryList entries;
  entriesOf(doc, entries);
  removeEntries(id, entries);
}

common::Result<std::int64_t> Col::Insert(const Document& doc) {
  // The text is copied into the file and then dropped: one buffer per
  // thread, which keeps its storage, saves allocating it per insert.
  thread_local std::string text;
  if (auto status = EncodeDocumentInto(doc, text); !status) {
    return common::Fail(std::move(status.error()));
  }
  auto id = insert(text, &doc);
  if (text.capacity() > kKeptBufferBytes) std::string().swap(text);
  return id;
}

common::Result<std::int64_t> Col::InsertEncoded(std::string_view text) {
  return insert(text, nullptr);
}

common::Result<std::int64_t> Col::insert(std::string_view text, const Document* doc) {
  std::shared_lock schema(db_.schemaLock_);
  // The entries are worked out before anything is drawn or stored, so that
  // a text that is no JSON object costs no ID and leaves nothing behind.
  IndexEntryList entries;
  if (doc != nullptr) {
    entriesOf(*doc, entries);
  } else if (auto status = entriesOfText(text, entries); !status) {
    return common::Fail(std::move(status.error()));
  }
  const std::int64_t id = DocumentIdSource().Int63();
  if (auto status = checkOpen(); !status) return common::Fail(status.error());
  // The index buckets are far apart in their files: start loading them now,
  // so that their cache misses overlap with storing the text.
  for (const IndexEntry& entry : entries)
    prefetchIndex(*entry.indexName, entry.hash);
  data::Partition& part = partitionOf(id);
  {
    std::unique_lock lock(part.Lock);
    if (auto stored = part.Insert(id, text); !stored) return common::Fail(stored.error());
    // Another operation is changing index entries of a document with this
    // very ID: it owns the indexing.
    if (part.IsUpdateLocked(id)) return id;
    (void)part.LockUpdate(id);
  }
  auto indexed = putEntries(id, entries);
  if (!indexed) {
    // Leave nothing behind: a document missing from its indexes would be
    // invisible to queries, and the caller is told the insert failed.
    removeEntries(id, entries);
  }
  std::unique_lock lock(part.Lock);
  if (!indexed) (void)part.Delete(id);
  part.UnlockUpdate(id);
  if (!indexed) return common::Fail(indexed.error());
  return id;
}

common::Result<Document> Col::read(std::int64_t id, bool withSchemaLock) {
  std::shared_lock schema(db_.schemaLock_, std::defer_lock);
  if (withSchemaLock) {
    schema.lock();
    if (auto status = checkOpen(); !status) return common::Fail(status.error());
  }
  if (id < 0) return common::Fail(NoSuchDocument());
  data::Partition& part = partitionOf(id);
  common::Result<std::string> bytes;
  {
    std::shared_lock lock(part.Lock);
    bytes = part.Read(id);
  }
  if (!bytes) return common::Fail(bytes.error());
  return ParseDocument(*bytes);
}

common::Result<Document> Col::Read(std::int64_t id) {
  return read(id, true);
}

common::Status Col::Update(std::int64_t id, const Document* doc) {
  if (doc == nullptr) {
    return common::Fail(common::Sprintf("Updating %d: input doc may not be nil", id));
  }
  return Update(id, *doc);
}

common::Status Col::Update(std::int64_t id, const Document& doc) {
  auto text = EncodeDocument(doc);
  if (!text) return common::Fail(std::move(text.error()));

  std::shared_lock schema(db_.schemaLock_);
  if (auto status = checkOpen(); !status) return status;
  if (id < 0) return CannotUpdate(id, NoSuchDocument());
  data::Partition& part = partitionOf(id);
  std::string previousText;
  {
    std::unique_lock lock(part.Lock);
    if (!part.LockUpdate(id)) return std::unexpected(LockedForUpdate(id));
    auto stored = part.View(id);
    if (!stored) {
      part.UnlockUpdate(id);
      return CannotUpdate(id, stored.error());
    }
    // Copied before the record changes; only the text, not its padding.
    previousText.assign(data::WithoutPadding(*stored));
    if (auto status = part.Update(id, *text); !status) {
      part.UnlockUpdate(id);
      return status;
    }
  }
  // The update lock keeps other writers of this document away while its
  // index entries move outside the partition lock.
  IndexEntryList previous;
  if (entriesOfText(previousText, previous)) {
    removeEntries(id, previous);
  } else {
    log::Noticef("Will not attempt to unindex document %" PRId64 " during update", id);
  }
  auto indexed = indexDoc(id, doc);
  std::unique_lock lock(part.Lock);
  part.UnlockUpdate(id);
  return indexed;
}

common::Status Col::Delete(std::int64_t id) {
  std::shared_lock schema(db_.schemaLock_);
  if (auto status = checkOpen(); !status) return status;
  if (id < 0) return CannotDelete(id, NoSuchDocument());
  data::Partition& part = partitionOf(id);
  std::string previousText;
  {
    std::unique_lock lock(part.Lock);
    if (!part.LockUpdate(id)) return std::unexpected(LockedForUpdate(id));
    auto stored = part.View(id);
    if (!stored) {
      part.UnlockUpdate(id);
      return CannotDelete(id, stored.error());
    }
    // Copied before the record changes; only the text, not its padding.
    previousText.assign(data::WithoutPadding(*stored));
    if (auto status = part.Delete(id); !status) {
      part.UnlockUpdate(id);
      return status;
    }
  }
  IndexEntryList previous;
  if (entriesOfText(previousText, previous)) {
    removeEntries(id, previous);
  } else {
    log::Noticef("Will not attempt to unindex document %" PRId64 " during delete", id);
  }
  std::unique_lock lock(part.Lock);
  part.UnlockUpdate(id);
  return common::Ok();
}

common::Status Col::InsertRecovery(std::int64_t id, const Document& doc) {
  auto text = EncodeDocument(doc);
  if (!text) return common::Fail(std::move(text.error()));
  if (id < 0) return common::Fail(kDoesNotExist);
  if (auto stored = partitionOf(id).Insert(id, *text); !stored) {
    return common::Fail(stored.error());
  }
  return indexDoc(id, doc);
}

}  // namespace docstore::db

// Fuzzes the query evaluator (docstore/db/query.h): each input is a query's
// JSON text, evaluated against one collection of a small store built once per
// process. Failures a query may earn are normal outcomes; what is checked is
// that the index-driven evaluation agrees with a plain walk over the same
// documents:
//  - EvalQuery fails exactly when the walk finds the query malformed (or
//    asking for a path that has no index);
//  - without an effective limit its IDs are exactly those of the walk; with
//    one they are a subset (as long as no complement reads them);
//  - every ID it answers is a stored document or an ID the query names;
//  - EvalQueryDocs answers the same documents that exist, once each, each
//    with its stored text.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/decimal.h"
#include "common/json/reader.h"
#include "docstore/db/db.h"
#include "docstore/db/doc.h"
#include "docstore/db/query.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/work_dir.h"

namespace {

using common::json::Value;
using docstore::db::Document;
using docstore::db::Path;
using docstore::db::ResultSet;

constexpr std::size_t kMaxInput = 64 * 1024;
constexpr char kDirPrefix[] = "quorvel-query-fuzz-";

// The indexed paths. ["a","b"] makes the index named a!b, which a query path
// ["a!b"] must not reach (the documents hold a key "a!b" too).
const Path kIndexed[] = {{"a"}, {"a", "b"}, {"tags"}, {"n"}, {"s"}};

// Hand-written documents (the kinds of value the tests use, and the corners:
// lists at and on the way to a path, nulls, numbers without a plain integer
// text, integer texts that are not canonical), then generated ones.
const char* const kFixedDocs[] = {
    R"({"a":1,"tags":["x","y"],"n":1})",
    R"({"a":"1","n":2})",
    R"({"a":{"b":"deep"},"n":3})",
    R"({"a":"x","tags":["x"],"n":"3"})",
    R"({"a":null,"n":1000000})",
    R"({"n":5000})",
    R"({"s":["alpha","gamma"],"n":3})",
    R"({"s":{"alpha":1},"n":1e6})",
    R"({"n":null,"tags":"x"})",
    R"({"a":[{"b":1},{"b":2},3,[{"b":4}]],"tags":[[1,2],{"k":"v"}]})",
    R"({"a":true,"s":false,"n":-0.5})",
    R"({"tags":[],"n":-7,"s":""})",
    R"({"tags":[null,"z",["x"]],"n":"-7"})",
    R"({"a":{"b":[1,"1",null,{"c":2}]},"n":"007"})",
    R"({"a":{"b":null},"n":1.5e300,"s":"1"})",
    R"({"a":{"b":{"c":[1]}},"n":9007199254740993})",
    R"({"a!b":5,"a":{"b":5},"n":-9223372036854775808})",
    R"({"a!b":"q","s":"alpha","n":"+4"})",
    R"({"s":"ünïcødé ✓","n":" 4"})",
    R"({"s":"tab\there","n":"4"})",
    R"({})",
};

constexpr int kGeneratedDocs = 24;

std::string GeneratedDoc(int i) {
  const std::string n = std::to_string((i * 37) % 50 - 10);
  const std::string s = "name-" + std::to_string(i % 7);
  std::string tags = "[";
  for (int t = 0; t < i % 4; ++t)
    tags += (t > 0 ? ",\"t" : "\"t") + std::to_string((i + t) % 5) + "\"";
  tags += "]";
  const std::string b = i % 3 == 0 ? std::to_string(i) : "\"v" + std::to_string(i % 4) + "\"";
  return R"({"n":)" + n + R"(,"s":")" + s + R"(","tags":)" + tags + R"(,"a":{"b":)" + b +
         R"(,"c":)" + (i % 2 == 0 ? "true" : "false") + R"(},"flag":null})";
}

[[noreturn]] void Fail(const char* what, std::string_view query) {
  std::fprintf(stderr, "query fuzz: %s\nquery: %.*s\n", what, static_cast<int>(query.size()),
               query.data());
  std::abort();
}

// The store, its documents as inserted, and their stored texts.
struct Store {
  std::string dir;
  std::unique_ptr<docstore::db::DB> db;
  std::shared_ptr<docstore::db::Col> col;
  std::map<std::int64_t, Document> docs;
  std::map<std::int64_t, std::string> texts;
  // The number of index entries of each indexed path: a limit at least this
  // large cannot cut anything.
  std::map<Path, std::size_t> entries;

  Store() {
    dir = fuzz::NewWorkDir(kDirPrefix);
    std::error_code error;
    std::filesystem::create_directories(dir);
    // Two partitions whatever the machine, so documents and index entries
    // are spread over more than one table.
    std::ofstream(dir + "/" + docstore::db::kPartitionCountFile) << "2\n";
    auto opened = docstore::db::OpenDB(dir);
    if (!opened) Fail(opened.error().message.c_str(), "(set-up)");
    db = std::move(*opened);
    // The same document IDs in every process, so that an input takes the
    // same path through the tables wherever it runs.
    docstore::db::DocumentIdSource().Seed(20240607);
    if (!db->Create("docs")) Fail("cannot create the collection", "(set-up)");
    col = db->Use("docs");
    for (const Path& path : kIndexed) {
      if (!col->Index(path)) Fail("cannot index", "(set-up)");
    }
    std::vector<std::string> jsons(std::begin(kFixedDocs), std::end(kFixedDocs));
    for (int i = 0; i < kGeneratedDocs; ++i)
      jsons.push_back(GeneratedDoc(i));
    for (const std::string& json : jsons) {
      auto parsed = common::json::Parse(json);
      if (!parsed || !parsed->is_object()) Fail("a set-up document does not parse", json);
      auto id = col->Insert(parsed->get_object());
      if (!id) Fail(id.error().message.c_str(), json);
      docs[*id] = std::move(parsed->get_object());
    }
    col->ForEachDocText([&](std::int64_t id, std::string_view bytes) {
      while (!bytes.empty() && bytes.back() == ' ')
        bytes.remove_suffix(1);
      texts[id] = std::string(bytes);
      return true;
    });
    if (texts.size() != docs.size()) Fail("the walk does not find every document", "(set-up)");
    for (const Path& path : kIndexed) {
      std::size_t count = 0;
      for (const auto& [id, doc] : docs) {
        docstore::db::ForEachValueIn(doc, path, [&](const Value& value) {
          if (!value.is_null()) ++count;
        });
      }
      entries[path] = count;
    }
  }

  ~Store() {
    col.reset();
    if (db) (void)db->Close();
    db.reset();
    std::error_code error;
    std::filesystem::remove_all(dir, error);
  }
};

Store& TheStore() {
  static Store store;
  return store;
}

// The query language evaluated by walking every document (no index), as
// query.h describes it.
class Walk {
 public:
  explicit Walk(const Store& store) : store_(store) {}

  // false: the query is refused.
  bool Eval(const Value& query, ResultSet& result) {
    if (query.is_array()) {
      for (const Value& member : query.get_array()) {
        if (!Eval(member, result)) return false;
      }
      return true;
    }
    if (query.is_string()) {
      const std::string_view text = query.get_string();
      if (text == "all") {
        for (const auto& [id, doc] : store_.docs)
          result.insert(id);
        return true;
      }
      const auto id = common::ParseDecimal(text);
      if (!id) return false;
      result.insert(*id);
      named_.insert(*id);
      return true;
    }
    if (!query.is_object()) return true;
    const common::json::Object& object = query.get_object();
    for (const char* key : {"eq", "has", "n", "c", "int-from", "int from"}) {
      const Value* operand = object.if_contains(key);
      if (operand == nullptr) continue;
      const std::string_view op = key;
      if (op == "eq") return Lookup(*operand, object, result);
      if (op == "has") return Has(*operand, object, result);
      if (op == "n") return Intersect(*operand, result);
      if (op == "c") return Complement(*operand, result);
      return Range(*operand, object, result);
    }
    return false;
  }

  // No limit cut anything: the answer must be exactly the walk's.
  bool exact() const { return exact_; }
  // A complement ran: a cut subset no longer bounds the answer.
  bool complemented() const { return complemented_; }
  // The IDs the query names.
  const ResultSet& named() const { return named_; }

 private:
  static Path PathOf(const common::json::Array& segments) {
    Path path;
    for (const Value& segment : segments)
      path.push_back(docstore::db::TextForm(segment));
    return path;
  }

  bool Indexed(const Path& path) const { return store_.entries.contains(path); }

  // Reads "limit"; false when it is not a number. A limit that may cut the
  // answer makes the walk's answer an upper bound only.
  bool Limit(const common::json::Object& object, const Path& path) {
    const Value* limit = object.if_contains("limit");
    if (limit == nullptr) return true;
    if (!limit->is_number()) return false;
    const double value = limit->to_number<double>();
    const auto entries = store_.entries.find(path);
    if (value >= 1 && entries != store_.entries.end() &&
        value < static_cast<double>(entries->second)) {
      exact_ = false;
    }
    return true;
  }

  // Adds the documents with a non-null value at `path` that `keep` accepts.
  template <class Keep>
  void Select(const Path& path, ResultSet& result, Keep keep) {
    for (const auto& [id, doc] : store_.docs) {
      bool found = false;
      docstore::db::ForEachValueIn(doc, path, [&](const Value& value) {
        if (!found && !value.is_null() && keep(docstore::db::TextForm(value))) found = true;
      });
      if (found) result.insert(id);
    }
  }

  bool Lookup(const Value& value, const common::json::Object& object, ResultSet& result) {
    const Value* in = object.if_contains("in");
    if (in == nullptr || !in->is_array()) return false;
    const Path path = PathOf(in->get_array());
    if (!Limit(object, path) || !Indexed(path)) return false;
    const std::string text = docstore::db::TextForm(value);
    Select(path, result, [&](const std::string& found) { return found == text; });
    return true;
  }

  bool Has(const Value& operand, const common::json::Object& object, ResultSet& result) {
    if (!operand.is_array()) return false;
    const Path path = PathOf(operand.get_array());
    if (!Limit(object, path) || !Indexed(path)) return false;
    Select(path, result, [](const std::string&) { return true; });
    return true;
  }

  bool Intersect(const Value& operand, ResultSet& result) {
    if (!operand.is_array()) return false;
    bool first = true;
    for (const Value& member : operand.get_array()) {
      ResultSet found;
      if (!Eval(member, found)) return false;
      if (first) {
        result = std::move(found);
        first = false;
      } else {
        std::erase_if(result, [&](std::int64_t id) { return !found.contains(id); });
      }
    }
    return true;
  }

  bool Complement(const Value& operand, ResultSet& result) {
    if (!operand.is_array()) return false;
    complemented_ = true;
    for (const Value& member : operand.get_array()) {
      ResultSet found;
      if (!Eval(member, found)) return false;
      for (const std::int64_t id : found) {
        if (!result.erase(id)) result.insert(id);
      }
    }
    return true;
  }

  // A number truncated toward zero, held at the ends of the 64-bit range.
  static std::int64_t Truncated(double number) {
    if (number >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (number <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(number));
  }

  bool Range(const Value& from, const common::json::Object& object, ResultSet& result) {
    const Value* in = object.if_contains("in");
    if (in == nullptr || !in->is_array()) return false;
    const Path path = PathOf(in->get_array());
    if (!Limit(object, path) || !from.is_number()) return false;
    const Value* to = object.if_contains("int-to");
    if (to == nullptr) to = object.if_contains("int to");
    if (to == nullptr || !to->is_number()) return false;
    const std::int64_t a = Truncated(from.to_number<double>());
    const std::int64_t b = Truncated(to->to_number<double>());
    const __int128 span = static_cast<__int128>(b) - a;
    if (span >= docstore::db::kMaxRangeValues || -span >= docstore::db::kMaxRangeValues) {
      return false;
    }
    if (!Indexed(path)) return false;
    const std::int64_t low = std::min(a, b);
    const std::int64_t high = std::max(a, b);
    // The values whose text is the plain decimal text of an integer in range.
    Select(path, result, [&](const std::string& text) {
      std::int64_t number = 0;
      const auto read = std::from_chars(text.data(), text.data() + text.size(), number);
      if (read.ec != std::errc() || read.ptr != text.data() + text.size()) return false;
      if (text != std::to_string(number)) return false;
      return low <= number && number <= high;
    });
    return true;
  }

  const Store& store_;
  bool exact_ = true;
  bool complemented_ = false;
  ResultSet named_;
};

}  // namespace

// AFL++'s driver calls this before the first input (and before it starts
// recording coverage), so that building the store counts as no input's
// work; the replay runner builds it at its first input instead.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheStore();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto query = common::json::Parse(text);
  if (!query) return 0;
  Store& store = TheStore();

  ResultSet found;
  const bool evaluated = static_cast<bool>(docstore::db::EvalQuery(*query, *store.col, found));

  Walk walk(store);
  ResultSet walked;
  const bool walkedOk = walk.Eval(*query, walked);
  if (evaluated != walkedOk) {
    Fail(evaluated ? "the evaluator answers a query the walk refuses"
                   : "the evaluator refuses a query the walk answers",
         text);
  }
  for (const std::int64_t id : found) {
    if (!store.docs.contains(id) && !walk.named().contains(id)) {
      Fail("an answered ID is neither a document nor named by the query", text);
    }
  }
  if (evaluated) {
    if (walk.exact()) {
      if (found != walked) Fail("the evaluator and the walk answer different IDs", text);
    } else if (!walk.complemented()) {
      for (const std::int64_t id : found) {
        if (!walked.contains(id)) Fail("a limited answer holds an ID the walk lacks", text);
      }
    }
  }

  std::vector<docstore::db::FoundDoc> docs;
  const bool read = static_cast<bool>(docstore::db::EvalQueryDocs(*query, *store.col, docs));
  if (read != evaluated) Fail("EvalQueryDocs and EvalQuery disagree on failing", text);
  if (read) {
    ResultSet seen;
    for (const docstore::db::FoundDoc& doc : docs) {
      if (!seen.insert(doc.id).second) Fail("EvalQueryDocs answers a document twice", text);
      const auto stored = store.texts.find(doc.id);
      if (stored == store.texts.end()) Fail("EvalQueryDocs answers a missing document", text);
      if (stored->second != doc.text) Fail("EvalQueryDocs answers another text", text);
    }
    std::erase_if(found, [&](std::int64_t id) { return !store.docs.contains(id); });
    if (seen != found) Fail("EvalQueryDocs and EvalQuery answer different documents", text);
  }
  return 0;
}

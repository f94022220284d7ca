/*
 * Implements the docstore command-line tool: Run reads the -v and -r options, the directory and a
 * command word, looks the word up in kCommands, and checks the -r rule, the argument count and any
 * ID argument before opening the store. It then opens the store read-only or with its lock, hands
 * an Invocation to the command's handler, and closes the store whether or not the handler
 * succeeded. Handlers find their collection through Collection, call one DB or Col method and
 * print their output to the Invocation's stream.
 */
#include "docstore/tool/commands.h"

#include <algorithm>
#include <charconv>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "common/decimal.h"
#include "common/error.h"
#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/text_format.h"
#include "docstore/db/db.h"
#include "docstore/db/query.h"
#include "docstore/log/log.h"

namespace docstore::tool {

// Printed whole to out for --help and to err after every usage error.
const char kUsage[] =
    "docstore [-v] [-r] DIR COMMAND [ARGS]\n"
    "  -v switches the store's verbose log on.\n"
    "  A command that writes takes the directory's lock and is refused while another process\n"
    "  (a running quorvel server, another docstore) holds it. With -r the directory is opened\n"
    "  for reading only, without the lock, so a live store can be inspected: only cols,\n"
    "  indexes, read, query, count and dump may run, and the store can change under them.\n"
    "  cols                      collection names, one per line, ascending\n"
    "  create COL | drop COL | truncate COL | scrub COL\n"
    "  rename OLD NEW\n"
    "  index COL PATH | unindex COL PATH     (PATH: segments joined with \"!\", e.g. a!b)\n"
    "  indexes COL               index names (a!b form), one per line, ascending\n"
    "  insert COL                JSON objects from standard input, one per line; prints each "
    "new document ID on its own line\n"
    "  read COL ID               the document as compact JSON (keys ascending) and a newline\n"
    "  update COL ID JSON\n"
    "  delete COL ID\n"
    "  query COL QUERY           QUERY is JSON text; prints the matching IDs in ascending "
    "numeric order, one per line\n"
    "  count COL                 the approximate document count\n"
    "  dump DEST\n";

namespace {

using common::json::Value;

// One command's arguments, checked for number and form before the database
// is opened.
struct Invocation {
  // These are references into Run's locals and the open database, so an Invocation lives only for
  // the one handler call.
  db::DB& db;
  const std::vector<std::string>& args;
  std::istream& in;
  std::ostream& out;
  std::int64_t id = 0;  // the ID argument, for commands that take one
};

using Handler = common::Status (*)(Invocation&);

// One row of kCommands. For read (arity 2, idArgument 1), "docstore DIR read users 42" gives args
// ["users", "42"], and Run parses args[1] into id 42 before the handler runs.
struct Command {
  std::string_view name;
  int arity;       // number of arguments after the command word
  int idArgument;  // index of the ID argument, or -1
  bool writes;     // changes the store, so never runs with -r
  Handler run;
};

// Use answers null for a collection that does not exist, and that becomes the tool's own message
// instead of a null dereference.
common::Result<std::shared_ptr<db::Col>> Collection(db::DB& database, const std::string& name) {
  auto col = database.Use(name);
  if (col == nullptr) return common::Fail(common::Sprintf("Collection %s does not exist", name));
  return col;
}

// Serialises a document as compact JSON; a writer that reports failure turns into an error instead
// of printing partial text.
common::Result<std::string> Compact(const db::Document& doc) {
  std::string text;
  common::json::Writer writer(text, common::json::Layout::kCompact);
  writer.Generic(doc);
  if (!writer.ok()) return common::Fail(writer.error());
  return text;
}

// Accepts only a JSON object and moves it out of the parsed value, so a number or list line fails
// with one message.
common::Result<db::Document> ParseObject(std::string_view text) {
  auto parsed = common::json::Parse(text);
  if (!parsed) return common::Fail(parsed.error());
  if (!parsed->is_object()) return common::Fail("document must be a JSON object");
  return std::move(parsed->get_object());
}

// Takes the lines by value so callers can move their vector in; std::string ordering makes the
// output ascending byte by byte.
void PrintSorted(std::ostream& out, std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  for (const std::string& line : lines)
    out << line << '\n';
}

common::Status Cols(Invocation& call) {
  PrintSorted(call.out, call.db.AllCols());
  return common::Ok();
}

common::Status Create(Invocation& call) {
  return call.db.Create(call.args[0]);
}
common::Status Drop(Invocation& call) {
  return call.db.Drop(call.args[0]);
}
common::Status Truncate(Invocation& call) {
  return call.db.Truncate(call.args[0]);
}
common::Status Scrub(Invocation& call) {
  return call.db.Scrub(call.args[0]);
}
common::Status Rename(Invocation& call) {
  return call.db.Rename(call.args[0], call.args[1]);
}
common::Status Dump(Invocation& call) {
  return call.db.Dump(call.args[0]);
}

// PATH arrives in the a!b form of kUsage, and SplitIndexName turns it into segments.
common::Status Index(Invocation& call) {
  auto col = Collection(call.db, call.args[0]);
  if (!col) return std::unexpected(col.error());
  return (*col)->Index(db::SplitIndexName(call.args[1]));
}

common::Status Unindex(Invocation& call) {
  auto col = Collection(call.db, call.args[0]);
  if (!col) return std::unexpected(col.error());
  return (*col)->Unindex(db::SplitIndexName(call.args[1]));
}

common::Status Indexes(Invocation& call) {
  auto col = Collection(call.db, call.args[0]);
  if (!col) return std::unexpected(col.error());
  std::vector<std::string> names;
  for (const db::Path& path : (*col)->AllIndexes())
    names.push_back(db::IndexName(path));
  PrintSorted(call.out, std::move(names));
  return common::Ok();
}

common::Status Insert(Invocation& call) {
  auto col = Collection(call.db, call.args[0]);
  if (!col) return std::unexpected(col.error());
  // Every line is checked before anything is stored, so a bad line stores
  // nothing at all.
  std::vector<db::Document> docs;
  std::string line;
  // number counts every line read, blank ones included, so an error names the line as it appears
  // in the input, counting from 1.
  for (int number = 1; std::getline(call.in, line); ++number) {
    // Lines holding only spaces, tabs or carriage returns are skipped instead of failing to parse.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto doc = ParseObject(line);
    if (!doc) return common::Fail(common::Sprintf("line %d: %s", number, doc.error().message));
    docs.push_back(std::move(*doc));
  }
  // Storing stops at the first failed insert; documents stored before it stay, and their IDs have
  // already been printed.
  for (const db::Document& doc : docs) {
    auto id = (*col)->Insert(doc);
    if (!id) return std::unexpected(id.error());
    call.out << *id << '\n';
  }
  return common::Ok();
}

common::Status Read(Invocation& call) {
  auto col = Collection(call.db, call.args[0]);
  if (!col) return std::unexpected(col.error());
  auto doc = (*col)->Read(call.id);
  if (!doc) return std::unexpected(doc.error());
  auto text = Compact(*doc);
  if (!text) return std::unexpected(text.error());
  call.out << *text << '\n';
  return common::Ok();
}

common::Status Update(Invocation& call) {
  auto col = Collection(call.db, call.args[0]);
  if (!col) return std::unexpected(col.error());
  auto parsed = common::json::Parse(call.args[2]);
  if (!parsed) return std::unexpected(parsed.error());
  // null is the absent document, which the store refuses with its message.
  if (parsed->is_null()) return (*col)->Update(call.id, nullptr);
  if (!parsed->is_object()) return common::Fail("document must be a JSON object");
  return (*col)->Update(call.id, parsed->get_object());
}

common::Status Delete(Invocation& call) {
  auto col = Collection(call.db, call.args[0]);
  if (!col) return std::unexpected(col.error());
  return (*col)->Delete(call.id);
}

common::Status Query(Invocation& call) {
  auto col = Collection(call.db, call.args[0]);
  if (!col) return std::unexpected(col.error());
  auto query = common::json::Parse(call.args[1]);
  if (!query) return std::unexpected(query.error());
  db::ResultSet result;
  // On error nothing is printed, even though result may hold IDs added before the failure.
  if (auto status = db::EvalQuery(*query, **col, result); !status) return status;
  // ResultSet is unordered, so the IDs are copied out and sorted numerically to give a stable
  // output.
  std::vector<std::int64_t> ids(result.begin(), result.end());
  std::sort(ids.begin(), ids.end());
  for (const std::int64_t id : ids)
    call.out << id << '\n';
  return common::Ok();
}

common::Status Count(Invocation& call) {
  auto col = Collection(call.db, call.args[0]);
  if (!col) return std::unexpected(col.error());
  call.out << (*col)->ApproxDocCount() << '\n';
  return common::Ok();
}

// writes decides what -r refuses; dump is marked false, so it may run with -r as kUsage states.
constexpr Command kCommands[] = {
    {"cols", 0, -1, false, Cols},       {"create", 1, -1, true, Create},
    {"drop", 1, -1, true, Drop},        {"truncate", 1, -1, true, Truncate},
    {"scrub", 1, -1, true, Scrub},      {"rename", 2, -1, true, Rename},
    {"index", 2, -1, true, Index},      {"unindex", 2, -1, true, Unindex},
    {"indexes", 1, -1, false, Indexes}, {"insert", 1, -1, true, Insert},
    {"read", 2, 1, false, Read},        {"update", 3, 1, true, Update},
    {"delete", 2, 1, true, Delete},     {"query", 2, -1, false, Query},
    {"count", 1, -1, false, Count},     {"dump", 1, -1, false, Dump},
};

// Reports the problem on one line, then the whole usage text, and exits with kExitUsage.
int UsageError(std::ostream& err, const std::string& problem) {
  err << "docstore: " << problem << "\n" << kUsage;
  return kExitUsage;
}

}  // namespace

int Run(std::span<const std::string> args, std::istream& in, std::ostream& out, std::ostream& err) {
  std::size_t next = 0;
  // --help is recognised only as the very first argument; after an option it falls to the
  // unknown-option check.
  if (next < args.size() && args[next] == "--help") {
    out << kUsage;
    return kExitOk;
  }
  bool verbose = false;
  bool readOnly = false;
  // -v and -r may come in any order and may repeat; the conditional picks which flag the current
  // word sets.
  for (; next < args.size() && (args[next] == "-v" || args[next] == "-r"); ++next) {
    (args[next] == "-v" ? verbose : readOnly) = true;
  }
  // Any other leading dash is refused here, so DIR itself cannot start with '-'.
  if (next < args.size() && args[next].starts_with("-")) {
    return UsageError(err, "unknown option " + args[next]);
  }
  // next never exceeds args.size(), so the subtraction cannot wrap.
  if (args.size() - next < 2) return UsageError(err, "DIR and COMMAND are required");
  const std::string& dir = args[next++];
  const std::string& word = args[next++];
  const std::vector<std::string> commandArgs(args.begin() + static_cast<std::ptrdiff_t>(next),
                                             args.end());

  const Command* command = nullptr;
  for (const Command& candidate : kCommands) {
    if (candidate.name == word) command = &candidate;
  }
  if (command == nullptr) return UsageError(err, "unknown command " + word);
  if (readOnly && command->writes)
    return UsageError(err, word + " writes, so it cannot run with -r");
  // Every usage check comes before the store is opened, so a malformed command never takes the
  // directory's lock.
  if (static_cast<int>(commandArgs.size()) != command->arity) {
    return UsageError(err, word + " takes " + std::to_string(command->arity) + " argument(s)");
  }
  std::int64_t id = 0;
  if (command->idArgument >= 0) {
    const std::string& text = commandArgs[static_cast<std::size_t>(command->idArgument)];
    const auto parsed = common::ParseDecimal(text);
    if (!parsed) return UsageError(err, "ID must be a decimal integer, not " + text);
    id = *parsed;
  }

  // Set after all usage checks pass, just before the store is opened.
  if (verbose) log::VerboseLog = true;
  auto database = readOnly ? db::OpenDBReadOnly(dir) : db::OpenDB(dir);
  if (!database) {
    err << database.error().message << '\n';
    return kExitStoreError;
  }
  Invocation call{**database, commandArgs, in, out, id};
  // Close runs whatever the handler answered; the handler's error is reported in preference to a
  // close error.
  const common::Status status = command->run(call);
  const common::Status closed = (*database)->Close();
  if (!status) {
    err << status.error().message << '\n';
    return kExitStoreError;
  }
  if (!closed) {
    err << closed.error().message << '\n';
    return kExitStoreError;
  }
  // Flushed before reporting success so that the printed output is complete when kExitOk is
  // returned.
  out.flush();
  return kExitOk;
}

}  // namespace docstore::tool

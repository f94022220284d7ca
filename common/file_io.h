// Whole-file reading and writing, for the small files the store and the
// simulator keep (configuration files, the event log, the store's own
// settings). Every failure is an Error whose message reads
// "<operation> <path>: <reason>" (operation: open, read, write or close;
// reason: strerror's text) and whose code is the errno value.
//
// Thread safety: free functions; safe from any thread. Appends to one file
// from several threads or processes never mix their texts (see kAppend).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// What WriteWholeFile does with a file that already exists.
enum class WriteMode {
  kReplace,  // empties it first
  // Adds to its end. The text goes in one write(2) call on a descriptor
  // opened with O_APPEND, so texts appended at the same time by other
  // threads or processes land whole, one after the other. (The system
  // writes a regular file's text in one go; only a full disk or a signal
  // could split it, and then the rest follows in further calls.)
  kAppend,
  // Replaces it whole or not at all: the text goes to a new file beside it
  // (named "<path>.tmp-" and six random characters, made exclusively with
  // mode 0600), which then takes its place by rename(2). A
  // process killed, or a write failing, half-way leaves the old content in
  // place. The new file keeps an existing file's permissions. A path that
  // exists but is not a regular file (a FIFO, a device, a symbolic link) is
  // written in place as kReplace does, since renaming over it would replace
  // the link or node itself; so is a file whose directory takes no new file.
  kReplaceAtomically,
};

// Creates the file at `path` when it is missing, with `permissions` less the
// process's creation mask (0666 is what fopen gives), then writes `text`.
Status WriteWholeFile(const std::string& path, std::string_view text, WriteMode mode,
                      mode_t permissions = 0666);

// The whole content of the file at `path`.
Result<std::string> ReadWholeFile(const std::string& path);

// Everything left to read on the open descriptor `fd`, up to its end (the
// descriptor stays open). `name` stands for the file in errors.
Result<std::string> ReadToEnd(int fd, const std::string& name);

// The error of a failed file operation in the form above, e.g.
// FileError("open", "/tmp/x", ENOENT) reads "open /tmp/x: No such file or
// directory", with ENOENT as its code.
Error FileError(std::string_view operation, const std::string& path, int error_number);

}  // namespace common

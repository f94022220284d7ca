// Reporting helpers used everywhere in the program:
//   failIf / fail  end the process with status 1 after writing the error;
//   dlog           writes a diagnostic line in debug mode;
//   dpanic         escalates an error that ordinary use does not produce.
//
// dpanic inside the handling of an HTTP request abandons that request: it
// throws RequestAbandoned, which only the connection loop catches (it closes
// the connection without an answer and the server goes on). Code that serves
// a request marks itself with a RequestScope; anywhere else dpanic writes the
// error to standard error and ends the process with status 2.
//
// Thread safety: all functions may be called from any thread; each output
// line is written with one call, so lines from different threads never mix.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/text_format.h"

namespace quorvel {

// Debug mode (option -debug, on by default): dlog writes and dpanic
// escalates only while it is true. Set while the command line is parsed,
// before any other thread starts; read-only afterwards.
extern bool gDebug;

// Writes `text` to standard output in one piece and flushes it.
void writeStdout(std::string_view text);

// Ends the process with status 1 after writing the error and a newline to
// standard error; does nothing when `status` holds no error.
template <class T>
void failIf(const std::expected<T, common::Error>& status);
[[noreturn]] void failIf(const common::Error& error);
[[noreturn]] void fail(std::string_view message);

template <class... Args>
void dlog(std::string_view format, const Args&... args) {
  if (!gDebug) return;
  writeStdout(common::Sprintf(format, args...) + "\n");
}

// Thrown by dpanic inside a request; carries the error for the connection
// loop's own diagnostics. Deliberately not derived from std::exception so
// that no generic handler swallows it.
struct RequestAbandoned {
  common::Error error;
};

// Marks the current thread as serving a request for the scope's lifetime.
class RequestScope {
 public:
  RequestScope();
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  bool was_in_request_;
};

bool inRequest();

// Outside debug mode, or without an error: does nothing. Outside a request it
// writes the error, runs the exit flush (below), flushes standard output and
// ends the process with status 2 at once, without static destructors.
void dpanic(const common::Error& error);
// What must be written out before dpanic ends the process (the event log's
// output); the server sets it and clears it (nullptr) when it goes.
void SetExitFlush(std::function<void()> flush);
template <class T>
void dpanic(const std::expected<T, common::Error>& status) {
  if (!status) dpanic(status.error());
}

template <class T>
void failIf(const std::expected<T, common::Error>& status) {
  if (!status) failIf(status.error());
}

}  // namespace quorvel

#include "server/base/debug.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace quorvel {

bool gDebug = true;
namespace {

thread_local bool t_in_request = false;

// What dpanic writes out before it ends the process; guarded by
// g_exit_flush_mu (held while it runs, so it is never replaced meanwhile).
std::mutex g_exit_flush_mu;
std::function<void()> g_exit_flush;

void writeStderr(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void writeStdout(std::string_view text) {
  // stdio locks the stream for the whole call, so concurrent writers never
  // interleave within one text.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void failIf(const common::Error& error) {
  writeStderr(error.message + "\n");
  std::exit(1);
}

void fail(std::string_view message) {
  failIf(common::Error{std::string(message)});
}

RequestScope::RequestScope() : was_in_request_(t_in_request) {
  t_in_request = true;
}
RequestScope::~RequestScope() {
  t_in_request = was_in_request_;
}

bool inRequest() {
  return t_in_request;
}

void SetExitFlush(std::function<void()> flush) {
  std::lock_guard lock(g_exit_flush_mu);
  g_exit_flush = std::move(flush);
}

void dpanic(const common::Error& error) {
  if (!gDebug) return;
  if (t_in_request) throw RequestAbandoned{error};
  writeStderr(error.message + "\n");
  {
    std::lock_guard lock(g_exit_flush_mu);
    if (g_exit_flush) g_exit_flush();
  }
  std::fflush(stdout);
  // Other threads (the HTTP server's, scheduled actions) still run: ending
  // without static destructors keeps them from touching destroyed objects.
  std::_Exit(2);
}

}  // namespace quorvel

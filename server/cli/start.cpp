// The command "start": the control route table, the interrupt watcher and
// the start-up sequence (the API routes are server/api/api_routes.h).
#include "server/cli/start.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "server/api/api_routes.h"
#include "server/base/debug.h"
#include "server/base/sim_clock.h"
#include "server/base/utility.h"
#include "server/cli/options.h"
#include "server/control/clock_handlers.h"
#include "server/control/configuration_handlers.h"
#include "server/control/configurator.h"
#include "server/control/control_access.h"
#include "server/control/device_handlers.h"
#include "server/control/internal_handlers.h"
#include "server/control/openapi_handler.h"
#include "server/control/view_handlers.h"
#include "server/core/server.h"
#include "server/core/tls_context.h"
#include "server/store/store_directory.h"

namespace quorvel {
namespace {

namespace http = boost::beast::http;

struct ControlRoute {
  const char* path;
  ControlHandler handler;
};

// The control routes, registered after the API routes, in this order.
const std::vector<ControlRoute>& controlRoutes() {
  static const std::vector<ControlRoute> routes = {
      {"/configure", handleConfiguration},
      {"/reset", handleReset},
      {"/token", handleToken},
      {"/internal/log", handleReadLog},
      {"/dumpdevices", handleDumpDevices},
      {"/device", handleDumpDevice},
      {"/profiles", handleDumpProfile},
      {"/devices/add", handleAddDevice},
      {"/devices/delete", handleDeleteDevices},
      {"/stop", handleStop},
      {"/configurator/devices", handleConfiguratorFetch},
      {"/view", handleViewPage},
      {"/view/view.css", handleViewStyle},
      {"/view/view.js", handleViewScript},
      {"/view/entries", handleViewEntries},
      {"/view/entry", handleViewEntry},
      {"/view/summary", handleViewSummary},
      {"/metrics", handleMetrics},
      {"/clock", handleClock},
      {"/openapi.yaml", handleOpenApiDescription},
  };
  return routes;
}

void catchAll(Request& request, ResponseWriter& response) {
  dlog("UNKNOWN REQUEST: %#v",
       std::string(request.method_string()) + " " + std::string(request.target()));
  WritePlainError(response, http::status::not_found, "");
}

// The signals that shut the server down: Ctrl-C, and the polite kill.
sigset_t shutdownSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// Blocks the shutdown signals in this thread and every thread it starts
// later, so that only the watcher receives them.
void blockShutdownSignals() {
  sigset_t signals = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// On the first interrupt: Exit and end the process with status 0 (1 when the
// final log could not be written). No "Stop Server" entry is logged on this
// path.
void setupInterruptHandler(Server& server) {
  std::thread([&server] {
    sigset_t signals = shutdownSignals();
    int received = 0;
    sigwait(&signals, &received);
    const common::Status exited = server.Exit();
    std::fflush(stdout);
    if (!exited) {
      std::fprintf(stderr, "%s\n", exited.error().message.c_str());
      std::_Exit(1);
    }
    std::_Exit(0);
  }).detach();
}

// Ends the process after a failure that follows the store's creation,
// leaving no store directory behind.
[[noreturn]] void abandonStart(const Server& server, const std::string& message, int status) {
  (void)removeStoreDirectory(server.settings().store_path);
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(status);
}

// With -tls_cert and -tls_key: the TLS context, read and checked before
// anything else starts, so that a bad file ends start with status 1 before
// a store is made or a port taken. Without them: nothing, start serves HTTP.
std::shared_ptr<TlsContext> tlsContextOrExit() {
  if (gTlsCertPath.empty() && gTlsKeyPath.empty()) return nullptr;
  auto fail = [](const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
  };
  if (gTlsCertPath.empty() || gTlsKeyPath.empty())
    fail("-tls_cert and -tls_key go together: give both to serve HTTPS");
  auto context = MakeServerTlsContext(gTlsCertPath, gTlsKeyPath);
  if (!context) fail(context.error().message);
  // Served all the same: a client's handling of such a certificate may be
  // just what is being tested.
  const std::string problem = CertificateValidityProblem(gTlsCertPath, CurrentUnixTime());
  if (!problem.empty()) {
    std::fprintf(stderr, "warning: -tls_cert %s: %s; clients that check it will refuse it\n",
                 gTlsCertPath.c_str(), problem.c_str());
  }
  return std::move(*context);
}

// With -clock_start: the simulator clock starts there, before anything reads
// it. A value that is not a time string is an option error (status 2).
void startClockOrExit() {
  if (gClockStart.empty()) return;
  auto start = ParseTimeString(gClockStart);
  common::Status started = common::Ok();
  if (start) {
    started = sim_clock::StartAt(*start);
  } else {
    started = common::Fail(start.error());
  }
  if (!started) {
    std::fflush(stdout);
    std::fprintf(stderr, "invalid value \"%s\" for flag -clock_start: %s\n", gClockStart.c_str(),
                 started.error().message.c_str());
    std::exit(2);
  }
}

}  // namespace

void StartServer(const std::vector<std::string>& args) {
  blockShutdownSignals();
  // A file that would grow past the process's file-size limit (ulimit -f)
  // makes that write fail with EFBIG, reported like a full disk, instead of
  // ending the server.
  std::signal(SIGXFSZ, SIG_IGN);
  // Clients judge the certificate's dates by their own clocks: it is checked
  // while the simulator clock still shows the system time.
  std::shared_ptr<TlsContext> tls = tlsContextOrExit();
  startClockOrExit();
  // The route tables make the canned profile UUIDs: first, so that with
  // -seed they are the first draws of the run, whatever the configuration's
  // scheduled actions draw once they start.
  const std::vector<ApiRoute>& routes = ApiRoutes();

  auto created = Server::NewServer(
      {.store_path = gDatabasePath, .output_path = gOutputPath, .disable_auth = gDisableAuth});
  failIf(created);
  Server& server = **created;
  setupInterruptHandler(server);

  auto configuration = parseConfigurationFiles(args);
  if (!configuration) abandonStart(server, "Error parsing configuration files", 1);
  (void)server.ApplyInitialConfiguration(
      std::make_shared<Configuration>(std::move(*configuration)));

  for (const ApiRoute& route : routes)
    server.HandleAPIFunc(route.path, route.descriptor);
  for (const ControlRoute& route : controlRoutes())
    server.HandleFunc(route.path, RequireControlToken(gControlToken, route.handler));
  server.http().SetCatchAll(catchAll);
  if (gReadTimeout < 1 || gIdleTimeout < 1) {
    abandonStart(server, "-read_timeout and -idle_timeout must be at least 1 second", 2);
  }
  server.http().SetLimits({.read_timeout = std::chrono::seconds(gReadTimeout),
                           .idle_timeout = std::chrono::seconds(gIdleTimeout),
                           .threads = 0});
  if (tls) server.http().UseTls(std::move(tls));

  if (auto listening = server.http().Listen(gServerPort); !listening)
    abandonStart(server, listening.error().message, 2);
  server.http().ServeInBackground();

  const int exit_status = server.WaitForQuit();
  // Lets the answer to the stop request reach its client.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::fflush(stdout);
  // The request threads may still run; end without unwinding them.
  std::_Exit(exit_status);
}

}  // namespace quorvel

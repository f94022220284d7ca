// The simulator server: one Server per process owns the simulator store, the
// running configuration and what that configuration set in motion, and the
// HTTP server with its routes.
//
// Thread safety: every public method may be called from any thread (request
// threads, the interrupt watcher, scheduled actions). See the member comments
// for which lock guards what.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json/any_value.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "server/base/sim_clock.h"
#include "server/config/configuration.h"
#include "server/core/api_route.h"
#include "server/core/event_facts.h"
#include "server/core/event_feed.h"
#include "server/core/event_log.h"
#include "server/core/http_server.h"
#include "server/core/log_output.h"
#include "server/core/metrics.h"
#include "server/core/retry_after.h"
#include "server/store/database.h"

namespace quorvel {

class Server;
class ScheduledAction;

// A control route's handler: it writes the whole answer itself.
using ControlHandler =
    std::function<void(Server& server, ResponseWriter& response, Request& request)>;

// What the server takes from the command line, fixed at construction.
struct ServerSettings {
  std::string store_path;     // -db: the store directory
  std::string output_path;    // -output: the event log file; "" or "-": standard output
  bool disable_auth = false;  // -noauth: API requests need no session
};

class Server {
 public:
  // Takes the store directory (refused while another process holds it, or
  // when it is neither absent, empty nor a store directory), removes what an
  // earlier run left there, opens a new store, and starts with the default
  // configuration (not applied yet).
  static common::Result<std::unique_ptr<Server>> NewServer(ServerSettings settings);
  ~Server();

  // Start and stop the scheduled actions; Stop also flushes the store. Stop
  // returns when every run has ended (an event in progress finishes first),
  // so nothing of the actions touches the store afterwards.
  void Start();
  void Stop();
  // Shuts the server's state down before the process ends, in this order:
  // stops the scheduled actions (for good), closes the routes (a request
  // that arrives from now on is never answered while the process lives), waits
  // up to kStopDrainLimit for the requests under way (other than the caller's
  // own) to finish and be logged, writes the final log file when -output
  // names a file, and removes the store directory. So every exchange a
  // client saw answered is in the final file. When the final file cannot be
  // written the store directory stays (it holds the log) and the error is
  // returned.
  [[nodiscard]] common::Status Exit();
  static constexpr std::chrono::seconds kStopDrainLimit{10};

  // Applies a configuration: ends every run of the old actions, stores its
  // server token, rebuilds the scheduled actions from the configuration's
  // insertion and deletion, logs a "Configuration" entry (the configuration's
  // keys and "seed", the pseudo-random source's seed as decimal digits in
  // quotes) and starts the actions. The server keeps the very object it is given; a list action's
  // events fill in that object's listed devices.
  common::Status SetConfiguration(std::shared_ptr<Configuration> configuration);
  // SetConfiguration, and the configuration becomes the one Reset applies
  // again (until then: the default configuration the server started with).
  common::Status ApplyInitialConfiguration(std::shared_ptr<Configuration> configuration);
  // Empties the store (keeping the sessions when `preserve_sessions`) and
  // applies the initial configuration again, as one step: stops the
  // actions, wipes, applies, starts, all under the lifecycle lock.
  void Reset(bool preserve_sessions);
  // The running configuration (nullptr when there is none). A request takes
  // it once and uses that snapshot throughout.
  std::shared_ptr<Configuration> GetConfiguration() const;

  // Holds the scripted counts (Number_of_repetitions of every entry) of the
  // configurations this server runs still for as long as the lock lives:
  // the scripted step holds it while it looks for the first usable entry of
  // a sequence and decrements that entry's count, so two simultaneous
  // requests never take the same last repetition.
  [[nodiscard]] std::unique_lock<common::Mutex> LockScriptedCounts() const {
    return std::unique_lock(scripted_counts_mu_);
  }
  // A copy of a configuration that requests may be using: they consume its
  // scripted counts in place, so the copy is taken under their lock.
  // REQUIRES: no scheduled action of the configuration runs (its events fill
  // in the listed devices); else use CopyRunningConfiguration.
  Configuration CopyInUse(const Configuration& configuration) const;
  // A copy of the running configuration (nothing when there is none), taken
  // while its scheduled actions may run: the copy holds every action's list
  // lock and the scripted-count lock, so it never sees a listed device half
  // filled in or a count half taken.
  std::optional<Configuration> CopyRunningConfiguration();

  // Moves the simulator clock with `move` (sim_clock::Advance or MoveTo),
  // then logs a "Clock" entry (info: "from" and "to" as time strings and the
  // new "offset_seconds") and wakes the scheduled actions, so that the events
  // the jump passed fire at once; returns when they have fired (at most
  // kClockCatchUpLimit later). A refused move changes and logs nothing and
  // returns the clock's error. A move that leaves the clock where it is (a
  // time in its current second) is logged all the same.
  common::Result<sim_clock::Jump> MoveClock(
      const std::function<common::Result<sim_clock::Jump>()>& move);
  static constexpr std::chrono::seconds kClockCatchUpLimit{60};

  // The scheduled actions of the running configuration (insertion first,
  // then deletion), as they are now. A caller may keep one after a new
  // configuration replaced it: its run has then ended, and its live record
  // stays valid as long as the caller holds it.
  std::vector<std::shared_ptr<ScheduledAction>> ScheduledActions();

  // Stamps, stores and writes out one event-log entry, and passes it with
  // `facts` to the live view's feed and the metrics.
  void LogEvent(LogEntry entry, const EventFacts& facts = {});

  // The log as the live view reads it, and the metrics (both thread-safe).
  EventFeed& feed() { return feed_; }
  const Metrics& metrics() const { return metrics_; }
  // What the store holds now, counted for the metrics and the live view.
  StoreCounts CountStore();

  const ServerSettings& settings() const { return settings_; }
  Database& db() { return *db_; }
  // The Retry-After periods of the API routes (safe to share).
  RetryAfterPeriods& retryAfterPeriods() { return retry_after_periods_; }
  HttpServer& http() { return http_; }

  // Registers a control route (every method, no pipeline).
  void HandleFunc(const std::string& path, ControlHandler handler);
  // Registers a simulated API route: each request runs the pipeline with
  // `descriptor`.
  void HandleAPIFunc(const std::string& path, RequestHandler descriptor);

  // The quit signal: SignalQuit wakes WaitForQuit, which returns the exit
  // status given.
  void SignalQuit(int exit_status);
  int WaitForQuit();

 private:
  Server() = default;
  // Rebuilds the action list from the running configuration.
  // REQUIRES: no action runs.
  void setupConcurrentActions() REQUIRES(lifecycle_mu_);
  void startLocked() REQUIRES(lifecycle_mu_);
  void stopLocked() REQUIRES(lifecycle_mu_);
  // SetConfiguration's work.
  common::Status setConfigurationLocked(std::shared_ptr<Configuration> configuration)
      REQUIRES(lifecycle_mu_);
  void stopActionsLocked() REQUIRES(lifecycle_mu_);

  // Thread-safe on its own.
  RetryAfterPeriods retry_after_periods_;

  // Constant after construction.
  ServerSettings settings_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<LogOutput> log_output_;  // thread-safe on its own
  HttpServer http_;
  // Declared after http_, so destroyed before it: a waiting live-view
  // reader's answer belongs to one of http_'s connections.
  EventFeed feed_;   // thread-safe on its own
  Metrics metrics_;  // thread-safe on its own

  // Guards the scripted counts of the configurations the server runs (see
  // LockScriptedCounts). Held only for the search of one sequence or for a
  // copy: the request's body is decoded and a per-device entry's devices are
  // matched with it released. No other lock of the server is taken under it
  // (only standard output's, by a debug line), and it is never taken under
  // configuration_mu_.
  mutable common::Mutex scripted_counts_mu_;

  // Protected by configuration_mu_. Held only to swap or copy the pointer.
  mutable common::Mutex configuration_mu_;
  std::shared_ptr<Configuration> configuration_ GUARDED_BY(configuration_mu_);

  // Serialises Start, Stop, SetConfiguration, Reset and Exit, so that one caller's
  // start or stop never interleaves with another's. Protects running_,
  // exited_, initial_configuration_ and the action list. Stopping joins the
  // runs' threads while it is held; a run never takes it.
  // Lock order: lifecycle_mu_ before configuration_mu_, before each scheduled
  // action's state lock (ActionState::mu).
  common::Mutex lifecycle_mu_;
  bool running_ GUARDED_BY(lifecycle_mu_) = false;
  bool exited_ GUARDED_BY(lifecycle_mu_) = false;  // set by Exit: the actions stay stopped
  // The configuration Reset applies: the very object start applied, so that
  // used-up scripted answers stay used up.
  std::shared_ptr<Configuration> initial_configuration_ GUARDED_BY(lifecycle_mu_);
  // The scheduled actions (insertion first, then deletion). Each keeps the
  // configuration that holds its live record alive.
  std::vector<std::shared_ptr<ScheduledAction>> concurrentActions_ GUARDED_BY(lifecycle_mu_);

  // Makes storing an event-log entry and adding it to the feed one step
  // against a reset, which empties the stored log and the feed together:
  // LogEvent holds it shared for those two calls, Reset exclusively for the
  // wipe and the feed's Clear. Taken after lifecycle_mu_ (Reset), before the
  // store's locks and the feed's own. log_gate_mu_ is taken just to acquire
  // log_mu_ (by Reset for as long as it holds it), so that a steady stream
  // of entries cannot keep a reset waiting.
  common::Mutex log_gate_mu_;
  common::SharedMutex log_mu_;

  // Serialises MoveClock, so that the "Clock" entries follow the moves in
  // order. Taken before any other lock of the server (never under one).
  common::Mutex clock_mu_;

  // Protected by quit_mu_.
  std::mutex quit_mu_;
  std::condition_variable quit_cv_;
  bool quit_ = false;
  int exit_status_ = 0;

  // Requests under way on the routes, and whether the routes are closed for
  // the stop (Exit). Protected by requests_mu_, which is held only to count
  // or to wait on requests_cv_; it is never held while a request is served.
  // A request admitted before the close is served and counted until its
  // handler returns; one that arrives after it waits, unanswered, until the
  // server is destroyed (the process normally ends first).
  friend class AdmittedRequest;
  bool admitRequest();
  void leaveRequest();
  void holdUntilReleased();
  void holdClosedRequest(ResponseWriter& response);
  void closeRoutes(std::chrono::steady_clock::duration limit);
  std::mutex requests_mu_;
  std::condition_variable requests_cv_;
  int requests_in_flight_ = 0;
  bool routes_closed_ = false;
  bool released_ = false;  // set by the destructor: held requests may go
};

}  // namespace quorvel

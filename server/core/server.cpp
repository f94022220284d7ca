#include "server/core/server.h"

#include <cstdint>
#include <tuple>

#include "common/file_io.h"
#include "common/json/reindent.h"
#include "common/random.h"
#include "server/base/debug.h"
#include "server/base/sim_clock.h"
#include "server/base/utility.h"
#include "server/core/pipeline.h"
#include "server/core/scheduled_actions.h"
#include "server/store/store_directory.h"

namespace quorvel {

namespace {

bool outputIsFile(const ServerSettings& settings) {
  return !settings.output_path.empty() && settings.output_path != "-";
}

// The info of a "Configuration" entry: the configuration's own keys, then
// "seed", the seed of the pseudo-random source (given with -seed, or taken
// from the clock), so that any run's choices can be replayed. Written as
// decimal digits in quotes: a generic JSON reader keeps every digit.
struct ConfigurationEntryInfo : Configuration {
  int64_t Seed = 0;

  static constexpr auto kJsonFields =
      std::tuple_cat(Configuration::kJsonFields,
                     std::make_tuple(common::json::Field("seed", &ConfigurationEntryInfo::Seed,
                                                         common::json::kAsString)));
};

// The info of a "Clock" entry.
struct ClockEntryInfo {
  std::string From;
  std::string To;
  int64_t Offset_seconds = 0;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("from", &ClockEntryInfo::From),
                      common::json::Field("to", &ClockEntryInfo::To),
                      common::json::Field("offset_seconds", &ClockEntryInfo::Offset_seconds));
};

// The seed as the user writes it again after -seed (the option takes a
// signed integer; the source keeps its 64 bits unsigned).
int64_t seedToReplay() {
  return static_cast<int64_t>(common::random::SeedInUse());
}

// Whether this thread serves a request that the server counts (so that Exit
// called from the /stop route does not wait for its own request).
thread_local int t_admitted_requests = 0;

}  // namespace

// A request admitted through the routes, counted until it leaves (also when
// it is abandoned by an exception).
class AdmittedRequest {
 public:
  explicit AdmittedRequest(Server& server) : server_(server), admitted_(server.admitRequest()) {}
  ~AdmittedRequest() {
    if (admitted_) server_.leaveRequest();
  }
  AdmittedRequest(const AdmittedRequest&) = delete;
  AdmittedRequest& operator=(const AdmittedRequest&) = delete;
  bool admitted() const { return admitted_; }

 private:
  Server& server_;
  const bool admitted_;
};

bool Server::admitRequest() {
  std::lock_guard lock(requests_mu_);
  if (routes_closed_) return false;
  ++requests_in_flight_;
  ++t_admitted_requests;
  return true;
}

void Server::leaveRequest() {
  std::lock_guard lock(requests_mu_);
  --requests_in_flight_;
  --t_admitted_requests;
  requests_cv_.notify_all();
}

void Server::holdUntilReleased() {
  std::unique_lock lock(requests_mu_);
  requests_cv_.wait(lock, [this] { return released_; });
}

void Server::closeRoutes(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(requests_mu_);
  routes_closed_ = true;
  const int own = t_admitted_requests;
  if (!requests_cv_.wait_for(lock, limit, [&] { return requests_in_flight_ <= own; })) {
    dlog("Stopping with %d requests still under way after %d s", requests_in_flight_ - own,
         static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
}

common::Result<std::unique_ptr<Server>> Server::NewServer(ServerSettings settings) {
  const std::string& path = settings.store_path;
  // The directory is locked before anything in it is touched, so a second
  // server on the same directory fails here and the first keeps its store;
  // the store of an earlier run goes next. A directory that is not a store is
  // never touched.
  auto lock = takeStoreDirectory(path);
  if (!lock) return common::Fail(lock.error());

  auto db = Database::OpenDatabase(path, std::move(*lock));
  if (!db) return common::Fail(db.error());

  std::unique_ptr<Server> server(new Server());
  server->settings_ = std::move(settings);
  server->log_output_ = std::make_unique<LogOutput>(server->settings_.output_path);
  // A debug-mode failure outside a request ends the process: what was
  // logged until then goes out first.
  SetExitFlush([output = server->log_output_.get()] { output->Flush(); });
  server->db_ = std::move(*db);
  {
    // Nobody else has the server yet; the locks keep the analysis whole.
    common::MutexLock lifecycle(server->lifecycle_mu_);
    common::MutexLock configuration(server->configuration_mu_);
    server->initial_configuration_ = std::make_shared<Configuration>(NewConfiguration());
    server->configuration_ = server->initial_configuration_;
  }
  server->Start();
  return server;
}

Server::~Server() {
  SetExitFlush(nullptr);
  {
    std::lock_guard lock(requests_mu_);
    released_ = true;
    requests_cv_.notify_all();
  }
  http_.Shutdown();
  // The actions' runs use this object: they end before it goes.
  common::MutexLock lock(lifecycle_mu_);
  stopActionsLocked();
}

void Server::startLocked() {
  if (running_ || exited_) return;
  for (const auto& action : concurrentActions_)
    action->Start();
  running_ = true;
}

void Server::stopActionsLocked() {
  // Stop also joins a run that ended by itself, so every action thread is
  // joined here whether or not it was still running.
  for (const auto& action : concurrentActions_)
    action->Stop();
  running_ = false;
}

void Server::stopLocked() {
  stopActionsLocked();
  if (auto synced = db_->Sync(); !synced) dlog("%v", synced.error());
}

void Server::Start() {
  common::MutexLock lock(lifecycle_mu_);
  startLocked();
}

void Server::Stop() {
  common::MutexLock lock(lifecycle_mu_);
  stopLocked();
}

void Server::setupConcurrentActions() {
  concurrentActions_.clear();
  const std::shared_ptr<Configuration> configuration = GetConfiguration();
  if (!configuration) return;
  // Each action gets fresh run-time state: a run of an earlier application
  // of the same configuration leaves nothing behind. Its handle on the live
  // record shares the configuration, which so lives as long as the action.
  // The two actions, insertion first, each with its events for a list and
  // for random devices.
  struct Kind {
    std::optional<ConcurrentAction>& action;
    ActionFunc list_func;
    ActionFunc random_func;
  };
  const Kind kinds[] = {
      {configuration->Device_insertions, insertDevicesFromList, insertRandomDevices},
      {configuration->Device_deletions, deleteFromDeviceList, deleteRandomDevices},
  };
  for (const Kind& kind : kinds) {
    if (!kind.action) continue;
    ConcurrentAction& action = *kind.action;
    const bool listed = action.ActionType() == ActionKind::kList;
    concurrentActions_.push_back(std::make_shared<ScheduledAction>(
        *this, std::shared_ptr<ConcurrentAction>(configuration, &action),
        listed ? kind.list_func : kind.random_func));
  }
}

common::Status Server::SetConfiguration(std::shared_ptr<Configuration> configuration) {
  common::MutexLock lock(lifecycle_mu_);
  return setConfigurationLocked(std::move(configuration));
}

common::Status Server::ApplyInitialConfiguration(std::shared_ptr<Configuration> configuration) {
  common::MutexLock lock(lifecycle_mu_);
  initial_configuration_ = configuration;
  return setConfigurationLocked(std::move(configuration));
}

void Server::Reset(bool preserve_sessions) {
  // One hold of the lock from stop to start: a configuration applied at the
  // same moment comes wholly before or wholly after, and never starts
  // actions that the wipe would pull the store from under.
  common::MutexLock lock(lifecycle_mu_);
  stopLocked();
  {
    // The stored log and the feed are emptied together: an entry logged
    // meanwhile is wholly before (gone from both) or wholly after (in both).
    // The gate keeps new entries from starving the reset under load.
    common::MutexLock gate(log_gate_mu_);
    common::WriterLock log(log_mu_);
    db_->Wipe(preserve_sessions);
    feed_.Clear();
  }
  // The very object start applied: used-up scripted answers stay used up.
  (void)setConfigurationLocked(initial_configuration_);
  startLocked();
}

common::Status Server::setConfigurationLocked(std::shared_ptr<Configuration> configuration) {
  stopLocked();
  // The old actions are ended; until the new ones are set up there are none,
  // so a failure below leaves nothing to start.
  concurrentActions_.clear();
  // The entry shows the configuration as applied, copied before it is
  // published (a re-applied configuration may be in use already).
  LogEntry entry;
  entry.Type = "Configuration";
  if (configuration) {
    entry.Info = ConfigurationEntryInfo{CopyInUse(*configuration), seedToReplay()};
  }
  {
    common::MutexLock config_lock(configuration_mu_);
    configuration_ = configuration;
  }
  if (configuration && configuration->Server_token) {
    if (auto stored = db_->SetServerToken(*configuration->Server_token); !stored) {
      dpanic(stored.error());
      return stored;
    }
  }
  setupConcurrentActions();
  LogEvent(std::move(entry));
  startLocked();
  return common::Ok();
}

Configuration Server::CopyInUse(const Configuration& configuration) const {
  common::MutexLock counts(scripted_counts_mu_);
  return configuration;
}

std::optional<Configuration> Server::CopyRunningConfiguration() {
  // The action list and the running configuration change together, under
  // the lifecycle lock; each action's list lock then keeps its events from
  // filling in the listed devices while they are copied.
  common::MutexLock lifecycle(lifecycle_mu_);
  std::shared_ptr<Configuration> running = GetConfiguration();
  if (!running) return std::nullopt;
  std::vector<std::unique_lock<std::mutex>> lists;
  for (const std::shared_ptr<ScheduledAction>& action : concurrentActions_)
    lists.push_back(action->lockDeviceList());
  return CopyInUse(*running);
}

std::vector<std::shared_ptr<ScheduledAction>> Server::ScheduledActions() {
  common::MutexLock lock(lifecycle_mu_);
  return concurrentActions_;
}

std::shared_ptr<Configuration> Server::GetConfiguration() const {
  common::MutexLock lock(configuration_mu_);
  return configuration_;
}

common::Status Server::Exit() {
  {
    common::MutexLock lock(lifecycle_mu_);
    stopLocked();
    exited_ = true;
  }
  // No exchange is answered after the final file is written: the requests
  // under way finish and are logged first, later ones get no answer.
  closeRoutes(kStopDrainLimit);
  // Everything logged so far is out before the final file replaces it. The
  // replacement is atomic: a process killed while writing it leaves the
  // entries streamed so far, never a file cut short.
  log_output_->Flush();
  if (outputIsFile(settings_)) {
    // The store holds the log: it stays when the final file cannot be made.
    auto entries = db_->GetAllLogEntries();
    if (!entries)
      return common::Fail("the event log could not be read: " + entries.error().message);
    ServerLog log;
    if (!entries->empty()) {
      SortByDate(*entries);
      log.Entries = std::move(*entries);
    }
    auto text = common::json::Encode(log, common::json::Layout::kIndented);
    if (!text) return common::Fail("the event log could not be encoded: " + text.error().message);
    if (auto written = common::WriteWholeFile(settings_.output_path, *text,
                                              common::WriteMode::kReplaceAtomically);
        !written) {
      return common::Fail("the final event log could not be written (the store directory " +
                          settings_.store_path + " keeps it): " + written.error().message);
    }
  }
  if (auto removed = removeStoreDirectory(settings_.store_path); !removed) {
    dlog("%v", removed.error());
  }
  return common::Ok();
}

common::Result<sim_clock::Jump> Server::MoveClock(
    const std::function<common::Result<sim_clock::Jump>()>& move) {
  common::MutexLock clock_lock(clock_mu_);
  auto jump = move();
  if (!jump) return jump;
  LogEntry entry;
  entry.Type = "Clock";
  entry.Info = ClockEntryInfo{.From = FormatTime(jump->from),
                              .To = FormatTime(jump->to),
                              .Offset_seconds = sim_clock::OffsetSeconds()};
  LogEvent(std::move(entry), {.mark = EventMark::kClock});
  // The runs wake and measure their due times again (a run that is not
  // active has nothing due), and the move answers once the events it passed
  // have fired: the next request sees them, and a replay with the same
  // requests and moves draws its random numbers in the same order. The wait
  // holds no server lock (it keeps the actions alive instead), so a
  // stop or a new configuration meanwhile ends it promptly.
  std::vector<std::shared_ptr<ScheduledAction>> runs;
  {
    common::MutexLock lock(lifecycle_mu_);
    runs = concurrentActions_;
    for (const auto& run : runs)
      run->NotifyClockMoved();
  }
  for (const auto& run : runs) {
    if (!run->WaitForCatchUp(kClockCatchUpLimit))
      dlog("Clock: a scheduled action is still catching up after %d s",
           static_cast<int>(kClockCatchUpLimit.count()));
  }
  return jump;
}

void Server::LogEvent(LogEntry entry, const EventFacts& facts) {
  const TimePoint now = facts.date.value_or(sim_clock::Now());
  entry.Date = facts.date ? FormatTime(now) : CurrentTimeString(now);
  // The compact encoding is stored, the indented one printed; an answer body
  // in the entry carries its text in both layouts already (pipeline.h).
  auto text = common::json::Encode(entry);
  if (!text) {
    dpanic(text.error());
    return;
  }
  // Counted first: whoever sees the entry (in the log or the live view) then
  // finds it in the metrics too.
  metrics_.Record(facts);
  common::Result<int64_t> stored;
  {
    // Stored and shown as one step against a reset's emptying of both.
    std::shared_lock<common::SharedMutex> log;
    {
      common::MutexLock gate(log_gate_mu_);
      log = std::shared_lock(log_mu_);
    }
    stored = db_->InsertLogEntryText(*text);
    // The feed shows the entry even when the store failed; its details are
    // then missing.
    feed_.Append(entry.Type, stored ? *stored : Database::kNotStored, UnixSeconds(now), facts);
  }
  if (!stored) dpanic(stored.error());
  auto indented = common::json::Encode(entry, common::json::Layout::kIndented);
  if (!indented) {
    dpanic(indented.error());
    return;
  }
  std::string printed = std::move(*indented);
  printed.push_back('\n');
  if (auto written = log_output_->Write(std::move(printed)); !written) dpanic(written.error());
}

StoreCounts Server::CountStore() {
  // A count the store cannot give shows as 0; the failure is in the debug
  // log.
  auto count = [](common::Result<int64_t> counted) -> int64_t {
    if (counted) return *counted;
    dlog("%v", counted.error());
    return 0;
  };
  return {.devices = count(db_->CountDevices()),
          .sessions_open = count(db_->CountOpenSessions(sim_clock::Now())),
          .nonces = count(db_->CountDocuments("nonces")),
          .log_entries = feed_.Size()};
}

void Server::HandleFunc(const std::string& path, ControlHandler handler) {
  http_.Route(path,
              [this, handler = std::move(handler)](Request& request, ResponseWriter& response) {
                AdmittedRequest admitted(*this);
                if (!admitted.admitted()) return holdClosedRequest(response);
                handler(*this, response, request);
              });
}

void Server::HandleAPIFunc(const std::string& path, RequestHandler descriptor) {
  http_.Route(path, [this, path, descriptor = std::move(descriptor)](Request& request,
                                                                     ResponseWriter& response) {
    AdmittedRequest admitted(*this);
    if (!admitted.admitted()) return holdClosedRequest(response);
    runPipeline(*this, descriptor, path, request, response);
  });
}

void Server::holdClosedRequest(ResponseWriter& response) {
  // The process ends while this waits; only a server destroyed without
  // ending the process (tests) gets here, and answers that it stopped.
  holdUntilReleased();
  WritePlainError(response, boost::beast::http::status::service_unavailable,
                  "the simulator has stopped");
}

void Server::SignalQuit(int exit_status) {
  std::lock_guard lock(quit_mu_);
  quit_ = true;
  exit_status_ = exit_status;
  quit_cv_.notify_all();
}

int Server::WaitForQuit() {
  std::unique_lock lock(quit_mu_);
  quit_cv_.wait(lock, [this] { return quit_; });
  return exit_status_;
}

}  // namespace quorvel

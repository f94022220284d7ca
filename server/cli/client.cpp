#include "server/cli/client.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "common/file_io.h"
#include "common/json/record.h"
#include "common/random.h"
#include "server/base/debug.h"
#include "server/cli/devices_text.h"
#include "server/cli/http_client.h"
#include "server/cli/options.h"
#include "server/config/configuration.h"
#include "server/control/clock_handlers.h"
#include "server/control/configuration_handlers.h"
#include "server/core/tls_context.h"
#include "server/devices/device.h"
#include "server/devices/generator.h"
#include "server/devices/profile.h"
#include "server/store/event_log_records.h"

extern char** environ;

namespace quorvel {
namespace {

// The assigned date of the devices createdevice makes with -seed.
constexpr std::string_view kReplayAssignedDate = "2020-01-01T00:00:00Z";

bool outputIsStdout() {
  return gOutputPath.empty() || gOutputPath == "-";
}

// Writes `text` exactly, with no newline added, to the -output destination:
// standard output for "" and "-", otherwise the file (created or emptied,
// mode 0666 less the creation mask).
void writeToDestination(const std::string& text) {
  if (outputIsStdout()) {
    writeStdout(text);
    return;
  }
  failIf(common::WriteWholeFile(gOutputPath, text, common::WriteMode::kReplace));
}

void printLine(const std::string& line) {
  writeStdout(line + "\n");
}

// A server started with -control_token refuses control requests without
// it (401); the command then fails with the server's reason.
void failIfRefused(const ClientResponse& answer) {
  if (answer.status != 401) return;
  std::string reason = answer.body;
  while (!reason.empty() && reason.back() == '\n')
    reason.pop_back();
  failIf(common::Error{"The server refused the request (401): " + reason +
                       "\nGive the server's control token with -control_token."});
}

// A server serving HTTPS answers a plain HTTP request with a refusal that
// says so: the command fails with what to give it.
void failIfHttpsOnly(const ClientResponse& answer) {
  if (gUseTls || answer.status != 400 || !answer.body.starts_with(kPlainHttpRefusal)) return;
  failIf(common::Error{"The server at " + gServerBaseURL +
                       " serves HTTPS only: give -tls, and -tls_ca with the CA that signed "
                       "its certificate."});
}

// With -tls the commands speak HTTPS (gServerBaseURL says so); -tls_ca names
// the authority they trust.
ClientTls clientTls() {
  return {.ca_file = gTlsCaPath};
}

// The one place that tells the operator the server could not be reached.
ClientResponse answerOrFail(common::Result<ClientResponse> answer) {
  if (!answer) {
    printLine("Error connecting to server " + gServerBaseURL);
    failIf(answer.error());
  }
  failIfRefused(*answer);
  failIfHttpsOnly(*answer);
  return std::move(*answer);
}

ClientResponse postOrFail(const std::string& path, const std::string& body,
                          ClientTimeouts timeouts = {}) {
  return answerOrFail(
      HttpPost(gServerBaseURL + path, body, "text/plain", timeouts, gControlToken, clientTls()));
}

// The time "/devices/add" may take to answer for `count` devices: the usual
// minute and one second more for every 10,000 devices, which the server
// stores one by one (a million take it well under a minute when the machine
// is not busy).
ClientTimeouts addDevicesTimeouts(int64_t count) {
  ClientTimeouts timeouts;
  timeouts.answer += std::chrono::seconds(std::max<int64_t>(count, 0) / 10000);
  return timeouts;
}

template <class T>
std::string encodeOrFail(const T& value, common::json::Layout layout) {
  auto text = common::json::Encode(value, layout);
  failIf(text);
  return std::move(*text);
}

// Closes a descriptor at the end of a scope unless it is one of the standard
// three.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd > STDERR_FILENO) close(fd);
  }
};

// Ignores SIGPIPE for its lifetime, so that writing to a program that ended
// early fails with EPIPE instead of ending the client.
class SigpipeIgnored {
 public:
  SigpipeIgnored() {
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    sigaction(SIGPIPE, &ignored, &previous_);
  }
  ~SigpipeIgnored() { sigaction(SIGPIPE, &previous_, nullptr); }
  SigpipeIgnored(const SigpipeIgnored&) = delete;
  SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;

 private:
  struct sigaction previous_ {};
};

common::Status writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return common::Fail("write: " + std::string(std::strerror(errno)), errno);
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return common::Ok();
}

// Runs `argv` (argv[0] found through PATH, no shell in between) with `input`
// on its standard input and `output_fd` as its standard output, and waits for
// it. Errors: the program cannot be started (e.g. `exec: "openssl":
// executable file not found in $PATH`), or ends with a non-zero status or by
// a signal, or refuses its input while still ending successfully; the last
// three are prefixed by `name`, e.g. "openssl smime -encrypt: exit status 1".
common::Status runWithInput(std::string_view name, const std::vector<std::string>& argv,
                            std::string_view input, int output_fd) {
  const std::string command_name(name);
  int input_pipe[2];
  if (pipe2(input_pipe, O_CLOEXEC) != 0) {
    return common::Fail("pipe: " + std::string(std::strerror(errno)), errno);
  }
  FdCloser read_end{input_pipe[0]};
  FdCloser write_end{input_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input_pipe[0], STDIN_FILENO);
  if (output_fd != STDOUT_FILENO) posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
  // The child starts with SIGPIPE at its default even if ours is ignored.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> arguments;
  for (const std::string& word : argv)
    arguments.push_back(const_cast<char*>(word.c_str()));
  arguments.push_back(nullptr);

  pid_t child = 0;
  const int spawned =
      posix_spawnp(&child, argv[0].c_str(), &actions, &attributes, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned == ENOENT) {
    return common::Fail("exec: \"" + argv[0] + "\": executable file not found in $PATH", spawned);
  }
  if (spawned != 0) {
    return common::Fail("fork/exec " + argv[0] + ": " + std::strerror(spawned), spawned);
  }
  close(read_end.fd);
  read_end.fd = -1;

  common::Status fed;
  {
    SigpipeIgnored guard;
    fed = writeAll(write_end.fd, input);
  }
  close(write_end.fd);
  write_end.fd = -1;

  int wait_status = 0;
  while (waitpid(child, &wait_status, 0) < 0) {
    if (errno != EINTR) return common::Fail("wait: " + std::string(std::strerror(errno)), errno);
  }
  if (WIFSIGNALED(wait_status)) {
    return common::Fail(command_name + ": signal: " + strsignal(WTERMSIG(wait_status)));
  }
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 0) {
    return common::Fail(command_name + ": exit status " + std::to_string(WEXITSTATUS(wait_status)));
  }
  if (!fed) return common::Fail(command_name + ": " + fed.error().message);
  return common::Ok();
}

// The certificate path as openssl must get it: a relative path that begins
// with "-" would be read as an option, so it goes as "./-name".
std::string certificateArgument(const std::string& path) {
  return path.starts_with('-') ? "./" + path : path;
}

// The serial numbers of a -input file: the list under "serials" of a JSON
// object whose members are lists of texts.
std::vector<std::string> serialsFromFile(const std::string& path) {
  auto bytes = common::ReadWholeFile(path);
  if (!bytes) {
    printLine("Error parsing configuration files");
    failIf(bytes.error());
  }
  auto lists = common::json::DecodeAs<std::map<std::string, std::vector<std::string>>>(*bytes);
  if (!lists) {
    failIf(common::Error{"Failed to parse JSON file " + path +
                         ". File should be in the json format "
                         "{\"serials\":[\"83F7A659827FCCCC25\", \"3F7656955C455A394D\"]}\n"});
  }
  auto serials = lists->find("serials");
  return serials == lists->end() ? std::vector<std::string>{} : std::move(serials->second);
}

}  // namespace

ClientResponse GetFromServer(const std::string& path) {
  return answerOrFail(HttpGet(gServerBaseURL + path, {}, gControlToken, clientTls()));
}

void RequestStop(const std::vector<std::string>&) {
  auto answer =
      HttpPost(gServerBaseURL + "/stop", "", "text/plain", {}, gControlToken, clientTls());
  if (!answer) {
    writeStdout("Error stopping the server " + gServerBaseURL +
                "\nMake sure the OSKA simulator is running.\n");
    failIf(answer.error());
  }
  failIfRefused(*answer);
  failIfHttpsOnly(*answer);
  printLine("Simulator stopped");
}

void RequestLog(const std::vector<std::string>&) {
  const ClientResponse answer = GetFromServer("/internal/log");
  auto log = common::json::DecodeAs<ServerLog>(answer.body);
  failIf(log);
  const std::vector<LogEntry> entries = log->Entries.value_or(std::vector<LogEntry>{});
  // An empty log is written as null, like any absent list.
  auto text = log->Entries ? common::json::Encode(entries, common::json::Layout::kIndented)
                           : common::json::Encode(common::json::Value(nullptr));
  failIf(text);
  writeToDestination(*text);
}

void RequestConfigure(const std::vector<std::string>& args) {
  if (args.empty()) fail("Specify the configuration file to load");
  auto configuration = parseConfigurationFiles(args);
  if (!configuration) {
    printLine("Error parsing configuration files");
    failIf(configuration.error());
  }
  postOrFail("/configure", encodeOrFail(*configuration, common::json::Layout::kCompact));
}

void RequestReset(const std::vector<std::string>&) {
  printLine("Reseting server, please wait...");
  const ResetRequest request{.Preserve_session = preserve_session};
  postOrFail("/reset", encodeOrFail(request, common::json::Layout::kCompact));
  printLine("Reset completed");
}

void OutputSToken(const std::vector<std::string>&) {
  const ClientResponse answer = GetFromServer("/token");
  if (cert_path.empty()) {
    writeToDestination(answer.body);
    return;
  }
  // openssl writes into memory first: the destination is only written once
  // the encryption succeeded, so a failure never empties an existing file.
  FdCloser encrypted{memfd_create("stoken", MFD_CLOEXEC)};
  if (encrypted.fd < 0) failIf(common::FileError("memfd_create", "stoken", errno));
  failIf(runWithInput("openssl smime -encrypt",
                      {"openssl", "smime", "-encrypt", certificateArgument(cert_path)}, answer.body,
                      encrypted.fd));
  if (lseek(encrypted.fd, 0, SEEK_SET) < 0) failIf(common::FileError("seek", "stoken", errno));
  auto text = common::ReadToEnd(encrypted.fd, "stoken");
  failIf(text);
  // A token that encrypts to nothing is no token: never hand the operator an
  // empty file as if it were one.
  if (text->empty()) {
    failIf(common::Error{"openssl smime -encrypt wrote nothing for the certificate " + cert_path +
                         ": no encrypted token"});
  }
  writeToDestination(*text);
}

void RequestCreateDevices(const std::vector<std::string>& args) {
  failIf(CheckDeviceCount(device_count));
  // The text goes to -output's destination as it is made, or into the
  // request body when no -output is given.
  std::string body;
  FdCloser file;
  std::function<common::Status(std::string_view)> sink;
  if (gOutputPath.empty()) {
    sink = [&body](std::string_view text) {
      body.append(text);
      return common::Ok();
    };
  } else if (outputIsStdout()) {
    sink = [](std::string_view text) {
      writeStdout(text);
      return common::Ok();
    };
  } else {
    file.fd = open(gOutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file.fd < 0) failIf(common::FileError("open", gOutputPath, errno));
    sink = [&file](std::string_view text) -> common::Status {
      if (auto written = writeAll(file.fd, text); !written) {
        return common::Fail(common::FileError("write", gOutputPath, written.error().code));
      }
      return common::Ok();
    };
  }
  DevicesTextWriter writer(sink);
  // With -seed the records are a fixture: the same seed must give the same
  // file, so the one value the clock would set is fixed as well.
  const bool replaying = common::random::Replaying();
  failIf(GenerateInBatches(device_count, args, [&](std::vector<Device>&& batch) {
    if (replaying) {
      for (Device& device : batch)
        device.Device_assigned_date = std::string(kReplayAssignedDate);
    }
    return writer.Add(batch);
  }));
  failIf(writer.Finish());
  if (!gOutputPath.empty()) {
    if (file.fd >= 0 && close(std::exchange(file.fd, -1)) != 0) {
      failIf(common::FileError("close", gOutputPath, errno));
    }
    return;
  }
  const ClientResponse answer = postOrFail("/devices/add", body, addDevicesTimeouts(device_count));
  if (answer.status == 413) {
    failIf(common::Error{"The server refused a request body of " + std::to_string(body.size()) +
                         " bytes (413 Payload Too Large) for " + std::to_string(device_count) +
                         " devices: give a smaller -count, or write the devices to a file "
                         "with -output"});
  }
}

void RequestDeleteDevices(const std::vector<std::string>& args) {
  std::optional<std::string> body;
  if (all_flag) {
    body = "all";
  } else {
    const std::vector<std::string> serials =
        input_path.empty() ? args : serialsFromFile(input_path);
    if (!serials.empty()) body = encodeOrFail(serials, common::json::Layout::kCompact);
  }
  if (!body) fail("No devices specified");
  postOrFail("/devices/delete", *body);
}

void RequestDumpDevices(const std::vector<std::string>&) {
  const ClientResponse answer = GetFromServer("/dumpdevices");
  auto devices = common::json::DecodeAs<std::vector<Device>>(answer.body);
  failIf(devices);
  if (devices->empty()) fail("No devices found");
  writeToDestination(encodeOrFail(*devices, common::json::Layout::kIndented));
}

void RequestDumpProfile(const std::vector<std::string>&) {
  if (profile_uuid.empty() && serial_number.empty()) {
    fail("Please specify a device serial number or profile uuid");
  }
  std::string uuid = profile_uuid;
  if (!serial_number.empty()) {
    const ClientResponse answer = GetFromServer("/device?serial_number=" + serial_number);
    auto device = common::json::DecodeAs<Device>(answer.body);
    failIf(device);
    uuid = device->Profile_uuid;
  }
  if (uuid.empty()) fail("No profile found");
  const ClientResponse answer = GetFromServer("/profiles?uuid=" + uuid);
  auto profile = common::json::DecodeAs<Profile>(answer.body);
  failIf(profile);
  writeToDestination(encodeOrFail(*profile, common::json::Layout::kIndented));
}

void RequestClock(const std::vector<std::string>&) {
  if (!clock_advance.empty() && !clock_set.empty()) fail("Give one of -advance and -set");
  ClientResponse answer;
  if (clock_advance.empty() && clock_set.empty()) {
    answer = GetFromServer("/clock");
  } else {
    ClockMoveRequest move;
    if (!clock_advance.empty()) move.Advance = clock_advance;
    if (!clock_set.empty()) move.Set = clock_set;
    answer = postOrFail("/clock", encodeOrFail(move, common::json::Layout::kCompact));
  }
  if (answer.status != 200) {
    std::string reason = answer.body;
    while (!reason.empty() && reason.back() == '\n')
      reason.pop_back();
    failIf(common::Error{"The server refused the clock move (" + std::to_string(answer.status) +
                         "): " + reason});
  }
  auto state = common::json::DecodeAs<ClockState>(answer.body);
  failIf(state);
  printLine("Simulator time: " + state->Now);
  printLine("Offset: " + std::to_string(state->Offset_seconds) + " s");
}

}  // namespace quorvel

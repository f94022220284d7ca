/*
 * Defines the process-wide option variables and binds each to a command-line name in the FlagSet
 * that main parses on both sides of the command word. RegisterOptions pairs every variable with a
 * name, a default and a help text, so it must run before the first Parse. The -seed value is kept
 * as text and turned into an integer only when SeedOption is called, which words a bad value the
 * way the option parser would. The -db default is worked out once, when the options are
 * registered.
 */
#include "server/cli/options.h"

#include <filesystem>
#include <system_error>

#include "common/text_format.h"
#include "server/base/debug.h"

namespace quorvel {

std::string cert_path;
bool preserve_session = false;
int64_t device_count = 1;
std::string input_path;
bool all_flag = false;
std::string serial_number;
std::string profile_uuid;
std::string gCertDirectory;
std::vector<std::string> gCertNames;
bool gForce = false;
std::string clock_advance;
std::string clock_set;

bool gShowHelp = false;
std::string gServerHost;
std::string gServerPort;
std::string gOutputPath;
std::string gDatabasePath;
bool gDisableAuth = false;
int64_t gReadTimeout = 30;
int64_t gIdleTimeout = 120;
std::string gSeedText;
std::string gControlToken;
std::string gTlsCertPath;
std::string gTlsKeyPath;
bool gUseTls = false;
std::string gTlsCaPath;
std::string gClockStart;

// Left empty here: main builds it from -tls, -host and -port only after the second Parse, so
// reading it earlier gives "".
std::string gServerBaseURL;

namespace {

constexpr const char* kHelpUsage = "This is here so we will show the correct usage function";
constexpr const char* kPortUsage = "The port of the http server";
// The name by which this machine reaches itself.
constexpr const char* kDefaultHost = "localhost";

}  // namespace

// The error_code overload of temp_directory_path does not throw; any failure to find the directory
// falls back to "/tmp".
std::string DefaultDatabasePath() {
  std::error_code error;
  std::string temp = std::filesystem::temp_directory_path(error).string();
  if (error) temp = "/tmp";
  // The system reports the directory without a trailing separator.
  while (temp.size() > 1 && temp.back() == '/')
    temp.pop_back();
  // Example: a temporary directory of "/tmp/" is trimmed to "/tmp" and yields
  // "/tmp/oska_simulator/". The trimming loop keeps a lone "/" and never empties the string.
  return temp + "/oska_simulator/";
}

// Empty text, whether the option was not given or was given as "", means no seed rather than an
// error. main checks this result twice, once after each Parse, and exits with status 2 on a
// failure.
common::Result<std::optional<int64_t>> SeedOption() {
  if (gSeedText.empty()) return std::nullopt;
  auto seed = ParseOptionInt(gSeedText);
  if (!seed) {
    return common::Fail(
        common::Sprintf("invalid value %q for flag -seed: %s", gSeedText, seed.error().message));
  }
  // Any integer counts as a seed, zero included: main's seedRandomSource only tests that a value
  // is present.
  return *seed;
}

// main calls Parse once before the command word and once after it, so every option registered here
// may stand on either side of the command.
void RegisterOptions(FlagSet& flags) {
  // The order matters: -p and -port share gServerPort, so -port's default wins.
  flags.String("cert", &cert_path, "", "The certificate to encrypt the stoken");
  flags.Bool("preserve_sessions", &preserve_session, false,
             "Use this to prevent truncating the session database collection");
  flags.Int("count", &device_count, 1, "The number of devices to add or delete");
  flags.String("input", &input_path, "", "The path to the input file");
  flags.Bool("all", &all_flag, false, "The all flag for use with the delete devices command");
  flags.String("serial_number", &serial_number, "", "Serial number of the device");
  flags.String("profile_uuid", &profile_uuid, "", "UUID of the profile");
  flags.String("dir", &gCertDirectory, "", "The directory cert writes the CA and server files to");
  flags.StringList("name", &gCertNames,
                   "A DNS name or IP address the server certificate of cert names too; repeatable");
  flags.Bool("force", &gForce, false, "cert replaces the files of an earlier run");
  flags.String("advance", &clock_advance, "",
               "How far clock moves the simulator clock forward: a whole number and s, m, h or d");
  flags.String("set", &clock_set, "",
               "The time clock moves the simulator clock forward to, e.g. 2030-01-01T00:00:00Z");
  flags.Bool("h", &gShowHelp, false, kHelpUsage);
  flags.Bool("help", &gShowHelp, false, kHelpUsage);
  flags.Bool("debug", &gDebug, true, "Run the server in debug mode default false.");
  flags.String("host", &gServerHost, kDefaultHost,
               "The hostname that the server instance is running on");
  flags.String("p", &gServerPort, "", kPortUsage);
  flags.String("port", &gServerPort, "8080", kPortUsage);
  flags.String("output", &gOutputPath, "", "The path of the desired output file");
  // DefaultDatabasePath is called here, at registration, so the usage text shows the resolved
  // directory rather than a placeholder.
  flags.String("db", &gDatabasePath, DefaultDatabasePath(), "The path of the database cluster");
  flags.Bool("noauth", &gDisableAuth, false, "Don't require authentication to make requests");
  flags.Int("read_timeout", &gReadTimeout, 30,
            "Seconds a client may take to send a whole request and to read the answer");
  flags.Int("idle_timeout", &gIdleTimeout, 120,
            "Seconds a kept-alive connection may wait for its next request");
  // Text, so that "not given" differs from every seed; SeedOption reads it.
  flags.String("seed", &gSeedText, "",
               "Integer seed of every pseudo-random choice, to replay a run (default: the clock)");
  // main copies QUORVEL_CONTROL_TOKEN into gControlToken only when this option left it empty, so a
  // token given on the command line wins over the environment.
  flags.String("control_token", &gControlToken, "",
               "Token the control routes require as \"Authorization: Bearer <token>\", and that "
               "the client commands send (default: none, the control routes are open)");
  flags.String("tls_cert", &gTlsCertPath, "",
               "PEM certificate (and chain) with which start serves HTTPS instead of HTTP");
  flags.String("tls_key", &gTlsKeyPath, "", "PEM private key of the -tls_cert certificate");
  // The only effect of -tls here is the scheme main puts in gServerBaseURL; -tls_ca is read by the
  // client commands.
  flags.Bool("tls", &gUseTls, false, "The client commands speak HTTPS to the server");
  flags.String("tls_ca", &gTlsCaPath, "",
               "PEM certificate of the CA the client trusts with -tls (default: the system's)");
  flags.String("clock_start", &gClockStart, "",
               "The time the simulator clock of start shows at start, e.g. "
               "2030-01-01T00:00:00Z (default: the system time)");
}

}  // namespace quorvel

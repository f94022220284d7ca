// The process-wide option variables. Each is set once, while the command line
// is parsed on the main thread, and only read afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/cli/flag_set.h"

namespace quorvel {

// Client-only options.
extern std::string cert_path;                // -cert: certificate that encrypts the server token
extern bool preserve_session;                // -preserve_sessions: reset keeps the sessions
extern int64_t device_count;                 // -count: devices to generate
extern std::string input_path;               // -input: file of serial numbers to delete
extern bool all_flag;                        // -all: delete every device
extern std::string serial_number;            // -serial_number: device whose profile to dump
extern std::string profile_uuid;             // -profile_uuid: profile to dump
extern std::string gCertDirectory;           // -dir: where cert writes its files
extern std::vector<std::string> gCertNames;  // -name, repeatable: more names cert certifies
extern bool gForce;                          // -force: cert replaces files already there
extern std::string clock_advance;            // -advance: how far clock moves the simulator clock
extern std::string clock_set;                // -set: the time clock moves the simulator clock to

// Options of the server and of every client.
extern bool gShowHelp;             // -h, -help: accepted, read by nobody
extern std::string gServerHost;    // -host: host name the client connects to
extern std::string gServerPort;    // -p, -port: listening port, and the client's
extern std::string gOutputPath;    // -output: event log file, or client output
extern std::string gDatabasePath;  // -db: the store directory
extern bool gDisableAuth;          // -noauth: API requests need no session
extern int64_t gReadTimeout;       // -read_timeout: seconds a request may take to arrive
extern int64_t gIdleTimeout;       // -idle_timeout: seconds a kept-alive connection may idle
extern std::string gSeedText;      // -seed: as written; empty when not given
extern std::string gControlToken;  // -control_token: guards the control routes; "" leaves them open
extern std::string gTlsCertPath;   // -tls_cert: start serves HTTPS with this certificate (chain)
extern std::string gTlsKeyPath;    // -tls_key: the private key of -tls_cert
extern bool gUseTls;               // -tls: the client commands speak HTTPS
extern std::string gTlsCaPath;     // -tls_ca: the CA the client trusts; "": the system's
extern std::string gClockStart;    // -clock_start: start's simulator time; "": the system time

// "http://" (with -tls "https://") + host + ":" + port, built once after every
// option is parsed.
extern std::string gServerBaseURL;

// The default of -db: the system's temporary directory followed by
// "/oska_simulator/".
std::string DefaultDatabasePath();

// The value of -seed: nothing when it was not given (or given empty), else
// the integer, in the syntax of the integer options. Not an integer: the
// error, worded as the option parser words a bad integer value.
common::Result<std::optional<int64_t>> SeedOption();

// Registers every option, in table order, with its default.
void RegisterOptions(FlagSet& flags);

}  // namespace quorvel

// The control client: commands that send one request to a running server's
// control routes and print or save the answer. The HTTP status of an answer
// is never checked; a command fails only when the request cannot be sent,
// the answer cannot be read or decoded, or on its own checks (status 1).
#pragma once

#include <string>
#include <vector>

#include "server/cli/http_client.h"

namespace quorvel {

// GET `path` on the server of -host and -port. A server that cannot be
// reached prints "Error connecting to server URL" and ends the command with
// status 1, as in every client command.
ClientResponse GetFromServer(const std::string& path);

// stop: POST /stop; prints "Simulator stopped".
void RequestStop(const std::vector<std::string>& args);
// log: GET /internal/log; writes the entries as an indented JSON array to
// the -output destination.
void RequestLog(const std::vector<std::string>& args);
// configure, loadconfig: builds a configuration from the defaults and the
// files in `args` merged in order, and POSTs it to /configure.
void RequestConfigure(const std::vector<std::string>& args);
// reset: POST /reset with {"Preserve_session": -preserve_sessions}; prints a
// line before and "Reset completed" after.
void RequestReset(const std::vector<std::string>& args);
// stoken: GET /token; writes the server token to the -output destination, or
// with -cert pipes it through "openssl smime -encrypt CERT" into it.
void OutputSToken(const std::vector<std::string>& args);
// createdevice: -count random devices of the types in `args`, as an indented
// {"devices": [...]}; written to -output when given, else POSTed to
// /devices/add.
void RequestCreateDevices(const std::vector<std::string>& args);
// deletedevice: POST /devices/delete with "all" (-all), or the serial numbers
// of the -input file ({"serials": [...]}) or of `args` as a JSON array.
void RequestDeleteDevices(const std::vector<std::string>& args);
// dumpdevices: GET /dumpdevices; writes the devices as an indented JSON array
// to the -output destination; fails when there are none.
void RequestDumpDevices(const std::vector<std::string>& args);
// dumpprofile: GET /profiles for -profile_uuid, or for the profile of the
// device -serial_number (GET /device); writes it indented to the -output
// destination.
void RequestDumpProfile(const std::vector<std::string>& args);
// clock: GET /clock, or with -advance or -set POST /clock with the move;
// prints the simulator's time and its offset. A refused move fails with the
// server's reason.
void RequestClock(const std::vector<std::string>& args);

}  // namespace quorvel

// The control routes that read and change the stored devices and profiles
// directly: dumps for the control client and tests, and adding and deleting
// devices outside the scheduled actions.
//
// Thread safety: request threads, beside API requests and scheduled actions;
// the store's own locks cover each operation.
#pragma once

#include <cstddef>

#include "server/core/server.h"

namespace quorvel {

// The largest body "/devices/add" takes: createdevice's largest count, a
// million devices, comes to about 380 MB of indented JSON; the rest is room
// for records with longer texts than the generator makes.
inline constexpr std::size_t kAddDevicesBodyLimit = std::size_t{1} << 30;

// "/dumpdevices": every stored device, compact JSON array (null when none).
void handleDumpDevices(Server& server, ResponseWriter& response, Request& request);

// "/device?serial_number=S": that device as compact JSON, or null. A missing
// parameter looks up "".
void handleDumpDevice(Server& server, ResponseWriter& response, Request& request);

// "/profiles?uuid=U": that profile as compact JSON, or null. A missing
// parameter looks up "".
void handleDumpProfile(Server& server, ResponseWriter& response, Request& request);

// "/devices/add": inserts the posted {"devices": [...]} (devices whose serial
// number is stored already are skipped), logs "Add devices" with the devices
// as received, answers 200 with an empty body. A body that is not such an
// object: debug mode abandons the request, otherwise 500 with the error.
// Its bodies may be larger than other routes' (kAddDevicesBodyLimit).
void handleAddDevice(Server& server, ResponseWriter& response, Request& request);

// "/devices/delete": the body is the three characters all (every device) or a
// JSON array of serial numbers (unknown ones are skipped). Deletes them,
// recording each deletion as a change, logs "Delete devices" with the
// records deleted, answers 200 with an empty body. Any other body: debug
// mode abandons the request, otherwise 500 with the error.
void handleDeleteDevices(Server& server, ResponseWriter& response, Request& request);

}  // namespace quorvel

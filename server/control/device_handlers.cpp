#include "server/control/device_handlers.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/base/debug.h"
#include "server/core/pipeline.h"

namespace quorvel {
namespace {

namespace http = boost::beast::http;

// The first value of the query parameter `name`; "" when it is missing, so
// a lookup without it finds nothing.
std::string firstQueryValue(const Request& request, const std::string& name) {
  const auto query = RequestQuery(request);
  const auto parameter = query.find(name);
  if (parameter == query.end() || parameter->second.empty()) return "";
  return parameter->second.front();
}

// Answers 200 with `value` as compact JSON, or 500 with `encode_error`.
template <class T>
void writeCompact(ResponseWriter& response, const T& value, const char* encode_error) {
  auto text = common::json::Encode(value);
  if (!text) {
    WritePlainError(response, http::status::internal_server_error, encode_error);
    return;
  }
  response.result(http::status::ok);
  response.body() = std::move(*text);
}

// Answers the result of a lookup of one record: compact JSON (null when
// nothing was found), or 500 with `read_error` when the store failed.
template <class T>
void writeLookup(ResponseWriter& response, const common::Result<std::optional<T>>& found,
                 const char* read_error, const char* encode_error) {
  if (!found) {
    WritePlainError(response, http::status::internal_server_error, read_error);
    return;
  }
  writeCompact(response, *found, encode_error);
}

// Escalates a failure of "/devices/add" or "/devices/delete" and answers it.
void failDeviceRequest(ResponseWriter& response, const common::Error& error) {
  dpanic(error);
  WritePlainError(response, http::status::internal_server_error, error.message);
}

}  // namespace

void handleDumpDevices(Server& server, ResponseWriter& response, Request&) {
  auto devices = server.db().GetAllDevices();
  if (!devices) {
    WritePlainError(response, http::status::internal_server_error,
                    "Couldn't Get devices from database");
    return;
  }
  std::optional<std::vector<Device>> listed;  // no devices: null
  if (!devices->empty()) listed = std::move(*devices);
  writeCompact(response, listed, "Couldn't serialize devices");
}

void handleDumpDevice(Server& server, ResponseWriter& response, Request& request) {
  writeLookup(response, server.db().GetDevice(firstQueryValue(request, "serial_number")),
              "Couldn't fetch device from database", "Couldn't serialize device");
}

void handleDumpProfile(Server& server, ResponseWriter& response, Request& request) {
  writeLookup(response, server.db().GetProfile(firstQueryValue(request, "uuid")),
              "Couldn't fetch profile from database", "Couldn't serialize profile");
}

void handleAddDevice(Server& server, ResponseWriter& response, Request& request) {
  Devices devices;
  if (auto decoded = readRequestBody(request, devices); !decoded) {
    failDeviceRequest(response, decoded.error());
    return;
  }
  LogEntry entry;
  entry.Type = "Add devices";
  entry.Info = devices;  // as received: the store stamps the records it inserts
  // Devices whose serial number is stored already are skipped. A store
  // failure is answered as one; the devices inserted before it stay, and
  // the entry says what was asked for.
  auto inserted = server.db().InsertDevices(devices.Devices);
  server.LogEvent(std::move(entry));
  if (!inserted) {
    failDeviceRequest(response, inserted.error());
    return;
  }
  response.result(http::status::ok);
}

void handleDeleteDevices(Server& server, ResponseWriter& response, Request& request) {
  common::Result<std::vector<Device>> found;
  if (request.body() == "all") {
    found = server.db().GetAllDevices();
  } else {
    auto serials = common::json::DecodeAs<std::vector<std::string>>(request.body());
    if (!serials) {
      failDeviceRequest(response, serials.error());
      return;
    }
    found = server.db().GetDevices(*serials);
  }
  if (!found) {
    failDeviceRequest(response, found.error());
    return;
  }
  LogEntry entry;
  entry.Type = "Delete devices";
  entry.Info = *found;  // as found, before the deletion stamps them
  if (auto deleted = server.db().DeleteDevices(*found); !deleted) {
    failDeviceRequest(response, deleted.error());
    return;
  }
  server.LogEvent(std::move(entry));
  response.result(http::status::ok);
}

}  // namespace quorvel

// Fuzzes what clients send the simulated API routes and the control routes
// that take a body: each input is one request body for one route, decoded and
// answered by the route's own handler wherever that leaves the store as it
// was, so that millions of requests run against one server.
//
// Input: the first byte picks the route (low four bits, see kRoutes) and the
// X-Server-Protocol-Version the request carries (high four bits, see
// kVersions); the rest is the body (for GET /profile the query string, for
// GET /session the Authorization header, for GET /account the version header
// itself).
//
// The server runs in debug mode inside a request scope, as on a request
// thread: a dpanic abandons the request (RequestAbandoned), which is a normal
// outcome here. The store holds devices A1 and B2 and profile kProfileUuid.
// Routes that would change the store get their body through the route's
// request filter first, which takes those serial numbers out; the profile
// definition runs its handler only for bodies it refuses.
//
// Besides crashes the target checks:
//  - a refusal answers 400 or 404 with a JSON string code;
//  - a request filter gives a body that decodes, names none of the removed
//    serial numbers, and passes through the filter again unchanged; it
//    refuses exactly the bodies the record's decoder refuses;
//  - a cursor that decodes encodes back to the same position;
//  - the profile checks and the definition handler give the same code.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.h"
#include "server/api/account_handler.h"
#include "server/api/assign_profile.h"
#include "server/api/cursor.h"
#include "server/api/define_profile.h"
#include "server/api/delete_profile.h"
#include "server/api/device_details.h"
#include "server/api/disown.h"
#include "server/api/fetch.h"
#include "server/api/fetch_profile.h"
#include "server/api/request_filters.h"
#include "server/api/session_handler.h"
#include "server/api/sync.h"
#include "server/base/debug.h"
#include "server/config/configuration.h"
#include "server/control/configuration_handlers.h"
#include "server/control/configurator.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/devices/device.h"
#include "server/devices/profile.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

namespace http = boost::beast::http;
using quorvel::HandlerResult;
using quorvel::Request;
using quorvel::Server;

constexpr std::size_t kMaxInput = 64 * 1024;
constexpr const char* kProfileUuid = "0123456789ABCDEF";
const std::vector<std::string> kStoredSerials = {"A1", "B2"};

void check(bool condition) {
  if (!condition) std::abort();
}

// The server every input runs against, built on the first input. Its store
// lives in memory, under a directory named after the parent process: AFL++
// forks every run of the target from one parent, so a new run takes over (and
// the server wipes) what the last one left; a normal exit removes it. The run
// AFL++ kills last leaves it behind, so the directories of parents that have
// ended are removed first.
class Fixture {
 public:
  Fixture() {
    quorvel::gDebug = true;
    const std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    removeLeftovers(base);
    quorvel::ServerSettings settings;
    settings.store_path = (base / (std::string(kPrefix) + std::to_string(getppid()))).string();
    settings.output_path = "/dev/null";
    auto created = Server::NewServer(settings);
    if (!created) {
      // Another run of the same parent holds it: a directory of our own.
      settings.store_path = (base / (std::string(kPrefix) + std::to_string(getpid()))).string();
      created = Server::NewServer(settings);
    }
    check(created.has_value());
    server_ = std::move(*created);

    auto configuration = std::make_shared<quorvel::Configuration>(quorvel::NewConfiguration());
    configuration->Server_token = quorvel::ServerToken{"CK_unit", "CS_unit secret", "AT_unit",
                                                       "AS_unit/secret", "2036-01-01T00:00:00Z"};
    check(server_->SetConfiguration(configuration).has_value());

    quorvel::Profile profile;
    profile.Profile_uuid = kProfileUuid;
    profile.Profile_name = "Lab carts";
    profile.Url = "https://mdm.quorvel.test/enroll";
    profile.Org_magic = "magic-7";
    profile.Is_supervised = true;
    profile.Devices = {"A1"};
    check(server_->db().InsertProfile(profile).has_value());
    std::vector<quorvel::Device> devices(2);
    devices[0].Serial_number = "A1";
    devices[0].Model = "Quill 5";
    devices[0].OS = "Orvis";
    devices[0].Device_family = "Phone";
    devices[0].Profile_uuid = kProfileUuid;
    devices[0].Profile_status = "assigned";
    devices[1].Serial_number = "B2";
    devices[1].Model = "Slate 2";
    devices[1].OS = "Kalder";
    devices[1].Device_family = "Tablet";
    check(server_->db().InsertDevices(devices).has_value());
  }
  ~Fixture() { (void)server_->Exit(); }

  Server& server() { return *server_; }

 private:
  static constexpr std::string_view kPrefix = "quorvel-fuzz-api-bodies-";

  static void removeLeftovers(const std::filesystem::path& base) {
    std::error_code error;
    std::vector<std::filesystem::path> stale;
    for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(kPrefix)) continue;
      const std::string digits = name.substr(kPrefix.size());
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      const long pid = std::strtol(digits.c_str(), nullptr, 10);
      if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        stale.push_back(entry.path());
    }
    for (const auto& path : stale)
      std::filesystem::remove_all(path, error);
  }

  std::unique_ptr<Server> server_;
};

Server& server() {
  static Fixture fixture;
  return fixture.server();
}

// A header value as a parser would hand it on: up to the first line break.
std::string headerValue(std::string_view text) {
  return std::string(text.substr(0, text.find_first_of(std::string_view("\r\n\0", 3))));
}

Request makeRequest(http::verb method, std::string target, std::string_view body,
                    std::string_view version) {
  Request request{method, target, 11};
  request.set("X-Server-Protocol-Version", std::string(version));
  request.set(http::field::content_type, "application/json;charset=UTF8");
  request.body() = std::string(body);
  return request;
}

// A handler's answer: a success that the pipeline can encode, or a refusal
// with its JSON string code. The store works here, so no input makes the
// handler fail.
void checkAnswer(const HandlerResult& result) {
  check(result.has_value());
  check(result->body.Encode().has_value());
  if (result->status == 0) return;
  check(result->status == 400 || result->status == 404 || result->status == 401 ||
        result->status == 500);
  if (result->status == 400 || result->status == 404) {
    if (!result->body.has_value()) return;  // session refusals carry no body
    auto text = result->body.Encode();
    check(text.has_value() && text->size() >= 2 && text->front() == '"');
  }
}

// The request's body as the handler read it, or nothing when it does not
// decode (the handler then refused it).
template <class Record>
std::optional<Record> decodedBody(const Request& request) {
  Record record;
  if (!quorvel::readRequestBody(request, record)) return std::nullopt;
  return record;
}

// The serial numbers of a list body, each once.
std::set<std::string> distinct(const std::vector<std::string>& serials) {
  return std::set<std::string>(serials.begin(), serials.end());
}

// An answer {"devices": {serial: status}} names every requested serial number
// once, and none of them is stored (the request went through the filter).
void checkNoneStored(const std::map<std::string, std::string>& statuses,
                     const std::vector<std::string>& requested) {
  check(statuses.size() == distinct(requested).size());
  for (const auto& [serial, status] : statuses)
    check(status == "NOT_ACCESSIBLE");
}

std::string codeOf(const quorvel::HandlerAnswer& answer) {
  auto text = answer.body.Encode();
  check(text.has_value());
  return *text;
}

// Runs `filter` over the request with the stored serial numbers and checks
// its rules; the filtered request, or nothing when the body does not decode.
template <class Record>
std::optional<Request> filtered(quorvel::RequestFilter filter, const Request& request,
                                std::vector<std::string> Record::*list) {
  Record record;
  const bool decodes = quorvel::readRequestBody(request, record).has_value();
  auto once = filter(request, kStoredSerials);
  check(once.has_value() == decodes);
  if (!once) return std::nullopt;
  Record after;
  check(quorvel::readRequestBody(*once, after).has_value());
  for (const std::string& serial : after.*list) {
    for (const std::string& stored : kStoredSerials)
      check(serial != stored);
  }
  auto twice = filter(*once, kStoredSerials);
  check(twice.has_value() && twice->body() == once->body());
  return once;
}

// The same for the assignment body, whose list may be absent.
std::optional<Request> filteredAssign(const Request& request) {
  quorvel::Assign_Profile_Request record;
  const bool decodes = quorvel::readRequestBody(request, record).has_value();
  auto once = quorvel::assignProfileRemoveDevicesListFromRequest(request, kStoredSerials);
  check(once.has_value() == decodes);
  if (!once) return std::nullopt;
  quorvel::Assign_Profile_Request after;
  check(quorvel::readRequestBody(*once, after).has_value());
  check(after.Devices.has_value() == record.Devices.has_value());
  if (after.Devices) {
    for (const std::string& serial : *after.Devices) {
      for (const std::string& stored : kStoredSerials)
        check(serial != stored);
    }
  }
  auto twice = quorvel::assignProfileRemoveDevicesListFromRequest(*once, kStoredSerials);
  check(twice.has_value() && twice->body() == once->body());
  return once;
}

void checkCursor(const std::string& cursor) {
  auto position = quorvel::decodeCursor(cursor);
  if (!position) return;
  auto again = quorvel::decodeCursor(quorvel::encodeCursor(position->timestamp, position->offset));
  check(again.has_value() && again->timestamp == position->timestamp &&
        again->offset == position->offset);
}

void fetchRoute(std::string_view body, std::string_view version) {
  Request request = makeRequest(http::verb::post, "/server/devices", body, version);
  quorvel::FetchRequest fetch;
  if (quorvel::readRequestBody(request, fetch)) checkCursor(fetch.Cursor);
  const HandlerResult result = quorvel::handleFetch(server(), request);
  checkAnswer(result);
  // The next page's cursor is one that fetch itself reads.
  if (const auto* page = result->body.get<quorvel::FetchResponse>())
    check(quorvel::decodeCursor(page->Cursor).has_value());
}

void syncRoute(std::string_view body, std::string_view version) {
  Request request = makeRequest(http::verb::post, "/devices/sync", body, version);
  const HandlerResult result = quorvel::handleSync(server(), request);
  checkAnswer(result);
  if (const auto* page = result->body.get<quorvel::SyncResponse>())
    check(quorvel::decodeCursor(page->Cursor).has_value());
}

void deviceDetailsRoute(std::string_view body, std::string_view version) {
  Request request = makeRequest(http::verb::post, "/devices", body, version);
  filtered(quorvel::deviceDetailsRemoveDevicesListFromRequest, request,
           &quorvel::Device_Details_Request::Serials);
  const HandlerResult result = quorvel::handleDeviceDetails(server(), request);
  checkAnswer(result);
  // Every requested serial number once: the stored ones found, the rest not.
  const auto* answer = result->body.get<quorvel::Device_Details_Response>();
  const auto asked = decodedBody<quorvel::Device_Details_Request>(request);
  if (answer != nullptr && asked) {
    check(answer->Devices.size() == distinct(asked->Serials).size());
    for (const auto& [serial, device] : answer->Devices) {
      const bool stored = serial == "A1" || serial == "B2";
      check(device.Response_status == (stored ? "SUCCESS" : "NOT_FOUND"));
      check(device.Serial_number == (stored ? serial : ""));
    }
  }
}

void disownRoute(std::string_view body, std::string_view version) {
  Request request = makeRequest(http::verb::post, "/devices/disown", body, version);
  auto kept = filtered(quorvel::disownRemoveDevicesListFromRequest, request,
                       &quorvel::Disown_Request::Serials);
  const HandlerResult result = quorvel::handleDisown(server(), kept ? *kept : request);
  checkAnswer(result);
  const auto* answer = result->body.get<quorvel::Disown_Response>();
  const auto asked = decodedBody<quorvel::Disown_Request>(kept ? *kept : request);
  if (answer != nullptr && asked) checkNoneStored(answer->Disown_status, asked->Serials);
}

void defineProfileRoute(std::string_view body, std::string_view version) {
  Request request = makeRequest(http::verb::post, "/profile", body, version);
  filtered(quorvel::defineProfileRemoveDevicesListFromRequest, request, &quorvel::Profile::Devices);
  quorvel::Profile profile;
  if (!quorvel::readRequestBody(request, profile)) {
    const HandlerResult result = quorvel::handleDefineProfile(server(), request);
    check(result.has_value() && result->status == 400 &&
          codeOf(*result) == "\"MALFORMED_REQUEST_BODY\"");
    return;
  }
  (void)quorvel::filterSetupItems(profile.Skip_setup_items);
  const int64_t protocol = quorvel::getServerProtocolVersion(request);
  if (protocol < 0) {
    // Refused before the checks, with no answer and nothing stored.
    const HandlerResult result = quorvel::handleDefineProfile(server(), request);
    check(result.has_value() && result->status == 0 && !result->body.has_value());
    return;
  }
  const quorvel::CheckResult checked = quorvel::checkProfileReq(profile, protocol);
  check((checked.status == 0) == checked.code.empty());
  if (checked.status == 0) return;  // a valid one would be stored
  const HandlerResult result = quorvel::handleDefineProfile(server(), request);
  check(result.has_value() && result->status == checked.status &&
        codeOf(*result) == "\"" + checked.code + "\"");
}

void assignProfileRoute(std::string_view body, std::string_view version) {
  Request request = makeRequest(http::verb::put, "/profile/devices", body, version);
  auto kept = filteredAssign(request);
  quorvel::Assign_Profile_Request record;
  if (quorvel::readRequestBody(request, record)) (void)quorvel::checkAssignReqErrors(record);
  const HandlerResult result = quorvel::handleAssignProfile(server(), kept ? *kept : request);
  checkAnswer(result);
  const auto* answer = result->body.get<quorvel::Assign_Profile_Response>();
  const auto asked = decodedBody<quorvel::Assign_Profile_Request>(kept ? *kept : request);
  if (answer != nullptr && asked && asked->Devices) {
    check(answer->Profile_uuid == kProfileUuid);
    checkNoneStored(answer->DeviceStatuses, *asked->Devices);
  }
}

void fetchProfileRoute(std::string_view body, std::string_view version) {
  // The query string goes into the request target as received.
  std::string target = "/profile?";
  for (char c : body)
    target += (c == ' ' || c == '\r' || c == '\n' || c == '\0') ? '+' : c;
  Request request = makeRequest(http::verb::get, std::move(target), "", version);
  checkAnswer(quorvel::handleFetchProfile(server(), request));
}

void deleteProfileRoute(std::string_view body, std::string_view version) {
  Request request = makeRequest(http::verb::delete_, "/profile/devices", body, version);
  auto kept = filtered(quorvel::deleteProfileRemoveDevicesListFromRequest, request,
                       &quorvel::Delete_Profile_Request::Serials);
  const HandlerResult result = quorvel::handleDeleteProfile(server(), kept ? *kept : request);
  checkAnswer(result);
  const auto* answer = result->body.get<quorvel::Delete_Profile_Response>();
  const auto asked = decodedBody<quorvel::Delete_Profile_Request>(kept ? *kept : request);
  if (answer != nullptr && asked) checkNoneStored(answer->Response, asked->Serials);
}

void sessionRoute(std::string_view body, std::string_view version) {
  Request request = makeRequest(http::verb::get, "/session", "", version);
  request.set(http::field::authorization, headerValue(body));
  // No client signs for this host, so no input opens a session (which would
  // record its nonce and make the next run of the same input differ).
  request.set(http::field::host, "unsigned.quorvel.test");
  checkAnswer(quorvel::handleSession(server(), request));
}

void accountRoute(std::string_view body, std::string_view) {
  Request request = makeRequest(http::verb::get, "/account", "", headerValue(body));
  checkAnswer(quorvel::handleAccount(server(), request));
}

void configureRoute(std::string_view body, std::string_view) {
  (void)quorvel::NewConfigurationWithData(body);
}

void resetRoute(std::string_view body, std::string_view) {
  quorvel::ResetRequest reset;
  if (auto decoded =
          quorvel::readRequestBody(makeRequest(http::verb::post, "/reset", body, "2"), reset);
      !decoded) {
    quorvel::dpanic(decoded.error());
  }
}

void configuratorRoute(std::string_view body, std::string_view) {
  Request request = makeRequest(http::verb::post, "/configurator/devices", body, "2");
  quorvel::ResponseWriter response;
  quorvel::handleConfiguratorFetch(server(), response, request);
  check(response.result() == http::status::ok);
}

void addDevicesRoute(std::string_view body, std::string_view) {
  auto devices = common::json::DecodeAs<quorvel::Devices>(body);
  if (!devices) {
    quorvel::dpanic(devices.error());
    return;
  }
  // What the store would keep of them: their own JSON reads back the same.
  auto text = common::json::Encode(*devices);
  check(text.has_value());
  auto again = common::json::DecodeAs<quorvel::Devices>(*text);
  check(again.has_value() && common::json::Encode(*again) == text);
}

void deleteDevicesRoute(std::string_view body, std::string_view) {
  if (body == "all") return;
  auto serials = common::json::DecodeAs<std::vector<std::string>>(body);
  if (!serials) quorvel::dpanic(serials.error());
}

using Route = void (*)(std::string_view body, std::string_view version);
constexpr std::array<Route, 16> kRoutes = {
    fetchRoute,         syncRoute,          deviceDetailsRoute, disownRoute,
    defineProfileRoute, assignProfileRoute, fetchProfileRoute,  deleteProfileRoute,
    sessionRoute,       accountRoute,       configureRoute,     resetRoute,
    configuratorRoute,  addDevicesRoute,    deleteDevicesRoute, deviceDetailsRoute,
};

constexpr std::array<std::string_view, 16> kVersions = {"2",   "1",  "3",
                                                        "0",   "-1", "x",
                                                        " 2 ", "+3", "99999999999999999999",
                                                        "",    "4",  "1.5",
                                                        "02",  "-0", "9223372036854775807",
                                                        "2"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  Server& running = server();
  (void)running;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Route route = kRoutes[data[0] & 0x0f];
  const std::string_view version = kVersions[data[0] >> 4];
  quorvel::RequestScope scope;
  try {
    route(body, version);
  } catch (const quorvel::RequestAbandoned&) {
    // A request the server abandons on purpose: the connection closes.
  }
  return 0;
}

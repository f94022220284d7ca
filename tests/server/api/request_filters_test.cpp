// The request filters of the device-list routes, and the per-method device
// handling of the profile routes.
#include "server/api/request_filters.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "server/api/api_routes.h"
#include "server/base/debug.h"
#include "server/core/server.h"

namespace quorvel {
namespace {

namespace http = boost::beast::http;

// Builds an HTTP/1.1 POST to "/anything" that carries only the given body, so each filter sees
// nothing but the JSON under test; the fixed target lets the loop below check that filtering keeps
// it.
Request requestWithBody(std::string body) {
  Request request{http::verb::post, "/anything", 11};
  request.body() = std::move(body);
  return request;
}

// Each filter parses the body as its route's own record, removes the given serials from "devices",
// and encodes the record again. The expected bodies therefore show that record's rules: unknown
// keys are dropped, key case is ignored on reading, and the profile record writes its own key
// spellings.
TEST(RequestFilters, RewriteTheListOfTheirRecord) {
  struct Case {
    std::string name;
    RequestFilter filter;
    std::string body;
    std::vector<std::string> serials;
    std::string expected;  // the new body
  };
  // As a worked case, "every occurrence goes" removes {A1, B2} from [A1, B2, A1, C3, B2, D4].
  // Every match goes, whatever its position, and [C3, D4] is left in its original order. Serials
  // compare exactly, so "a1" removes nothing.
  const std::vector<Case> cases = {
      {"details, every serial removed",
       deviceDetailsRemoveDevicesListFromRequest,
       R"({"devices":["A1","B2"]})",
       {"B2", "A1"},
       R"({"devices":[]})"},
      {"disown, every serial removed",
       disownRemoveDevicesListFromRequest,
       R"({"devices":["A1","B2"]})",
       {"A1", "B2"},
       R"({"devices":[]})"},
      {"delete, every serial removed",
       deleteProfileRemoveDevicesListFromRequest,
       R"({"devices":["A1"]})",
       {"A1"},
       R"({"devices":[]})"},
      {"assign, every serial removed",
       assignProfileRemoveDevicesListFromRequest,
       R"({"profile_uuid":"P","devices":["A1"]})",
       {"A1"},
       R"({"profile_uuid":"P","devices":[]})"},
      // Profile leaves an empty list out altogether.
      {"define, every serial removed",
       defineProfileRemoveDevicesListFromRequest,
       R"({"profile_name":"N","devices":["A1"]})",
       {"A1"},
       R"({"profile_name":"N","Await_device_configured":false})"},

      {"unknown serials leave the list, re-encoded",
       disownRemoveDevicesListFromRequest,
       R"( { "devices" : [ "A1", "B2" ] } )",
       {"C3", "a1"},
       R"({"devices":["A1","B2"]})"},
      {"nothing to remove",
       deviceDetailsRemoveDevicesListFromRequest,
       R"({"devices":["A1"]})",
       {},
       R"({"devices":["A1"]})"},
      {"every occurrence goes, the order stays",
       deleteProfileRemoveDevicesListFromRequest,
       R"({"devices":["A1","B2","A1","C3","B2","D4"]})",
       {"A1", "B2"},
       R"({"devices":["C3","D4"]})"},
      {"duplicates that stay are kept",
       assignProfileRemoveDevicesListFromRequest,
       R"({"devices":["C3","A1","C3"],"profile_uuid":"P"})",
       {"A1"},
       R"({"profile_uuid":"P","devices":["C3","C3"]})"},
      {"unknown keys dropped",
       deviceDetailsRemoveDevicesListFromRequest,
       R"({"cursor":"x","devices":["A1","B2"],"limit":5})",
       {"B2"},
       R"({"devices":["A1"]})"},
      {"keys matched without regard to case",
       disownRemoveDevicesListFromRequest,
       R"({"DEVICES":["A1","B2"]})",
       {"A1"},
       R"({"devices":["B2"]})"},
      {"an absent list is not made up",
       assignProfileRemoveDevicesListFromRequest,
       R"({"profile_uuid":"P"})",
       {"A1"},
       R"({"profile_uuid":"P","devices":null})"},
      // The other fields of a profile are written by their own rules: a
      // present empty department stays, false flags go.
      {"profile fields re-encoded",
       defineProfileRemoveDevicesListFromRequest,
       R"({"url":"u","is_supervised":false,"department":"","devices":["A1","B2"],)"
       R"("await_device_configured":true,"x":1})",
       {"B2"},
       R"({"url":"u","department":"","devices":["A1"],"Await_device_configured":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Request request = requestWithBody(c.body);
    // The request is passed as a const lvalue, so the filter has to return a new request rather
    // than change this one.
    std::optional<Request> filtered = c.filter(request, c.serials);
    ASSERT_TRUE(filtered.has_value());
    EXPECT_EQ(filtered->body(), c.expected);
    // Only the body is rewritten; the target and the rest of the request carry over into the
    // returned copy.
    EXPECT_EQ(filtered->target(), "/anything");
    // The filter works on a copy: the request it was given is unchanged.
    EXPECT_EQ(request.body(), c.body);
  }
}

// A body that is not the expected record gives nullopt instead of a request with its list
// untouched. With gDebug set, each refusal prints exactly one "Invalid request" line.
TEST(RequestFilters, BadBodyGivesNoRequestAndLogsIt) {
  const std::vector<RequestFilter> filters = {
      deviceDetailsRemoveDevicesListFromRequest, disownRemoveDevicesListFromRequest,
      defineProfileRemoveDevicesListFromRequest, assignProfileRemoveDevicesListFromRequest,
      deleteProfileRemoveDevicesListFromRequest};
  // These are an empty body, text that is not JSON, a string where the array belongs, an array
  // with a number in it, and valid JSON followed by trailing text. Each one must be refused by
  // every filter.
  const std::vector<std::string> bodies = {"", "not json", R"({"devices":"A1"})",
                                           R"({"devices":[1]})", R"({"devices":["A1"]} x)"};
  // The global flag is saved here and restored at the end, so the debug output this test turns on
  // does not reach later tests.
  const bool debug = gDebug;
  gDebug = true;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    for (const std::string& body : bodies) {
      SCOPED_TRACE("filter " + std::to_string(i) + ", body " + body);
      // Capture starts again for each call, so each message is matched to the filter and body that
      // printed it.
      testing::internal::CaptureStdout();
      std::optional<Request> filtered = filters[i](requestWithBody(body), {"A1"});
      const std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_FALSE(filtered.has_value());
      EXPECT_EQ(printed, "Invalid request\n");
    }
  }
  gDebug = debug;
}

// The route table chooses the device handling per method; choosing for one
// request leaves the shared descriptor as it was.
TEST(RequestFilters, DeviceHandlingPerMethod) {
  // Looks up a route's descriptor by exact path. On a miss it records a failure and returns the
  // first route's descriptor. That keeps the returned reference valid, and the test goes on to
  // fail on the checks that follow.
  auto route = [](std::string_view path) -> const RequestHandler& {
    for (const ApiRoute& route : ApiRoutes()) {
      if (route.path == path) return route.descriptor;
    }
    ADD_FAILURE() << "no route " << path;
    return ApiRoutes().front().descriptor;
  };
  const RequestHandler& profile = route("/profile");
  const RequestHandler& profile_devices = route("/profile/devices");
  const RequestHandler& disown = route("/devices/disown");
  const RequestHandler& details = route("/devices");
  const RequestHandler& fetch = route("/server/devices");

  // Which filter applies shows in what it does to a body with both lists.
  const std::string body = R"({"profile_uuid":"P","devices":["A1","B2"]})";
  // Each case asks the descriptor what to do for one method. The expected filtered body names the
  // filter that was chosen, since each filter writes a different record.
  struct Case {
    const RequestHandler* handler;
    std::string method;
    bool compare_devices;
    std::optional<std::string> filtered;  // nullopt: no filter
  };
  const std::vector<Case> cases = {
      {&profile, "POST", true,
       R"({"profile_uuid":"P","devices":["B2"],)"
       R"("Await_device_configured":false})"},
      {&profile, "GET", false, std::nullopt},
      {&profile, "PUT", false, std::nullopt},  // not served: nothing compared
      {&profile_devices, "PUT", true, R"({"profile_uuid":"P","devices":["B2"]})"},
      {&profile_devices, "DELETE", true, R"({"devices":["B2"]})"},
      {&profile_devices, "post", false, std::nullopt},  // methods compare exactly
      {&disown, "POST", true, R"({"devices":["B2"]})"},
      {&details, "POST", true, R"({"devices":["B2"]})"},
      {&fetch, "POST", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler->Type + " " + c.method);
    const DeviceComparison chosen =
        setAdditionalHandlerPropertiesForProfileRequests(*c.handler, c.method);
    EXPECT_EQ(chosen.compare_devices, c.compare_devices);
    // A chosen filter must be present exactly when a filtered body is expected; the ASSERT stops
    // the case before an empty filter would be called.
    ASSERT_EQ(static_cast<bool>(chosen.removeDevicesListFromRequest), c.filtered.has_value());
    if (c.filtered) {
      // Removing A1 from the shared body leaves B2 in every filtered case. The fields that are
      // kept or dropped differ by route: the profile record adds a false flag, and the device
      // routes drop profile_uuid.
      auto filtered = chosen.removeDevicesListFromRequest(requestWithBody(body), {"A1"});
      ASSERT_TRUE(filtered.has_value());
      EXPECT_EQ(filtered->body(), *c.filtered);
    }
  }
  // The profile route serves only GET and POST, which is why PUT on it found no entry and nothing
  // was compared.
  EXPECT_EQ(profile.methods.size(), 2u);
  EXPECT_FALSE(profile.methods.at("GET").comparison.compare_devices);
  EXPECT_TRUE(profile.methods.at("POST").comparison.compare_devices);
}

// Every route and method of the table finds the configuration's own sequence
// for it, as the configuration keys name them.
TEST(RequestFilters, EachMethodScriptsItsOwnSequence) {
  // Every route and method gets a one-entry sequence with a distinct response. Each key is the
  // lowercase method, then the path with its slashes turned into underscores, then "_responses". A
  // lookup that takes the wrong key therefore returns the wrong letter.
  auto configuration = NewConfigurationWithData(R"({
      "get_session_responses": [{"response": "a"}],
      "get_account_responses": [{"response": "b"}],
      "post_server_devices_responses": [{"response": "c"}],
      "post_devices_sync_responses": [{"response": "d"}],
      "post_devices_responses": [{"response": "e"}],
      "post_devices_disown_responses": [{"response": "f"}],
      "post_profile_responses": [{"response": "g"}],
      "put_profile_devices_responses": [{"response": "h"}],
      "get_profile_responses": [{"response": "i"}],
      "delete_profile_devices_responses": [{"response": "j"}]})");
  ASSERT_TRUE(configuration.has_value());
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/session", "GET", "a"},         {"/account", "GET", "b"},
      {"/server/devices", "POST", "c"}, {"/devices/sync", "POST", "d"},
      {"/devices", "POST", "e"},        {"/devices/disown", "POST", "f"},
      {"/profile", "POST", "g"},        {"/profile/devices", "PUT", "h"},
      {"/profile", "GET", "i"},         {"/profile/devices", "DELETE", "j"},
      {"/account", "POST", "b"},  // one method: the method is not looked at
  };
  // The path and method are looked up exactly as the server would receive them, and the single
  // response must be the letter configured for that key.
  for (const auto& [path, method, name] : cases) {
    SCOPED_TRACE(path + " " + method);
    auto sequence = PredefinedResponseForRequest(*configuration, path, method);
    ASSERT_EQ(sequence.size(), 1u);
    EXPECT_EQ(sequence[0].Response, name);
  }
  // A method the route does not serve, or an unknown path, finds no sequence at all. Neither falls
  // back to another entry.
  EXPECT_TRUE(PredefinedResponseForRequest(*configuration, "/profile", "PUT").empty());
  EXPECT_TRUE(PredefinedResponseForRequest(*configuration, "/other", "GET").empty());
  // The eight paths are session, account, server devices, devices sync, devices, disown, profile
  // and profile devices. Ten sequences cover them because the two profile paths each serve two
  // methods.
  EXPECT_EQ(ApiRoutes().size(), 8u);
}

}  // namespace
}  // namespace quorvel

// The live view's entry pages, called directly: the edges of the query
// parameters, the page's JSON as the page script reads it, and a long poll
// made outside any connection, which has nobody to hold an answer for.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "server/control/view_handlers.h"
#include "server/core/server.h"
#include "tests/server/control/server_fixture.h"

namespace quorvel {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

class ViewEntriesTest : public ServerTest {
 protected:
  ResponseWriter get(const std::string& target) {
    Request request{http::verb::get, target, 11};
    ResponseWriter response;
    handleViewEntries(*server_, response, request);
    return response;
  }
};

TEST_F(ViewEntriesTest, ParametersAtTheirEdges) {
  struct Case {
    const char* query;
    const char* refusal;  // nullptr: answered with a page
  };
  const Case cases[] = {
      {"limit=1", nullptr},
      {"limit=500", nullptr},
      {"limit=0", "limit must be 1 to 500"},
      {"limit=-1", "limit must be 1 to 500"},
      {"limit=", "limit must be an integer, not \"\""},
      // "+" in a query is a space; an escaped plus is a sign.
      {"limit=+5", "limit must be an integer, not \" 5\""},
      {"limit=%2B5", nullptr},
      {"after=0&wait=0", nullptr},
      {"wait=-1&after=0", "wait must be 0 to 30 seconds"},
      {"after=3&wait=0", nullptr},
      {"before=0", nullptr},
      {"before=-4", nullptr},
      {"before=9223372036854775808", "before must be an integer, not \"9223372036854775808\""},
      {"status=1xx", nullptr},
      {"status=5xx", nullptr},
      {"status=0xx", "status must be a status class such as 2xx, not \"0xx\""},
      {"status=6xx", "status must be a status class such as 2xx, not \"6xx\""},
      {"status=2XX", "status must be a status class such as 2xx, not \"2XX\""},
      {"status=2xxx", "status must be a status class such as 2xx, not \"2xxx\""},
      {"status=", "status must be a status class such as 2xx, not \"\""},
      // The first of repeated parameters counts.
      {"limit=5&limit=0", nullptr},
      {"limit=0&limit=5", "limit must be 1 to 500"},
      // A refusal names the first bad parameter in a fixed order.
      {"wait=99&limit=0&before=x", "before must be an integer, not \"x\""},
  };
  for (const Case& c : cases) {
    const ResponseWriter response = get(std::string("/view/entries?") + c.query);
    if (c.refusal == nullptr) {
      EXPECT_EQ(response.result(), http::status::ok) << c.query << ": " << response.body();
      EXPECT_EQ(response[http::field::content_type], "application/json") << c.query;
    } else {
      EXPECT_EQ(response.result(), http::status::bad_request) << c.query;
      EXPECT_EQ(response.body(), std::string(c.refusal) + "\n") << c.query;
    }
  }
}

TEST_F(ViewEntriesTest, APageNamesEveryFieldTheScriptReads) {
  EventFeed& feed = server_->feed();
  // 2024-01-02T03:04:05Z; answered in 1.5 ms; too large to store.
  feed.Append("Fetch Devices", -1, 1704164645,
              EventFacts{.route = "/server/devices",
                         .method = "POST",
                         .status = 429,
                         .duration = 1500us,
                         .mark = EventMark::kRetryAfter});
  const ResponseWriter response = get("/view/entries?limit=1");
  ASSERT_EQ(response.result(), http::status::ok) << response.body();
  auto page = common::json::Parse(response.body());
  ASSERT_TRUE(page.has_value()) << response.body();
  const auto& object = page->as_object();
  EXPECT_TRUE(object.contains("epoch"));
  EXPECT_EQ(object.at("total"), 1.0);  // the reader gives every number as a double
  EXPECT_EQ(object.at("more"), false);
  ASSERT_EQ(object.at("entries").as_array().size(), 1U);
  const auto& entry = object.at("entries").as_array()[0].as_object();
  EXPECT_EQ(object.at("newest"), entry.at("sequence"));
  EXPECT_EQ(entry.at("type"), "Fetch Devices");
  EXPECT_EQ(entry.at("date"), "2024-01-02T03:04:05Z");
  EXPECT_EQ(entry.at("route"), "/server/devices");
  EXPECT_EQ(entry.at("method"), "POST");
  EXPECT_EQ(entry.at("status"), 429.0);
  EXPECT_EQ(entry.at("duration_ms").to_number<double>(), 1.5);
  EXPECT_EQ(entry.at("mark"), "retry_after");
  EXPECT_EQ(entry.at("stored"), false);
}

TEST_F(ViewEntriesTest, ALongPollOutsideAConnectionAnswersAtOnceAndLeavesNoWaiter) {
  EventFeed& feed = server_->feed();
  const int64_t last = feed.Append("Configuration", 0, 1704164645, EventFacts{});
  const ResponseWriter response = get("/view/entries?after=" + std::to_string(last) + "&wait=30");
  ASSERT_EQ(response.result(), http::status::ok) << response.body();
  auto page = common::json::Parse(response.body());
  ASSERT_TRUE(page.has_value()) << response.body();
  EXPECT_TRUE(page->as_object().at("entries").as_array().empty());
  EXPECT_EQ(page->as_object().at("newest"), static_cast<double>(last));
  EXPECT_EQ(feed.WaiterCount(), 0U);
}

}  // namespace
}  // namespace quorvel

/*
 * Serves the live view's embedded files and the JSON routes the page reads. readEntriesQuery
 * checks the query of /view/entries, the event feed returns a page of summaries, and toViewPage
 * turns that page into the JSON the page expects. When a long poll finds nothing,
 * handleViewEntries shares one LongPoll between a deferred answer that fires on timeout and a feed
 * waiter that fires on a matching entry; each re-reads the feed with the same query when it
 * answers. /view/entry fetches the full record from the store through the document id the feed
 * kept, and /view/summary joins the store's counts with the feed's.
 */
#include "server/control/view_handlers.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/decimal.h"
#include "common/json/record.h"
#include "server/base/debug.h"
#include "server/base/utility.h"
#include "server/control/clock_handlers.h"
#include "server/control/json_answer.h"

namespace quorvel {
namespace {

namespace http = boost::beast::http;

// Entries per page when the reader names no limit.
constexpr std::size_t kDefaultPage = 100;
// The longest a long poll is held.
constexpr int64_t kMaxWaitSeconds = 30;

// The page may load its own files and talk to its own server, nothing else:
// log data shown on it can never pull in or run anything.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// One summary as the page reads it.
struct ViewEntry {
  // The feed's sequence number: the key that before, after and /view/entry take.
  int64_t Sequence = 0;
  std::string Type;
  std::string Date;
  std::string Route;
  std::string Method;
  int64_t Status = 0;
  // The count of item.duration divided by 1000, so a count of 2500 reads as 2.5.
  double Duration_ms = 0;
  std::string Mark;
  // True when the feed item has a non-negative document id, the only case in which /view/entry can
  // fetch the full record.
  bool Stored = false;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("sequence", &ViewEntry::Sequence),
      common::json::Field("type", &ViewEntry::Type), common::json::Field("date", &ViewEntry::Date),
      common::json::Field("route", &ViewEntry::Route),
      common::json::Field("method", &ViewEntry::Method),
      common::json::Field("status", &ViewEntry::Status),
      common::json::Field("duration_ms", &ViewEntry::Duration_ms),
      common::json::Field("mark", &ViewEntry::Mark),
      common::json::Field("stored", &ViewEntry::Stored));
};

struct ViewPage {
  // Copied unchanged from the feed's page, together with Newest, Total and More.
  uint64_t Epoch = 0;
  int64_t Newest = 0;
  int64_t Total = 0;
  bool More = false;
  std::vector<ViewEntry> Entries;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("epoch", &ViewPage::Epoch),
      common::json::Field("newest", &ViewPage::Newest),
      common::json::Field("total", &ViewPage::Total), common::json::Field("more", &ViewPage::More),
      common::json::Field("entries", &ViewPage::Entries));
};

struct ViewEntryDetails {
  int64_t Sequence = 0;
  // The full record as the store returns it, paired with the sequence the reader asked for.
  LogEntry Entry;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("sequence", &ViewEntryDetails::Sequence),
                      common::json::Field("entry", &ViewEntryDetails::Entry));
};

struct ViewSummary {
  int64_t Devices = 0;
  int64_t Sessions = 0;
  int64_t Nonces = 0;
  int64_t Entries = 0;
  std::map<std::string, int64_t> Requests;  // by status class, "2xx" ... "5xx"
  // Moved out of the feed's counts as they are.
  std::vector<std::string> Routes;
  std::vector<std::string> Types;
  ClockState Clock;  // the simulator clock, which the header shows once it has moved

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("devices", &ViewSummary::Devices),
                      common::json::Field("sessions", &ViewSummary::Sessions),
                      common::json::Field("nonces", &ViewSummary::Nonces),
                      common::json::Field("entries", &ViewSummary::Entries),
                      common::json::Field("requests", &ViewSummary::Requests),
                      common::json::Field("routes", &ViewSummary::Routes),
                      common::json::Field("types", &ViewSummary::Types),
                      common::json::Field("clock", &ViewSummary::Clock));
};

// Every embedded file is sent uncached, with the content security policy, no MIME sniffing and no
// referrer, so all three assets get the same headers.
void writeAsset(ResponseWriter& response, std::string_view body, const char* content_type) {
  response.result(http::status::ok);
  response.set(http::field::content_type, content_type);
  response.set(http::field::cache_control, "no-store");
  response.set("Content-Security-Policy", kContentSecurityPolicy);
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.body().assign(body);
}

// Converts a feed page field by field. Dates are formatted from the items' Unix seconds, and marks
// are turned into their names through EventMarkName.
ViewPage toViewPage(const EventFeed::Page& page) {
  ViewPage view{.Epoch = page.epoch,
                .Newest = page.newest,
                .Total = page.total,
                .More = page.more,
                .Entries = {}};
  view.Entries.reserve(page.items.size());
  for (const FeedItem& item : page.items) {
    view.Entries.push_back(
        {.Sequence = item.sequence,
         .Type = item.type,
         .Date = FormatTime(std::chrono::system_clock::from_time_t(item.unix_seconds)),
         .Route = item.route,
         .Method = item.method,
         .Status = item.status,
         .Duration_ms = static_cast<double>(item.duration.count()) / 1000.0,
         .Mark = std::string(EventMarkName(item.mark)),
         .Stored = item.document_id >= 0});
  }
  return view;
}

// What a reader asked /view/entries for.
struct EntriesQuery {
  std::optional<int64_t> before;
  std::optional<int64_t> after;
  // Used when the reader names no limit; wait stays zero, so no long poll, unless the query sets
  // it.
  std::size_t limit = kDefaultPage;
  std::chrono::seconds wait{0};
  FeedFilter filter;
};

// Reads only the first value of each parameter, and a parameter listed with no values counts as
// absent. Checks run in order and the first failure is returned. For example, "?wait=5" fails with
// "wait needs after", "?after=3&wait=40" fails the wait range, and "?limit=abc" fails as not an
// integer.
common::Result<EntriesQuery> readEntriesQuery(const Request& request) {
  const auto query = RequestQuery(request);
  auto first = [&](const char* name) -> std::optional<std::string> {
    auto found = query.find(name);
    if (found == query.end() || found->second.empty()) return std::nullopt;
    return found->second.front();
  };
  // An absent parameter is an empty optional, not an error. Only text that ParseDecimal rejects
  // fails, and the message quotes that text.
  auto integer = [&](const char* name) -> common::Result<std::optional<int64_t>> {
    auto text = first(name);
    if (!text) return std::optional<int64_t>();
    auto value = common::ParseDecimal(*text);
    if (!value)
      return common::Fail(std::string(name) + " must be an integer, not \"" + *text + "\"");
    return value;
  };

  EntriesQuery read;
  auto before = integer("before");
  if (!before) return common::Fail(before.error());
  auto after = integer("after");
  if (!after) return common::Fail(after.error());
  auto limit = integer("limit");
  if (!limit) return common::Fail(limit.error());
  auto wait = integer("wait");
  if (!wait) return common::Fail(wait.error());
  if (*before && *after) return common::Fail("before and after cannot be combined");
  // The limit must lie between 1 and the feed's largest page.
  if (*limit && (**limit < 1 || **limit > static_cast<int64_t>(EventFeed::kMaxPage))) {
    return common::Fail("limit must be 1 to " + std::to_string(EventFeed::kMaxPage));
  }
  if (*wait && (**wait < 0 || **wait > kMaxWaitSeconds)) {
    return common::Fail("wait must be 0 to " + std::to_string(kMaxWaitSeconds) + " seconds");
  }
  // The check also applies to wait=0, because only the presence of wait is tested.
  if (*wait && !*after) return common::Fail("wait needs after");
  read.before = *before;
  read.after = *after;
  if (*limit) read.limit = static_cast<std::size_t>(**limit);
  if (*wait) read.wait = std::chrono::seconds(**wait);

  // An absent route or type becomes an empty string in the filter.
  read.filter.route = first("route").value_or("");
  read.filter.type = first("type").value_or("");
  if (auto status = first("status")) {
    const std::string& c = *status;
    // Exactly three characters, a digit from 1 to 5, then a lowercase "xx": "4xx" gives class 4,
    // while "6xx", "4XX" and "40x" are refused.
    if (c.size() != 3 || c[0] < '1' || c[0] > '5' || c.substr(1) != "xx") {
      return common::Fail("status must be a status class such as 2xx, not \"" + c + "\"");
    }
    read.filter.status_class = c[0] - '0';
  }
  return read;
}

// A long poll that waits: what its answer will be read with.
struct LongPoll {
  // The feed is borrowed from the server. A waiter value of 0 means no waiter is registered yet.
  // The value is written after AddWaiter returns and read by the timeout callback, which is why it
  // is atomic.
  EventFeed* feed = nullptr;
  EntriesQuery query;
  std::atomic<uint64_t> waiter{0};

  // Reads the feed again after the same sequence, with the same filter and limit. query.after is
  // present here, because wait is refused without after.
  void answer(ResponseWriter& response) const {
    WriteJsonAnswer(response, toViewPage(feed->After(*query.after, query.filter, query.limit)));
  }
};

}  // namespace

void handleViewPage(Server&, ResponseWriter& response, Request&) {
  writeAsset(response, view_assets::page(), "text/html; charset=utf-8");
}

void handleViewStyle(Server&, ResponseWriter& response, Request&) {
  writeAsset(response, view_assets::style(), "text/css; charset=utf-8");
}

void handleViewScript(Server&, ResponseWriter& response, Request&) {
  writeAsset(response, view_assets::script(), "text/javascript; charset=utf-8");
}

void handleViewEntries(Server& server, ResponseWriter& response, Request& request) {
  auto query = readEntriesQuery(request);
  if (!query) {
    WritePlainError(response, http::status::bad_request, query.error().message);
    return;
  }
  EventFeed& feed = server.feed();
  EventFeed::Page page;
  // after takes precedence, then before; with neither, the newest matching entries are returned.
  if (query->after) {
    page = feed.After(*query->after, query->filter, query->limit);
  } else if (query->before) {
    page = feed.Before(*query->before, query->filter, query->limit);
  } else {
    page = feed.Newest(query->filter, query->limit);
  }
  // An empty page is answered at once whenever no wait was asked for.
  if (!page.items.empty() || query->wait.count() == 0) {
    WriteJsonAnswer(response, toViewPage(page));
    return;
  }

  // Nothing yet: hold the answer until a matching entry arrives.
  auto poll = std::make_shared<LongPoll>();
  poll->feed = &feed;
  poll->query = *query;
  // On timeout, a registered waiter is removed from the feed before the answer is read, so the
  // answer may still carry entries that arrived meanwhile.
  auto deferred = DeferAnswer(query->wait, [poll](ResponseWriter& timed_out) {
    if (const uint64_t id = poll->waiter.load()) poll->feed->RemoveWaiter(id);
    poll->answer(timed_out);
  });
  if (!deferred) {  // not on a connection (a direct call): answer now
    WriteJsonAnswer(response, toViewPage(page));
    return;
  }
  // The deferred answer exists before the waiter is added, so wake always has something to
  // complete.
  auto wake = [poll, deferred] {
    ResponseWriter answer;
    poll->answer(answer);
    deferred->Complete(std::move(answer));
  };
  if (auto id = feed.AddWaiter(*query->after, query->filter, wake)) {
    poll->waiter.store(*id);
  } else {
    wake();  // a matching entry arrived in the meantime
  }
}

void handleViewEntry(Server& server, ResponseWriter& response, Request& request) {
  const auto query = RequestQuery(request);
  // A missing sequence parameter is parsed as empty text.
  auto text = query.contains("sequence") ? query.at("sequence").front() : std::string();
  const auto sequence = common::ParseDecimal(text);
  if (!sequence) {
    WritePlainError(response, http::status::bad_request,
                    "sequence must be an integer, not \"" + text + "\"");
    return;
  }
  // Three different 404s: the feed no longer has the sequence, the entry was never stored, or the
  // store has no record under the document id. A store failure answers 500 instead.
  const auto item = server.feed().Find(*sequence);
  if (!item) {
    WritePlainError(response, http::status::not_found,
                    "the log holds no entry " + std::to_string(*sequence));
    return;
  }
  if (item->document_id < 0) {
    WritePlainError(
        response, http::status::not_found,
        "entry " + std::to_string(*sequence) + " was not stored (larger than the store takes)");
    return;
  }
  auto entry = server.db().GetLogEntry(item->document_id);
  if (!entry) {
    WritePlainError(response, http::status::internal_server_error, entry.error().message);
    return;
  }
  if (!*entry) {
    WritePlainError(response, http::status::not_found,
                    "the log holds no entry " + std::to_string(*sequence));
    return;
  }
  WriteJsonAnswer(response, ViewEntryDetails{.Sequence = *sequence, .Entry = std::move(**entry)});
}

void handleViewSummary(Server& server, ResponseWriter& response, Request&) {
  // The store and the feed are counted separately and joined into one answer.
  const StoreCounts store = server.CountStore();
  FeedCounts feed = server.feed().Counts();
  ViewSummary summary{.Devices = store.devices,
                      .Sessions = store.sessions_open,
                      .Nonces = store.nonces,
                      .Entries = feed.entries,
                      .Requests = {},
                      .Routes = std::move(feed.routes),
                      .Types = std::move(feed.types),
                      .Clock = CurrentClockState()};
  // Only classes 2 to 5 are reported, indexed in by_status_class by their leading digit.
  for (int status_class = 2; status_class <= 5; ++status_class)
    summary.Requests[std::to_string(status_class) + "xx"] = feed.by_status_class[status_class];
  WriteJsonAnswer(response, summary);
}

void handleMetrics(Server& server, ResponseWriter& response, Request&) {
  response.result(http::status::ok);
  response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  // The metrics render the same store counts the summary uses.
  response.body() = server.metrics().Render(server.CountStore());
}

}  // namespace quorvel

#include "server/core/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/base/sim_clock.h"

namespace quorvel {
namespace {

using std::chrono::nanoseconds;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

EventFacts exchange(std::string route, std::string method, int status, int64_t ns,
                    EventMark mark = EventMark::kNone) {
  return EventFacts{std::move(route), std::move(method), status, nanoseconds(ns), mark};
}

// The clock's offset as the metrics show it (0 unless another test in this
// process moved the clock).
std::string clockOffsetLine() {
  return "quorvel_clock_offset_seconds " + std::to_string(sim_clock::OffsetSeconds());
}

EventFacts scheduled(EventMark mark) {
  return EventFacts{"", "", 0, nanoseconds(0), mark};
}

// The histogram lines of one route: the cumulative counts per bound of
// AnswerTimeBuckets, then +Inf (`count`), then _count. The _sum line is
// checked by value, apart.
std::vector<std::string> histogramLines(const std::string& route,
                                        const std::vector<uint64_t>& cumulative, uint64_t count) {
  static const char* const kBounds[] = {"0.0005", "0.001", "0.0025", "0.005", "0.01",
                                        "0.025",  "0.05",  "0.1",    "0.25",  "0.5",
                                        "1",      "2.5",   "5"};
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < std::size(kBounds); ++i)
    lines.push_back("quorvel_api_answer_seconds_bucket{route=\"" + route + "\",le=\"" + kBounds[i] +
                    "\"} " + std::to_string(cumulative.at(i)));
  lines.push_back("quorvel_api_answer_seconds_bucket{route=\"" + route + "\",le=\"+Inf\"} " +
                  std::to_string(count));
  lines.push_back("quorvel_api_answer_seconds_count{route=\"" + route + "\"} " +
                  std::to_string(count));
  return lines;
}

// The value printed on the one line starting with `prefix`.
std::string valueAfter(const std::vector<std::string>& lines, const std::string& prefix) {
  std::string found;
  int matches = 0;
  for (const auto& line : lines) {
    if (line.rfind(prefix, 0) == 0) {
      found = line.substr(prefix.size());
      ++matches;
    }
  }
  EXPECT_EQ(matches, 1) << prefix;
  return found;
}

// Every sample line of `lines` (not a comment) that is in `wanted`, in order.
std::vector<std::string> samplesAmong(const std::vector<std::string>& lines,
                                      const std::set<std::string>& wanted) {
  std::vector<std::string> kept;
  for (const auto& line : lines)
    if (wanted.count(line)) kept.push_back(line);
  return kept;
}

const char* const kFamilies[][2] = {
    {"quorvel_api_requests_total", "counter"},
    {"quorvel_api_answer_seconds", "histogram"},
    {"quorvel_scripted_answers_total", "counter"},
    {"quorvel_scheduled_events_total", "counter"},
    {"quorvel_clock_jumps_total", "counter"},
    {"quorvel_clock_offset_seconds", "gauge"},
    {"quorvel_devices_stored", "gauge"},
    {"quorvel_sessions_open", "gauge"},
    {"quorvel_nonces_stored", "gauge"},
    {"quorvel_log_entries", "gauge"},
};

TEST(MetricsTest, BucketBoundsAreIncreasingFromHalfAMillisecondToFiveSeconds) {
  const auto& bounds = Metrics::AnswerTimeBuckets();
  ASSERT_EQ(bounds.size(), 13u);
  EXPECT_EQ(bounds.front(), 0.0005);
  EXPECT_EQ(bounds.back(), 5.0);
  for (std::size_t i = 1; i < bounds.size(); ++i)
    EXPECT_LT(bounds[i - 1], bounds[i]);
}

// Nothing recorded: every family is still announced, the scheduled actions
// print 0 and the gauges print the store's counts.
TEST(MetricsTest, EmptyMetricsAnnounceEveryFamily) {
  Metrics metrics;
  const auto lines = linesOf(
      metrics.Render({.devices = 12, .sessions_open = 1, .nonces = 40, .log_entries = 9876543210}));
  for (const auto& [name, type] : kFamilies) {
    EXPECT_THAT(lines, testing::Contains(testing::StartsWith(std::string("# HELP ") + name + " ")));
    EXPECT_THAT(lines, testing::Contains(std::string("# TYPE ") + name + " " + type));
  }
  std::vector<std::string> samples;
  for (const auto& line : lines)
    if (!line.starts_with('#')) samples.push_back(line);
  EXPECT_THAT(samples,
              testing::ElementsAre("quorvel_scheduled_events_total{action=\"deletion\"} 0",
                                   "quorvel_scheduled_events_total{action=\"insertion\"} 0",
                                   "quorvel_clock_jumps_total 0", clockOffsetLine(),
                                   "quorvel_devices_stored 12", "quorvel_sessions_open 1",
                                   "quorvel_nonces_stored 40", "quorvel_log_entries 9876543210"));
}

TEST(MetricsTest, RendersWhatWasRecorded) {
  const EventFacts recorded[] = {
      exchange("/session", "GET", 200, 300'000),            // 0.0003 s: first bucket
      exchange("/session", "GET", 200, 500'000),            // exactly the first bound: still in it
      exchange("/session", "GET", 401, 2'000'000),          // 0.002 s
      exchange("/session", "FO\"O\\", 405, 7'000'000'000),  // past the last bound: +Inf only
      exchange("/devices", "POST", 200, 31'250'000, EventMark::kScripted),   // 1/32 s
      exchange("/devices", "POST", 429, 1'953'125, EventMark::kRetryAfter),  // 1/512 s
      exchange("/devices", "POST", 429, 1'953'125, EventMark::kRetryAfter),
      exchange("/devices", "A\nB", 400, 0),
      exchange("/devices", "POST", 200, 5'000'000'000),  // exactly the last bound
      scheduled(EventMark::kScheduledInsertion),
      scheduled(EventMark::kScheduledInsertion),
      EventFacts{.mark = EventMark::kClock},
      // Not exchanges, scheduled actions or clock jumps: counted nowhere.
      EventFacts{},
      EventFacts{"", "", 0, nanoseconds(5), EventMark::kScripted},
      EventFacts{"/devices", "POST", 0, nanoseconds(5), EventMark::kRetryAfter},
  };
  Metrics metrics;
  for (const auto& facts : recorded)
    metrics.Record(facts);
  const auto lines = linesOf(metrics.Render({.devices = 3}));

  // The sample lines, in the order they must appear (families in a fixed
  // order, samples sorted by their labels).
  std::vector<std::string> want = {
      "quorvel_api_requests_total{route=\"/devices\",method=\"A\\nB\",status=\"400\"} 1",
      "quorvel_api_requests_total{route=\"/devices\",method=\"POST\",status=\"200\"} 2",
      "quorvel_api_requests_total{route=\"/devices\",method=\"POST\",status=\"429\"} 2",
      "quorvel_api_requests_total{route=\"/session\",method=\"FO\\\"O\\\\\",status=\"405\"} 1",
      "quorvel_api_requests_total{route=\"/session\",method=\"GET\",status=\"200\"} 2",
      "quorvel_api_requests_total{route=\"/session\",method=\"GET\",status=\"401\"} 1",
  };
  for (const auto& line : histogramLines("/devices", {1, 1, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 5}, 5))
    want.push_back(line);
  for (const auto& line : histogramLines("/session", {2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, 4))
    want.push_back(line);
  const std::string offset_line = clockOffsetLine();
  for (const std::string line : {
           "quorvel_scripted_answers_total{route=\"/devices\",kind=\"retry_after\"} 2",
           "quorvel_scripted_answers_total{route=\"/devices\",kind=\"scripted\"} 1",
           "quorvel_scheduled_events_total{action=\"deletion\"} 0",
           "quorvel_scheduled_events_total{action=\"insertion\"} 2",
           "quorvel_clock_jumps_total 1",
           offset_line.c_str(),
           "quorvel_devices_stored 3",
           "quorvel_sessions_open 0",
           "quorvel_nonces_stored 0",
           "quorvel_log_entries 0",
       })
    want.push_back(line);
  EXPECT_THAT(samplesAmong(lines, {want.begin(), want.end()}), testing::ElementsAreArray(want));

  // Every sample line is one of those, or a _sum; no other line but comments.
  for (const auto& line : lines) {
    if (line.starts_with('#') || line.starts_with("quorvel_api_answer_seconds_sum{")) continue;
    EXPECT_THAT(want, testing::Contains(line));
  }

  // Sums: a parser reads back exactly the double the answer times add up to.
  // /devices adds binary fractions and whole seconds: exact, short text.
  EXPECT_EQ(valueAfter(lines, "quorvel_api_answer_seconds_sum{route=\"/devices\"} "), "5.03515625");
  double session = 0;
  for (int64_t ns : {300'000, 500'000, 2'000'000})
    session += static_cast<double>(ns) / 1e9;
  session += 7.0;
  const std::string text = valueAfter(lines, "quorvel_api_answer_seconds_sum{route=\"/session\"} ");
  EXPECT_EQ(std::strtod(text.c_str(), nullptr), session) << text;

  // Every family is announced once, before its samples.
  for (const auto& [name, type] : kFamilies) {
    const std::string type_line = std::string("# TYPE ") + name + " " + type;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), type_line), 1) << name;
  }
}

// Labels and values are whatever arrived: a route or method with every
// character the format escapes, a status of any size.
// Faults count by route and kind; one that sent no answer is no answered
// request (no status, no answer time), one that sent a status is both. The
// family is announced only once a fault happened.
TEST(MetricsTest, CountsFaultsByRouteAndKind) {
  Metrics metrics;
  metrics.Record(exchange("/session", "GET", 200, 1000));
  EXPECT_THAT(metrics.Render({}), testing::Not(testing::HasSubstr("quorvel_answer_faults")));

  const auto fault = [](std::string route, int status, AnswerFault kind) {
    EventFacts facts = exchange(std::move(route), "POST", status, 1000, EventMark::kFault);
    facts.fault = kind;
    return facts;
  };
  for (const EventFacts& facts : {fault("/server/devices", 0, AnswerFault::kReset),
                                  fault("/server/devices", 0, AnswerFault::kReset),
                                  fault("/server/devices", 0, AnswerFault::kNoAnswer),
                                  fault("/devices/sync", 200, AnswerFault::kTruncate)}) {
    metrics.Record(facts);
  }
  const auto lines = linesOf(metrics.Render({}));
  EXPECT_THAT(lines, testing::Contains("# TYPE quorvel_answer_faults_total counter"));
  EXPECT_THAT(
      samplesAmong(lines,
                   {"quorvel_answer_faults_total{route=\"/devices/sync\",fault=\"truncate\"} 1",
                    "quorvel_answer_faults_total{route=\"/server/devices\",fault=\"no_answer\"} 1",
                    "quorvel_answer_faults_total{route=\"/server/devices\",fault=\"reset\"} 2"}),
      testing::SizeIs(3));
  for (const std::string& line : lines) {
    EXPECT_FALSE(line.starts_with("quorvel_api_requests_total{route=\"/server/devices\"")) << line;
    EXPECT_FALSE(line.starts_with("quorvel_api_answer_seconds_count{route=\"/server/devices\""))
        << line;
  }
  EXPECT_THAT(
      lines,
      testing::Contains(
          "quorvel_api_requests_total{route=\"/devices/sync\",method=\"POST\",status=\"200\"} 1"));
}

TEST(MetricsTest, EscapesEveryLabelValue) {
  const struct {
    std::string method;
    std::string label;
  } cases[] = {
      {"\\", "\\\\"},   {"\"", "\\\""}, {"\n", "\\n"}, {"a\\\"\nb", "a\\\\\\\"\\nb"},
      {"\\n", "\\\\n"},  // a backslash and an n stay two characters
      {"\t\r", "\t\r"},  // only three characters are escaped
      {"", ""},
  };
  for (const auto& c : cases) {
    Metrics metrics;
    metrics.Record(exchange("/r\"\\\n", c.method, 200, 0, EventMark::kScripted));
    const auto lines = linesOf(metrics.Render({}));
    EXPECT_THAT(lines,
                testing::Contains("quorvel_api_requests_total{route=\"/r\\\"\\\\\\n\",method=\"" +
                                  c.label + "\",status=\"200\"} 1"))
        << c.label;
    EXPECT_THAT(lines,
                testing::Contains(
                    "quorvel_scripted_answers_total{route=\"/r\\\"\\\\\\n\",kind=\"scripted\"} 1"));
    EXPECT_THAT(lines,
                testing::Contains("quorvel_api_answer_seconds_count{route=\"/r\\\"\\\\\\n\"} 1"));
  }
}

// Methods are whatever clients send: past a few dozen distinct ones they are
// counted together, and nothing is lost from the totals.
TEST(MetricsTest, ClientMethodsCannotGrowTheMetricsWithoutBound) {
  Metrics metrics;
  for (int i = 0; i < 500; ++i)
    metrics.Record(
        exchange("/account", std::string("M").append(std::to_string(i)), 405, 0, EventMark::kNone));
  metrics.Record(exchange("/account", "M0", 405, 0, EventMark::kNone));
  const auto lines = linesOf(metrics.Render({}));
  int request_lines = 0;
  for (const auto& line : lines)
    if (line.starts_with("quorvel_api_requests_total{")) ++request_lines;
  EXPECT_EQ(request_lines, 33);  // 32 methods by name and "(other)"
  EXPECT_THAT(lines,
              testing::Contains(
                  "quorvel_api_requests_total{route=\"/account\",method=\"M0\",status=\"405\"} 2"));
  EXPECT_THAT(lines, testing::Contains("quorvel_api_requests_total{route=\"/account\",method=\"("
                                       "other)\",status=\"405\"} 468"));
  EXPECT_THAT(lines, testing::Contains("quorvel_api_answer_seconds_count{route=\"/account\"} 501"));
}

// Several threads record at once, with one rendering meanwhile: every event
// is counted exactly once.
TEST(MetricsTest, ParallelRecordsCountExactly) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  Metrics metrics;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&metrics, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // A route long enough that its key is not a short string.
        const std::string route = i % 2 ? "/devices/sync/with-a-long-route" : "/session";
        const EventMark mark = i % 3 == 0 ? EventMark::kRetryAfter : EventMark::kNone;
        metrics.Record(exchange(route, t % 2 ? "GET" : "POST", 200, 1'000'000, mark));
        if (i % 10 == 0) metrics.Record(scheduled(EventMark::kScheduledDeletion));
      }
    });
  }
  threads.emplace_back([&metrics] {
    for (int i = 0; i < 50; ++i)
      EXPECT_FALSE(metrics.Render({}).empty());
  });
  for (auto& thread : threads)
    thread.join();

  const auto lines = linesOf(metrics.Render({}));
  // Per route and method: half of the threads use each method, half of the
  // iterations each route.
  const int per_route_method = kThreads / 2 * kPerThread / 2;
  for (const std::string route : {"/devices/sync/with-a-long-route", "/session"}) {
    for (const std::string method : {"GET", "POST"})
      EXPECT_THAT(lines, testing::Contains("quorvel_api_requests_total{route=\"" + route +
                                           "\",method=\"" + method + "\",status=\"200\"} " +
                                           std::to_string(per_route_method)));
    const int per_route = kThreads * kPerThread / 2;
    EXPECT_THAT(lines, testing::Contains("quorvel_api_answer_seconds_count{route=\"" + route +
                                         "\"} " + std::to_string(per_route)));
    EXPECT_THAT(lines, testing::Contains("quorvel_api_answer_seconds_bucket{route=\"" + route +
                                         "\",le=\"0.0005\"} 0"));
    EXPECT_THAT(lines, testing::Contains("quorvel_api_answer_seconds_bucket{route=\"" + route +
                                         "\",le=\"0.001\"} " + std::to_string(per_route)));
  }
  // i % 3 == 0 marks a retry; odd i go to the long route.
  int retries_long = 0, retries_session = 0;
  for (int i = 0; i < kPerThread; i += 3)
    ++(i % 2 ? retries_long : retries_session);
  EXPECT_THAT(lines, testing::Contains(
                         "quorvel_scripted_answers_total{route=\"/devices/sync/with-a-long-route\","
                         "kind=\"retry_after\"} " +
                         std::to_string(kThreads * retries_long)));
  EXPECT_THAT(
      lines,
      testing::Contains("quorvel_scripted_answers_total{route=\"/session\",kind=\"retry_after\"} " +
                        std::to_string(kThreads * retries_session)));
  EXPECT_THAT(lines, testing::Contains("quorvel_scheduled_events_total{action=\"deletion\"} " +
                                       std::to_string(kThreads * kPerThread / 10)));
  EXPECT_THAT(lines, testing::Contains("quorvel_scheduled_events_total{action=\"insertion\"} 0"));
}

}  // namespace
}  // namespace quorvel

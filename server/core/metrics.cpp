#include "server/core/metrics.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>
#include <utility>

#include "server/base/sim_clock.h"

namespace quorvel {

namespace {

// The maps' keys hold std::string and their comparators are not transparent,
// so a lookup needs a key object. Each thread keeps one per map and assigns
// the event's strings into it: once its strings have grown to a route's
// length, a lookup of a key already counted allocates nothing.
std::tuple<std::string, std::string, int>& requestKey(const EventFacts& facts) {
  thread_local std::tuple<std::string, std::string, int> key;
  std::get<0>(key).assign(facts.route);
  std::get<1>(key).assign(facts.method);
  std::get<2>(key) = facts.status;
  return key;
}

std::pair<std::string, std::string>& scriptedKey(const std::string& route, std::string_view mark) {
  thread_local std::pair<std::string, std::string> key;
  key.first.assign(route);
  key.second.assign(mark);
  return key;
}

// The names under which scheduled_ counts the two actions, and the label
// each is printed with.
const std::string& insertionName() {
  static const std::string name(EventMarkName(EventMark::kScheduledInsertion));
  return name;
}
const std::string& deletionName() {
  static const std::string name(EventMarkName(EventMark::kScheduledDeletion));
  return name;
}

template <typename Map, typename Key>
void increment(Map& map, const Key& key) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(key, 0).first;
  ++it->second;
}

// --- the text exposition format ---------------------------------------------

// A label value between double quotes: backslash, double quote and line feed
// are the three characters the format escapes.
void appendLabelValue(std::string& out, std::string_view value) {
  out += '"';
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

void appendLabel(std::string& out, std::string_view name, std::string_view value, bool first) {
  if (!first) out += ',';
  out += name;
  out += '=';
  appendLabelValue(out, value);
}

void appendInteger(std::string& out, int64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void appendCount(std::string& out, uint64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

// The shortest text that reads back as the same double, in the style of %g
// (0.0005 rather than 5e-04; 1 rather than 1.0).
void appendFloat(std::string& out, double value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general);
  out.append(buffer, end);
}

void appendFamily(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void appendGauge(std::string& out, std::string_view name, std::string_view help, int64_t value) {
  appendFamily(out, name, "gauge", help);
  out += name;
  out += ' ';
  appendInteger(out, value);
  out += '\n';
}

}  // namespace

const std::vector<double>& Metrics::AnswerTimeBuckets() {
  static const std::vector<double> bounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                             0.1,    0.25,  0.5,    1,     2.5,  5};
  return bounds;
}

void Metrics::Record(const EventFacts& facts) {
  const bool scheduled =
      facts.mark == EventMark::kScheduledInsertion || facts.mark == EventMark::kScheduledDeletion;
  const bool clock_jump = facts.mark == EventMark::kClock;
  if (!facts.isExchange() && !scheduled && !clock_jump) return;

  std::lock_guard lock(mu_);
  if (clock_jump) {
    ++clock_jumps_;
    return;
  }
  if (scheduled) {
    increment(scheduled_,
              facts.mark == EventMark::kScheduledInsertion ? insertionName() : deletionName());
    return;
  }

  if (facts.fault != AnswerFault::kNone)
    increment(faults_, scriptedKey(facts.route, AnswerFaultName(facts.fault)));
  if (SendsNoAnswer(facts.fault)) return;

  // The method is whatever token the client sent: past kMaxMethods distinct
  // ones, the rest count together, so that clients cannot grow the metrics
  // without bound.
  auto& key = requestKey(facts);
  if (!methods_.contains(std::get<1>(key))) {
    if (methods_.size() < kMaxMethods) {
      methods_.insert(std::get<1>(key));
    } else {
      std::get<1>(key).assign(kOtherMethod);
    }
  }
  increment(requests_, key);

  auto it = answer_times_.find(facts.route);
  if (it == answer_times_.end()) {
    Histogram fresh;
    fresh.buckets.assign(AnswerTimeBuckets().size(), 0);
    it = answer_times_.emplace(facts.route, std::move(fresh)).first;
  }
  const double seconds = std::chrono::duration<double>(facts.duration).count();
  const auto& bounds = AnswerTimeBuckets();
  // A bucket counts the answers that took at most its bound; an answer
  // slower than the last bound is counted by +Inf (the count) alone.
  const auto bound = std::lower_bound(bounds.begin(), bounds.end(), seconds);
  if (bound != bounds.end()) ++it->second.buckets[bound - bounds.begin()];
  ++it->second.count;
  it->second.sum_seconds += seconds;

  if (facts.mark == EventMark::kScripted || facts.mark == EventMark::kRetryAfter)
    increment(scripted_, scriptedKey(facts.route, EventMarkName(facts.mark)));
}

namespace {

// A counter family by route and one more label: its samples, one per key.
void appendRouteCounter(std::string& out, std::string_view family, std::string_view help,
                        std::string_view label,
                        const std::map<std::pair<std::string, std::string>, uint64_t>& counts) {
  appendFamily(out, family, "counter", help);
  for (const auto& [key, n] : counts) {
    out += family;
    out += '{';
    appendLabel(out, "route", key.first, true);
    appendLabel(out, label, key.second, false);
    out += "} ";
    appendCount(out, n);
    out += '\n';
  }
}

}  // namespace

std::string Metrics::Render(const StoreCounts& store) const {
  std::string out;
  std::lock_guard lock(mu_);
  out.reserve(1024 + 96 * requests_.size() + 1024 * answer_times_.size() + 96 * scripted_.size());

  appendFamily(out, "quorvel_api_requests_total", "counter",
               "API requests answered, by route, method and status.");
  for (const auto& [key, n] : requests_) {
    const auto& [route, method, status] = key;
    out += "quorvel_api_requests_total{";
    appendLabel(out, "route", route, true);
    appendLabel(out, "method", method, false);
    out += ",status=\"";
    appendInteger(out, status);
    out += "\"} ";
    appendCount(out, n);
    out += '\n';
  }

  appendFamily(out, "quorvel_api_answer_seconds", "histogram",
               "Seconds from an API request's arrival to its answer, by route.");
  const auto& bounds = AnswerTimeBuckets();
  for (const auto& [route, histogram] : answer_times_) {
    uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
      out += "quorvel_api_answer_seconds_bucket{";
      appendLabel(out, "route", route, true);
      out += ",le=\"";
      if (i < bounds.size()) {
        cumulative += histogram.buckets[i];
        appendFloat(out, bounds[i]);
      } else {
        cumulative = histogram.count;
        out += "+Inf";
      }
      out += "\"} ";
      appendCount(out, cumulative);
      out += '\n';
    }
    out += "quorvel_api_answer_seconds_sum{";
    appendLabel(out, "route", route, true);
    out += "} ";
    appendFloat(out, histogram.sum_seconds);
    out += "\nquorvel_api_answer_seconds_count{";
    appendLabel(out, "route", route, true);
    out += "} ";
    appendCount(out, histogram.count);
    out += '\n';
  }

  appendRouteCounter(out, "quorvel_scripted_answers_total",
                     "API answers given by a configured script (kind \"scripted\") or by a "
                     "Retry-After period (kind \"retry_after\"), by route.",
                     "kind", scripted_);
  // Announced once a fault was counted, so that runs without faults scrape
  // exactly as before faults existed.
  if (!faults_.empty()) {
    appendRouteCounter(out, "quorvel_answer_faults_total",
                       "API answers broken by a scripted network fault (reset, close, "
                       "no_answer, truncate, dribble), by route and fault.",
                       "fault", faults_);
  }

  appendFamily(out, "quorvel_scheduled_events_total", "counter",
               "Events of the configuration's scheduled insertion and deletion, by action.");
  for (const auto& [action, name] :
       {std::pair<std::string_view, const std::string*>{"deletion", &deletionName()},
        {"insertion", &insertionName()}}) {
    const auto it = scheduled_.find(*name);
    out += "quorvel_scheduled_events_total{";
    appendLabel(out, "action", action, true);
    out += "} ";
    appendCount(out, it == scheduled_.end() ? 0 : it->second);
    out += '\n';
  }

  appendFamily(out, "quorvel_clock_jumps_total", "counter",
               "Moves of the simulator clock by the control route /clock.");
  out += "quorvel_clock_jumps_total ";
  appendCount(out, clock_jumps_);
  out += '\n';
  appendGauge(out, "quorvel_clock_offset_seconds",
              "Seconds the simulator clock is ahead of the system clock (negative when it "
              "started in the past).",
              sim_clock::OffsetSeconds());

  appendGauge(out, "quorvel_devices_stored", "Devices in the store.", store.devices);
  appendGauge(out, "quorvel_sessions_open", "Sessions that have not expired.", store.sessions_open);
  appendGauge(out, "quorvel_nonces_stored", "OAuth nonces in the store.", store.nonces);
  appendGauge(out, "quorvel_log_entries", "Entries in the event log.", store.log_entries);
  return out;
}

}  // namespace quorvel

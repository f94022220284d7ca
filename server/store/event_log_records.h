// The event log's records: one LogEntry per thing that happened (an API
// exchange, a configuration applied, a control action, a scheduled insertion
// or deletion), and the ServerLog that holds the whole log. The store keeps
// them (Database::InsertLogEntry); Server::LogEvent stamps and writes them.
//
// Thread safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json/any_value.h"
#include "common/json/record.h"

namespace quorvel {

// A fixed selection of header values; each is left out when empty.
struct Headers {
  std::string Content_type;
  std::string Content_length;
  std::string Date;
  std::string X_Server_Protocol_version;
  std::string X_QLX_Auth_Session;
  std::string Retry_After;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("Content-Type", &Headers::Content_type, common::json::kOmitEmpty),
      common::json::Field("Content-Length", &Headers::Content_length, common::json::kOmitEmpty),
      common::json::Field("Date", &Headers::Date, common::json::kOmitEmpty),
      common::json::Field("X-Server-Protocol-Version", &Headers::X_Server_Protocol_version,
                          common::json::kOmitEmpty),
      common::json::Field("X-QLX-Auth-Session", &Headers::X_QLX_Auth_Session,
                          common::json::kOmitEmpty),
      common::json::Field("Retry-After", &Headers::Retry_After, common::json::kOmitEmpty));
};

struct HttpRequest {
  std::string URL;  // the request target as received: path and query
  std::string Method;
  common::json::AnyValue Query;  // parameter name -> list of values; {} when none
  ::quorvel::Headers Headers;
  common::json::AnyValue Body;  // the body as a generic object; {} when not an object

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("url", &HttpRequest::URL, common::json::kOmitEmpty),
      common::json::Field("method", &HttpRequest::Method, common::json::kOmitEmpty),
      common::json::Field("query", &HttpRequest::Query, common::json::kOmitEmpty),
      common::json::Field("headers", &HttpRequest::Headers, common::json::kOmitEmpty),
      common::json::Field("body", &HttpRequest::Body, common::json::kOmitEmpty));
};

struct HttpResponse {
  int64_t Status = 0;           // absent when a fault sent no answer
  common::json::AnyValue Body;  // the answer before encoding; absent when it was null
  ::quorvel::Headers Headers;
  int64_t Delay_ms = 0;  // how long the answer was held back
  std::string Fault;     // the network fault a script applied

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("status", &HttpResponse::Status, common::json::kOmitEmpty),
      common::json::Field("body", &HttpResponse::Body, common::json::kOmitEmpty),
      common::json::Field("headers", &HttpResponse::Headers, common::json::kOmitEmpty),
      common::json::Field("delay_ms", &HttpResponse::Delay_ms, common::json::kOmitEmpty),
      common::json::Field("fault", &HttpResponse::Fault, common::json::kOmitEmpty));
};

struct HttpInfo {
  ::quorvel::HttpRequest Request;
  ::quorvel::HttpResponse Response;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("request", &HttpInfo::Request, common::json::kOmitEmpty),
      common::json::Field("response", &HttpInfo::Response, common::json::kOmitEmpty));
};

struct LogEntry {
  std::string Type;
  std::string Description;  // free text; nothing sets it
  std::string Date;         // when it was logged, in the program's time format
  common::json::AnyValue Info;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("type", &LogEntry::Type, common::json::kOmitEmpty),
      common::json::Field("description", &LogEntry::Description, common::json::kOmitEmpty),
      common::json::Field("date", &LogEntry::Date, common::json::kOmitEmpty),
      common::json::Field("info", &LogEntry::Info, common::json::kOmitEmpty));
};

// The whole log; "entries" is null when there are none.
struct ServerLog {
  std::optional<std::vector<LogEntry>> Entries;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("entries", &ServerLog::Entries));
};

// Orders entries by their dates, earliest first; a date that cannot be read
// counts as the earliest possible time. Entries of one second keep the order
// they had.
void SortByDate(std::vector<LogEntry>& entries);

}  // namespace quorvel

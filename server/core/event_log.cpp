/*
 * Builds the LogEntry for one API exchange. It records the request's target, method, decoded
 * query, a fixed set of headers and the body, then the answer's status, body and headers together
 * with its delay and fault, and dates the entry with the current time.
 */
#include "server/core/event_log.h"

#include <map>

#include "server/base/utility.h"

namespace quorvel {
namespace {

// Gives an empty string when the message lacks the field, so an absent header and an empty one are
// logged alike.
template <class Message>
std::string firstValue(const Message& message, std::string_view name) {
  auto it = message.find(boost::beast::string_view(name.data(), name.size()));
  return it == message.end() ? std::string() : std::string(it->value());
}

// Only these six headers are recorded; every other header of the message is left out of the log.
template <class Message>
Headers selectHeaders(const Message& message) {
  Headers headers;
  headers.Content_type = firstValue(message, "Content-Type");
  headers.Content_length = firstValue(message, "Content-Length");
  headers.Date = firstValue(message, "Date");
  headers.X_Server_Protocol_version = firstValue(message, "X-Server-Protocol-Version");
  headers.X_QLX_Auth_Session = firstValue(message, "X-QLX-Auth-Session");
  headers.Retry_After = firstValue(message, "Retry-After");
  return headers;
}

// Each query name maps to an array of all its values, so ?a=1&a=2 becomes {"a": ["1", "2"]}; a
// pair that RequestQuery leaves out does not appear.
common::json::Object queryObject(const Request& request) {
  common::json::Object query;
  for (const auto& [name, values] : RequestQuery(request)) {
    common::json::Array list;
    for (const std::string& value : values)
      list.emplace_back(value);
    query[name] = std::move(list);
  }
  return query;
}

}  // namespace

LogEntry NewLogEntryForRequest(const std::string& entry_type, const Request& request,
                               int response_status, common::json::Object request_body,
                               common::json::AnyValue response_body, const ResponseWriter& response,
                               bool over_tls, const AnswerDelivery& delivery) {
  HttpInfo info;
  info.Request.URL = std::string(request.target());
  // A target already in absolute form names its scheme itself.
  if (over_tls && info.Request.URL.starts_with('/')) {
    info.Request.URL = "https://" + firstValue(request, "Host") + info.Request.URL;
  }
  info.Request.Method = std::string(request.method_string());
  info.Request.Query = common::json::Value(queryObject(request));
  info.Request.Headers = selectHeaders(request);
  info.Request.Headers.Retry_After.clear();  // a request's Retry-After is not recorded
  info.Request.Body = common::json::Value(std::move(request_body));
  info.Response.Status = response_status;
  info.Response.Body = std::move(response_body);
  info.Response.Headers = selectHeaders(response);
  // The delay and the fault name are always recorded, so a plain delivery logs a delay of 0 and
  // kNone's name.
  info.Response.Delay_ms = delivery.delay.count();
  info.Response.Fault = std::string(AnswerFaultName(delivery.fault));
  // When the fault sends nothing, the status, body and headers filled in above are wiped, so the
  // entry keeps only the delay and the fault.
  if (SendsNoAnswer(delivery.fault)) {
    info.Response.Status = 0;
    info.Response.Body = {};
    info.Response.Headers = {};
  }

  LogEntry entry;
  entry.Type = entry_type;
  // The entry is dated when it is built, not when the request arrived.
  entry.Date = CurrentTimeString();
  entry.Info = std::move(info);
  return entry;
}

}  // namespace quorvel

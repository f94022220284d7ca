// Building the event-log entry that describes one API exchange from the
// HTTP request and answer. The entry records themselves are in
// store/event_log_records.h.
//
// Thread safety: pure functions.
#pragma once

#include <string>

#include "common/json/any_value.h"
#include "server/core/http_server.h"
#include "server/store/event_log_records.h"

namespace quorvel {

// An entry of type `entry_type` describing one API exchange. `request_body`
// is the logged request body, `response_body` the answer before encoding and
// `response` carries the answer's headers.
LogEntry NewLogEntryForRequest(const std::string& entry_type, const Request& request,
                               int response_status, common::json::Object request_body,
                               common::json::AnyValue response_body,
                               const ResponseWriter& response);

}  // namespace quorvel

// Building the event-log entry that describes one API exchange from the
// HTTP request and answer. The entry records themselves are in
// store/event_log_records.h.
//
// Thread safety: pure functions.
#pragma once

#include <string>

#include "common/json/any_value.h"
#include "server/core/answer_delivery.h"
#include "server/core/http_server.h"
#include "server/store/event_log_records.h"

namespace quorvel {

// An entry of type `entry_type` describing one API exchange. `request_body`
// is the logged request body, `response_body` the answer before encoding and
// `response` carries the answer's headers. The entry's URL is the request
// target as received; for a request that came over TLS it is the absolute
// https URL ("https://" and the Host header before the target), so that the
// log shows how the client reached the server. A `delivery` that delays or
// breaks the answer is recorded with it ("delay_ms", "fault"); a fault that
// sends no answer leaves the response with the fault alone: no status, body
// or headers.
LogEntry NewLogEntryForRequest(const std::string& entry_type, const Request& request,
                               int response_status, common::json::Object request_body,
                               common::json::AnyValue response_body, const ResponseWriter& response,
                               bool over_tls = false, const AnswerDelivery& delivery = {});

}  // namespace quorvel

#pragma once

// Whether a request's header frames its body in a way this server reads the
// same as every other HTTP/1.1 party would. A request whose body could be
// read two ways (a transfer coding list that does not end in "chunked", two
// Host headers) is refused before its body is read, and its connection
// closes: otherwise the body would be taken for the next request.

#include <boost/beast/http/status.hpp>
#include <optional>
#include <string_view>

#include "server/core/http_server.h"

namespace quorvel {

struct FramingFault {
  boost::beast::http::status status;
  std::string_view message;
};

// The verdict on a Transfer-Encoding list (every Transfer-Encoding field of
// the request joined with ","; nullopt when the request has none).
std::optional<FramingFault> CheckTransferCodings(std::optional<std::string_view> codings);

// The verdict on a whole request header: its transfer codings and its Host
// fields, and whether the HTTP parser reads the body as chunked exactly when
// the codings say so (`body_read_as_chunked`: the parser's own reading).
// Nothing when the request may be read.
std::optional<FramingFault> CheckRequestFraming(const Request& request, bool body_read_as_chunked);

}  // namespace quorvel

#include "server/control/openapi_handler.h"

namespace quorvel {

void handleOpenApiDescription(Server&, ResponseWriter& response, Request&) {
  namespace http = boost::beast::http;
  response.result(http::status::ok);
  // The media type of RFC 9512; YAML is UTF-8 by definition.
  response.set(http::field::content_type, "application/yaml");
  response.set(http::field::cache_control, "no-store");
  response.body().assign(openapi_assets::description());
}

}  // namespace quorvel

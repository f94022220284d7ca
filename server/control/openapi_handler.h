// "/openapi.yaml": the OpenAPI description of every route (docs/openapi.yaml),
// embedded in the binary at build time, so that a build and an installed
// package serve the description they were made with. A control route like
// the others: guarded by the control token when one is set.
//
// Thread safety: the embedded text is immutable.
#pragma once

#include <string_view>

#include "server/core/server.h"

namespace quorvel {

namespace openapi_assets {
// Embedded at build time from docs/openapi.yaml.
std::string_view description();
}  // namespace openapi_assets

// Answers the description as "application/yaml", for any method.
void handleOpenApiDescription(Server& server, ResponseWriter& response, Request& request);

}  // namespace quorvel

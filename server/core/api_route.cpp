/*
 * Looks up a route's method descriptor, and through it finds the method's device handling or its
 * scripted sequence in a configuration.
 */
#include "server/core/api_route.h"

namespace quorvel {

const RouteMethod* FindRouteMethod(const RequestHandler& handler, const std::string& method) {
  auto found = handler.methods.find(method);
  return found == handler.methods.end() ? nullptr : &found->second;
}

DeviceComparison setAdditionalHandlerPropertiesForProfileRequests(const RequestHandler& handler,
                                                                  const std::string& method) {
  const RouteMethod* served = FindRouteMethod(handler, method);
  return served == nullptr ? DeviceComparison{} : served->comparison;
}

std::span<Response> ScriptedSequence(Configuration& configuration, const RouteMethod& method) {
  if (method.scripted_sequence == nullptr) return {};
  // The member pointer chooses which ResponseList field of this configuration holds the sequence;
  // a null pointer or an absent list gives an empty span.
  ResponseList& list = configuration.*method.scripted_sequence;
  if (!list) return {};
  return std::span<Response>(*list);
}

}  // namespace quorvel

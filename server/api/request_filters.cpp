#include "server/api/request_filters.h"

#include <utility>

#include "server/api/assign_profile.h"
#include "server/api/delete_profile.h"
#include "server/api/device_details.h"
#include "server/api/disown.h"
#include "server/base/debug.h"
#include "server/base/utility.h"
#include "server/core/pipeline.h"
#include "server/devices/profile.h"

namespace quorvel {
namespace {

// The record that declares a member pointer.
template <class MemberPointer>
struct RecordOf;
template <class Record, class Member>
struct RecordOf<Member Record::*> {
  using type = Record;
};

// Drops the serial numbers from a list field. An absent optional list stays
// absent: the filter never gives a request a list its client did not send.
void dropSerials(std::vector<std::string>& list, const std::vector<std::string>& serials) {
  list = deleteOccurrences(list, serials);
}
void dropSerials(std::optional<std::vector<std::string>>& list,
                 const std::vector<std::string>& serials) {
  if (list) dropSerials(*list, serials);
}

// The one request filter, over the record that owns `kList` and that list.
template <auto kList>
std::optional<Request> removeDevicesListFromRequest(const Request& request,
                                                    const std::vector<std::string>& serials) {
  using Record = typename RecordOf<decltype(kList)>::type;
  Record record;
  if (!readRequestBody(request, record)) {
    dlog("Invalid request");
    return std::nullopt;
  }
  dropSerials(record.*kList, serials);
  return SetRequestBody(request, record);
}

}  // namespace

constinit const RequestFilter deviceDetailsRemoveDevicesListFromRequest =
    removeDevicesListFromRequest<&Device_Details_Request::Serials>;
constinit const RequestFilter disownRemoveDevicesListFromRequest =
    removeDevicesListFromRequest<&Disown_Request::Serials>;
constinit const RequestFilter defineProfileRemoveDevicesListFromRequest =
    removeDevicesListFromRequest<&Profile::Devices>;
constinit const RequestFilter assignProfileRemoveDevicesListFromRequest =
    removeDevicesListFromRequest<&Assign_Profile_Request::Devices>;
constinit const RequestFilter deleteProfileRemoveDevicesListFromRequest =
    removeDevicesListFromRequest<&Delete_Profile_Request::Serials>;

}  // namespace quorvel

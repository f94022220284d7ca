/*
 * Builds the built-in account from a fixed table of the service's APIs, and copies one account's
 * details over another's. NewAccount fills the organisation fields from fixed text and the default
 * e-mail constants, then turns each UrlRow into a URL, so the URL list keeps kDefaultUrls' order.
 * MergeAccount leaves that list untouched.
 */
#include "server/config/account.h"

#include <array>
#include <optional>
#include <string_view>

#include "server/config/defaults.h"

namespace quorvel {
namespace {

// String views keep the whole table constexpr. There are two method slots because no row lists
// more than two methods.
struct UrlRow {
  std::string_view uri;
  std::array<std::string_view, 2> methods;  // an empty entry is no method
  std::optional<LIMIT> limit;               // only the listing APIs page their answers
};

constexpr LIMIT kListingLimit{.Default = 100, .Maximum = 1000};

// The service's APIs in the order the account lists them.
constexpr std::array<UrlRow, 8> kDefaultUrls = {{
    {"/server/devices", {"POST"}, kListingLimit},
    {"/devices/sync", {"POST"}, kListingLimit},
    {"/account", {"GET"}, std::nullopt},
    {"/devices/disown", {"POST"}, std::nullopt},
    {"/profile", {"POST", "GET"}, std::nullopt},
    {"/profile/devices", {"PUT", "DELETE"}, std::nullopt},
    {"/devices", {"POST"}, std::nullopt},
    {"/session", {"GET"}, std::nullopt},
}};

}  // namespace

void Account::MergeAccount(const Account& other) {
  Facilitator_id = other.Facilitator_id;
  Server_name = other.Server_name;
  Server_uuid = other.Server_uuid;
  Org_name = other.Org_name;
  Org_email = other.Org_email;
  Org_phone = other.Org_phone;
  Org_address = other.Org_address;
  Admin_id = other.Admin_id;
  Org_type = other.Org_type;
  Org_version = other.Org_version;
}

Account NewAccount() {
  Account account;
  account.Server_name = "Example Server";
  account.Server_uuid = "677cab70-fe18-11e2-b778-0800200c9a66";
  account.Facilitator_id = std::string(defaults::kFacilitatorEmail);
  account.Org_phone = "111-222-3333";
  account.Org_name = "Example Inc";
  account.Org_email = std::string(defaults::kOrganisationEmail);
  account.Org_address = "123 Main St. Anytown, USA";
  account.Org_type = "edu";
  account.Org_version = "v1";
  account.Admin_id = std::string(defaults::kAdministratorEmail);
  // The URL count is known from the table, so one reservation covers every push_back below.
  account.URLS.reserve(kDefaultUrls.size());
  for (const UrlRow& row : kDefaultUrls) {
    URL url;
    url.Uri = std::string(row.uri);
    // Skips empty slots, so a one-method row such as {"POST"} yields one method rather than a
    // trailing empty string.
    for (std::string_view method : row.methods) {
      if (!method.empty()) url.Http_method.emplace_back(method);
    }
    // Copies the optional as it is: only the two listing rows carry kListingLimit, and every other
    // row stays without a limit.
    url.Limit = row.limit;
    account.URLS.push_back(std::move(url));
  }
  return account;
}

}  // namespace quorvel

#include "server/control/configurator.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/base/debug.h"
#include "server/config/defaults.h"
#include "server/core/pipeline.h"

namespace quorvel {
namespace {

namespace http = boost::beast::http;
namespace json = common::json;

// One device's settings as a provisioning tool reads them. The fields are
// declared in ascending order of their keys, so the answer's members are
// sorted as generic objects are.
struct ConfiguratorSettings {
  bool AllowPairing = false;
  std::optional<std::vector<std::string>> AnchorCertificates;  // null when none
  std::string ConfigurationURL;
  bool IsSupervised = false;
  std::string OrganizationAddress;
  std::string OrganizationDepartment;
  std::string OrganizationEmail;
  std::string OrganizationMagic;
  std::string OrganizationName;
  std::string OrganizationPhone;
  std::optional<std::vector<std::string>> SkipSetup;  // null when none
  // Present only when the profile lists supervising host certificates.
  std::vector<std::string> SupervisorHostCertificates;

  using S = ConfiguratorSettings;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("AllowPairing", &S::AllowPairing),
      json::Field("AnchorCertificates", &S::AnchorCertificates),
      json::Field("ConfigurationURL", &S::ConfigurationURL),
      json::Field("IsSupervised", &S::IsSupervised),
      json::Field("OrganizationAddress", &S::OrganizationAddress),
      json::Field("OrganizationDepartment", &S::OrganizationDepartment),
      json::Field("OrganizationEmail", &S::OrganizationEmail),
      json::Field("OrganizationMagic", &S::OrganizationMagic),
      json::Field("OrganizationName", &S::OrganizationName),
      json::Field("OrganizationPhone", &S::OrganizationPhone),
      json::Field("SkipSetup", &S::SkipSetup),
      json::Field("SupervisorHostCertificates", &S::SupervisorHostCertificates, json::kOmitEmpty));
};

// The organisation's five texts: all from the account when it names the
// organisation (even if its other texts are empty), otherwise all defaults.
void fillOrganisation(ConfiguratorSettings& settings, const std::optional<Account>& account) {
  if (account && !account->Org_name.empty()) {
    settings.OrganizationName = account->Org_name;
    settings.OrganizationPhone = account->Org_phone;
    settings.OrganizationEmail = account->Org_email;
    settings.OrganizationAddress = account->Org_address;
    settings.OrganizationDepartment = account->Server_name;
    return;
  }
  settings.OrganizationName = defaults::kOrganisationName;
  settings.OrganizationPhone = defaults::kOrganisationPhone;
  settings.OrganizationEmail = defaults::kProvisioningEmail;
  settings.OrganizationAddress = defaults::kOrganisationAddress;
  settings.OrganizationDepartment = defaults::kOrganisationDepartment;
}

std::optional<std::vector<std::string>> nullWhenEmpty(const std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  return list;
}

// A device without a stored profile gets the profile's fields empty, false
// or null, like a profile that sets nothing.
void fillProfile(ConfiguratorSettings& settings, const Profile& profile) {
  settings.OrganizationMagic = profile.Org_magic;
  settings.ConfigurationURL = profile.Url;
  settings.SupervisorHostCertificates = profile.Supervising_host_certs;
  settings.IsSupervised = profile.Is_supervised;
  settings.AnchorCertificates = nullWhenEmpty(profile.Anchor_certs);
  settings.SkipSetup = nullWhenEmpty(profile.Skip_setup_items);
  settings.AllowPairing = profile.Allow_pairing;
}

}  // namespace

void handleConfiguratorFetch(Server& server, ResponseWriter& response, Request& request) {
  // Every failure below answers 200 with an empty body.
  response.result(http::status::ok);
  ConfiguratorRequest listing;
  if (auto decoded = readRequestBody(request, listing); !decoded) {
    dpanic(decoded.error());
    return;
  }
  auto devices =
      server.db().GetDevices(listing.Serial_numbers.value_or(std::vector<std::string>{}));
  if (!devices) {
    dpanic(devices.error());
    return;
  }
  std::optional<Account> account;
  if (auto running = server.GetConfiguration()) account = running->Account;

  std::map<std::string, ConfiguratorSettings> answer;
  for (const Device& device : *devices) {
    Profile profile;
    if (!device.Profile_uuid.empty()) {
      auto stored = server.db().GetProfile(device.Profile_uuid);
      if (!stored) {
        dpanic(stored.error());
        return;
      }
      if (*stored) profile = std::move(**stored);
    }
    ConfiguratorSettings settings;
    fillOrganisation(settings, account);
    fillProfile(settings, profile);
    answer.insert_or_assign(device.Serial_number, std::move(settings));
  }
  auto text = json::Encode(answer);
  if (!text) {
    dpanic(text.error());
    return;
  }
  response.body() = std::move(*text);
}

}  // namespace quorvel

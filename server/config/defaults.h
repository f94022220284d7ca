// The built-in values of the simulated service that are a matter of setting
// rather than behaviour: the default OAuth credentials an MDM server must
// present and the example mail addresses of the default account. They are
// fixed, so every run accepts the same default credentials. The organisation
// defaults fill in the provisioning listing for an account without a name.
//
// Thread safety: compile-time constants.
#pragma once

#include <string_view>

namespace quorvel::defaults {

// Each credential is the initials of its two-word name, an underscore and
// 128 lower-case hexadecimal digits: 131 characters.
inline constexpr std::string_view kConsumerKey =
    "CK_06bfa15d55e4271c9f6d0160df3bc05a7baa377388f8eee0eaf92b334ea8ed00"
    "e5c865ea3f482e83e0961106d3a3ac2f7b7a1d551652c2316bf2fc61d2c637ec";
inline constexpr std::string_view kConsumerSecret =
    "CS_fc3fe24bd9621a088af3c57f1bb15a494b9e3e59008f682bd626f7ecb974d5ab"
    "44978465607710d90dd4112a56ac795c79eeb3c19d377e6a06af870bda124c4f";
inline constexpr std::string_view kAccessToken =
    "AT_bf5d0c6a11908050b39937df98a28dd2662d56bd8a7eb59ecfad206382438f02"
    "f6435fa8ca776e21e3ccdb8a097d6cc1115f6eec19d353a9733bb63703d1cc6e";
inline constexpr std::string_view kAccessSecret =
    "AS_53016e8e08eb9cb0e963875d954337b498b95ac83833e5514a6bd582798ff1ce"
    "8d5b3f894ff5e16d0ff7de30301ace97a8f64547f0afe6fececee5160764f493";

// Mail addresses of the default account.
inline constexpr std::string_view kFacilitatorEmail = "facilitator@example.com";
inline constexpr std::string_view kOrganisationEmail = "organisation@example.com";
inline constexpr std::string_view kAdministratorEmail = "administrator@example.com";

// The organisation that the provisioning listing names when the running
// account has no organisation name.
inline constexpr std::string_view kOrganisationName = "Sample Inc";
inline constexpr std::string_view kOrganisationPhone = "111-222-3333";
inline constexpr std::string_view kProvisioningEmail = "provisioning@example.com";
inline constexpr std::string_view kOrganisationAddress =
    "12 Quillon Row, Suite 400, Marrowdale, EX 00042";
inline constexpr std::string_view kOrganisationDepartment = "IT Department Server";

}  // namespace quorvel::defaults

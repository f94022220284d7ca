// The organisation's account as GET /account reports it: the organisation's
// details and the list of the service's APIs with their page sizes.
//
// Thread safety: plain values; an account shared between threads needs its
// owner's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.h"

namespace quorvel {

// The page size of a listing API.
struct LIMIT {
  int64_t Default = 0;
  int64_t Maximum = 0;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("default", &LIMIT::Default, common::json::kOmitEmpty),
                      common::json::Field("maximum", &LIMIT::Maximum, common::json::kOmitEmpty));
};

// One API of the service as the account lists it.
struct URL {
  std::string Uri;
  std::vector<std::string> Http_method;
  std::optional<LIMIT> Limit;  // only the listing APIs have one

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("uri", &URL::Uri, common::json::kOmitEmpty),
      common::json::Field("http_method", &URL::Http_method, common::json::kOmitEmpty),
      common::json::Field("limit", &URL::Limit, common::json::kOmitEmpty));
};

struct Account {
  std::string Server_name;
  std::string Server_uuid;
  std::string Facilitator_id;
  std::string Org_phone;
  std::string Org_name;
  std::string Org_email;
  std::string Org_address;
  std::string Org_type;
  std::string Org_version;
  std::vector<URL> URLS;
  std::string Admin_id;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("server_name", &Account::Server_name),
      common::json::Field("server_uuid", &Account::Server_uuid),
      common::json::Field("facilitator_id", &Account::Facilitator_id),
      common::json::Field("org_phone", &Account::Org_phone),
      common::json::Field("org_name", &Account::Org_name),
      common::json::Field("org_email", &Account::Org_email),
      common::json::Field("org_address", &Account::Org_address),
      common::json::Field("org_type", &Account::Org_type, common::json::kOmitEmpty),
      common::json::Field("org_version", &Account::Org_version, common::json::kOmitEmpty),
      common::json::Field("urls", &Account::URLS, common::json::kOmitEmpty),
      common::json::Field("admin_id", &Account::Admin_id, common::json::kOmitEmpty));

  // Takes all ten text fields of `other`, empty ones included: an account
  // given in a configuration replaces the whole set of details, and a key it
  // does not give becomes empty. The URL list is never taken over; it stays
  // the receiver's.
  void MergeAccount(const Account& other);
};

// The built-in account: the example organisation and the service's eight
// APIs (the two listing APIs with a page size of 100, at most 1000).
Account NewAccount();

}  // namespace quorvel

// The answer tables of scripted answers: the named answers a scripted entry
// may choose, per route and method.
//
// Each simulated API route carries a ValidResponsesByMethod: its keys are the
// methods the route supports (the pipeline's method check reads them), and
// each method's table maps a response name to the answer it stands for.
//
// The 200 rows "success", "failed" and "not_accessible" of the define and
// assign tables each carry a profile UUID of their own (six different values),
// made with GenerateIdentifier_panic(8) when the tables are built and fixed for the
// life of the process.
//
// Thread safety: the tables are built once, on first use (the route tables
// ask for every one while the program starts), and only read afterwards.
#pragma once

#include <map>
#include <string>

namespace quorvel {

struct Valid_response {
  int Code = 0;                                 // HTTP status of the answer
  std::string Body;                             // sent trimmed and in upper case
  std::string Profile_uuid;                     // profile routes' 200 rows: added to the answer
  bool Response_status_field_required = false;  // 200 rows: wrap as {"response_status": S}
};

using ValidResponseTable = std::map<std::string, Valid_response>;
using ValidResponsesByMethod = std::map<std::string, const ValidResponseTable*>;

const ValidResponseTable& session_valid_responses();
const ValidResponseTable& account_valid_responses();
const ValidResponseTable& fetch_valid_responses();
const ValidResponseTable& sync_valid_responses();
const ValidResponseTable& device_details_valid_responses();
const ValidResponseTable& disown_valid_responses();
const ValidResponseTable& define_profile_valid_responses();
const ValidResponseTable& fetch_profile_valid_responses();
const ValidResponseTable& assign_profile_valid_responses();
const ValidResponseTable& delete_profile_valid_responses();

}  // namespace quorvel

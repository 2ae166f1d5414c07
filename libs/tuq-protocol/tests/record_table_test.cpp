// Every record, checked from its own descriptor: the same table of unknown,
// missing, duplicate, null and wrong-type members and the array form, and a
// write-then-read round trip of a filled-in value.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json/record_table.hpp"
#include "samples.hpp"

namespace tuq::protocol::wire {
namespace {

using json::testing::check_record;

// The list is kept by hand: a record gets these checks only if it has a line here, so a new
// descriptor needs a sample and a call. The using directive sits inside the test, which keeps the
// short sample names, such as policy and history, out of the rest of the namespace.
TEST(WireRecords, EveryRecordFollowsItsTable) {
  using namespace samples;
  check_record(service_info());
  check_record(signed_service_record());
  check_record(signed_org_record());
  check_record(key_entry());
  // Both the element type and the list that holds it are checked, so a fault in AgentKey shows up
  // under its own record as well.
  check_record(agent_key());
  check_record(agent_keys());
  check_record(signed_release_manifest());
  check_record(platform_release());
  check_record(error_body());
  check_record(discovery());
  check_record(token_response());
  check_record(jwk_set());
  check_record(sealed_share());
  check_record(signed_grant());
  check_record(release_response());
  check_record(agent_release_response());
  check_record(release_request());
  check_record(agent_release_request());
  check_record(personal_release_request());
  // PersonalReleaseResponse has no line because it is a tagged choice with its own codec, not a
  // record with a table. Its two variants are records, and are checked here without the status
  // tag.
  check_record(pending_release());
  check_record(released_share());
  check_record(opened_receipt());
  check_record(artifact_registration());
  check_record(admin_entry());
  check_record(key_detail());
  check_record(org_overview());
  check_record(register_org_response());
  check_record(register_org_request());
  check_record(verify_org_request());
  check_record(org_settings_form());
  check_record(add_admin_request());
  check_record(put_key_request());
  // This sample takes an argument, unlike the others in the list.
  check_record(audit_entry(1));
  check_record(audit_page());
  check_record(policy());
  check_record(account());
  check_record(account_name());
  check_record(email_code_response());
  check_record(approval_request());
  check_record(share_status());
  check_record(email_code_request());
  check_record(password_reset_request());
  check_record(email_sign_up_request());
  check_record(provider_sign_up_request());
  check_record(password_change_request());
  check_record(name_change_request());
  check_record(file_rules());
  check_record(recipient_status());
  check_record(received_file());
  check_record(file_status());
  check_record(history());
  check_record(personal_upload());
  check_record(update_file_request());
}

}  // namespace
}  // namespace tuq::protocol::wire

// Every record of the application layer, checked from its own descriptor by
// the same table the wire records pass.

#include <gtest/gtest.h>

#include "json/record_table.hpp"
#include "samples.hpp"

namespace tuq::app {
namespace {

using json::testing::check_record;

TEST(AppRecords, EveryRecordFollowsItsTable) {
  using namespace samples;
  check_record(ui_error());
  check_record(open_progress());
  check_record(setup_form());
  check_record(onboard_request());
  check_record(email_form());
  check_record(personal_send_request());
  check_record(send_request());
  check_record(exported_kem_key());
  check_record(pending_org());
  check_record(prefs());
  check_record(local_names());
  check_record(app_state());
  check_record(service_summary());
  check_record(account_info());
  check_record(send_result());
  check_record(recipient_info());
  check_record(file_info());
  check_record(opened_item());
  check_record(directory_entry());
  check_record(password_strength());
  check_record(personal_send_result());
  check_record(agent_check());
  check_record(admin_status());
  check_record(provider_info());
  check_record(personal_setup_info());
  check_record(stored_signing_key());
  check_record(update_offer());
  check_record(sign_in_claims());
}

}  // namespace
}  // namespace tuq::app

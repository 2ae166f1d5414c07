#pragma once

// The service is told once that a released file was opened, after its content
// is in place; the receipt names the file and the release that opened it.

#include "tuq/client/open/personal_release.hpp"
#include "tuq/client/service/service.hpp"

namespace tuq::client {

// Signed POST "/v1/personal/opened" with {"artifact_id", "txn"}. Whatever
// happens (no personal account, no service, a refusal) is dropped: an open
// that succeeded is not failed, logged or retried for its receipt.
void report_opened(const ServiceClient& client, const PersonalRelease& release);

}  // namespace tuq::client

/*
 * Tells the service which file was opened and under which release txn; the result is dropped, so a
 * failed report cannot undo an open.
 */
#include "tuq/client/open/opened_receipt.hpp"

#include "tuq/client/account/personal_request.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::client {

void report_opened(const ServiceClient& client, const PersonalRelease& release) {
  const protocol::wire::OpenedReceipt receipt{.artifact_id = release.artifact.header.artifact_id,
                                              .txn = release.session.txn};
  const auto body = protocol::wire::write_body(receipt);
  if (!body) return;  // ids and hex only: always written
  // The caller has already placed the file by now.
  static_cast<void>(
      signed_personal_request_unread(client, HttpMethod::Post, "/v1/personal/opened", crypto::as_bytes(*body)));
}

}  // namespace tuq::client

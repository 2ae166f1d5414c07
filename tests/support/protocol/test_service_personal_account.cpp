// The personal service's routes of an account's own record: its holder's
// name, its password (changed when signed in, reset by e-mailed code), its
// history and the rules of the files it sent.

#include <algorithm>

#include "protocol/test_service_personal.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/protocol/signed_request.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::test {

namespace {

namespace wire = protocol::wire;

// The double's own records always have a JSON form.

std::string text_of(const crypto::SecretBytes& secret) {
  // The length is passed along because the secret's bytes carry no terminating zero; a zero byte
  // inside the password is kept.
  return {reinterpret_cast<const char*>(secret.data()), secret.size()};
}

}  // namespace

// Nothing comes back only for an unknown account id; an account whose password was never set
// yields an empty string.
std::optional<std::string> PersonalService::account_password(std::string_view account) const {
  std::lock_guard lock(mutex_);
  const auto found = accounts_.find(std::string(account));
  if (found == accounts_.end()) return std::nullopt;
  return found->second.password;
}

RouteReply PersonalService::password_reset(const RecordedRequest& request) {
  auto body = json::decode<wire::PasswordResetRequest>(request.body);
  if (!body) return refuse(400, "invalid_request", "unreadable reset request");
  std::lock_guard lock(mutex_);
  // Taking the code uses it up before the address is looked up, so the same challenge cannot serve
  // a second reset, even if the first ended in a refusal below.
  if (!take_code(body->challenge, body->email, body->code))
    return refuse(400, "invalid_request", "that code is wrong or has expired; ask for a new code");
  const auto account = by_email_.find(json::to_lower_ascii(body->email));
  if (account == by_email_.end()) return refuse(400, "invalid_request", "there is no account for this address");
  // `at` throws for an unknown id, so every entry of by_email_ must point to an entry of
  // accounts_.
  accounts_.at(account->second).password = text_of(body->new_password);
  return reply_json(std::string("{}"));
}

std::optional<RouteReply> PersonalService::account_route(const RecordedRequest& request, const std::string& account) {
  const std::string path = request.path();
  const std::string& method = request.method;
  // Held until the reply is built. The mutex is not recursive, so helpers called from here, such
  // as sender_view, must not lock it again.
  std::lock_guard lock(mutex_);
  // May be the end iterator; the name and password branches check it before use, while the history
  // and file branches go by the account id alone.
  const auto own = accounts_.find(account);

  if (path == "/v1/me/name" && (method == "GET" || method == "PUT")) {
    if (own == accounts_.end()) return refuse(404, "invalid_request");
    if (method == "PUT") {
      auto body = json::decode<wire::NameChangeRequest>(request.body);
      if (!body) return refuse(400, "invalid_request", "unreadable name");
      own->second.name = wire::AccountName{body->first_name, body->last_name};
    }
    return reply_json(json::encode(own->second.name));
  }
  if (path == "/v1/me/password" && method == "POST") {
    if (own == accounts_.end()) return refuse(404, "invalid_request");
    auto body = json::decode<wire::PasswordChangeRequest>(request.body);
    if (!body) return refuse(400, "invalid_request", "unreadable password change");
    if (text_of(body->current_password) != own->second.password)
      return refuse(400, "invalid_request", "that isn't your current password");
    own->second.password = text_of(body->new_password);
    return reply_json(std::string("{}"));
  }
  if (path == "/v1/me/history" && method == "GET") {
    wire::History history;
    // Both lists come out in order of artifact hex, the map's order, not by time. A sender who is
    // also a recipient gets the file in both.
    for (const auto& [id, file] : files_) {
      if (file.sender == account) history.sent.push_back(sender_view(id, file));
      if (std::ranges::find(file.recipients, account) == file.recipients.end()) continue;
      wire::ReceivedFile received;
      received.artifact_id = file.status.artifact_id;
      received.sender = file.sender;
      received.sender_email = file.sender_email;
      received.created_at = file.status.created_at;
      // A recipient sees just two states here, taken from its own receipt; revocations and
      // approval requests show in the sender's view instead.
      if (const auto opened = file.opened_by.find(account); opened != file.opened_by.end()) {
        received.state = wire::RecipientState::opened;
        received.opened_at = opened->second;
      } else {
        received.state = wire::RecipientState::not_opened;
      }
      // This is the signed flag, which a PATCH leaves alone; the PATCH changes rules.view_only.
      received.view_only = file.status.signed_view_only;
      history.received.push_back(std::move(received));
    }
    return reply_json(json::encode(history));
  }
  if (path.starts_with("/v1/me/files/") && (method == "GET" || method == "PATCH")) {
    const auto found = files_.find(path.substr(std::string_view("/v1/me/files/").size()));
    // Another account's file gets the same 404 as an unknown id, so the reply doesn't reveal that
    // it exists.
    if (found == files_.end() || found->second.sender != account) return refuse(404, "invalid_request");
    wire::FileStatus& status = found->second.status;
    if (method == "PATCH") {
      auto change = json::decode<wire::UpdateFileRequest>(request.body);
      if (!change) return refuse(400, "invalid_request", "unreadable change");
      // Each test asks whether the field was sent, not whether it is true: a body with only
      // one_time = false turns that rule off and leaves the others as they were.
      if (change->require_approval) status.rules.require_approval = *change->require_approval;
      if (change->one_time) status.rules.one_time = *change->one_time;
      if (change->expires_at) status.rules.expires_at = *change->expires_at;
      if (change->view_only) status.rules.view_only = *change->view_only;
      if (change->allow_share_requests) status.rules.allow_share_requests = *change->allow_share_requests;
      if (change->revoke) status.revoked_at = protocol::unix_seconds_now();
      // A full revoke marks every recipient; otherwise only the listed ones change, and listed
      // accounts that aren't recipients are ignored.
      for (wire::RecipientStatus& recipient : status.recipients)
        if (change->revoke ||
            std::ranges::find(change->revoke_recipients, recipient.account) != change->revoke_recipients.end())
          recipient.state = wire::RecipientState::revoked;
    }
    // Built after any change, so GET and PATCH both answer with receipts and requests worked in,
    // not the bare stored status.
    return reply_json(json::encode(sender_view(found->first, found->second)));
  }
  return std::nullopt;
}

wire::FileStatus PersonalService::sender_view(const std::string& id, const SentFile& file) const {
  // Works on a copy: opened, requested, approved and declined are derived anew for each call and
  // never written back to files_.
  wire::FileStatus status = file.status;
  for (wire::RecipientStatus& recipient : status.recipients) {
    if (const auto opened = file.opened_by.find(recipient.account); opened != file.opened_by.end()) {
      // A revoked recipient who opened before keeps the time it opened.
      recipient.opened_at = opened->second;
      // Only not_opened gives way to opened, so a stored revoked state stays visible beside the
      // opening time.
      if (recipient.state == wire::RecipientState::not_opened) recipient.state = wire::RecipientState::opened;
      continue;
    }
    if (recipient.state != wire::RecipientState::not_opened) continue;
    // No early exit: with several open requests from one recipient, the last in request-hex order
    // decides. A declined "01" followed by a pending "02" shows as requested.
    for (const auto& [request_id, approval] : approvals_) {
      // Share requests are passed over. The request holds the artifact id as raw bytes, so it is
      // turned into hex to compare with the map key.
      if (approval.request.kind != wire::RequestKind::open || approval.request.requester != recipient.account ||
          crypto::to_hex(approval.request.artifact_id) != id) {
        continue;
      }
      if (approval.state == wire::ShareState::pending) recipient.state = wire::RecipientState::requested;
      if (approval.state == wire::ShareState::approved) recipient.state = wire::RecipientState::approved;
      if (approval.state == wire::ShareState::declined) recipient.state = wire::RecipientState::declined;
    }
  }
  return status;
}

}  // namespace tuq::test

#pragma once

// Personal accounts: the account, its holder's name, e-mailed codes, the
// recipients' requests waiting for the sender, a view-only file's share state,
// and the bodies that create, restore and change an account. Passwords stay in
// wiped storage, and so do the bodies that carry them.

#include <optional>
#include <string>
#include <vector>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/secret.hpp"
#include "tuq/json/record.hpp"
#include "tuq/protocol/wire/enums.hpp"
#include "tuq/protocol/wire/service.hpp"

namespace tuq::protocol::wire {

struct Account {
  std::string account;
  std::string email;
  std::string issuer;
  std::int64_t created_at = 0;
  friend bool operator==(const Account&, const Account&) = default;
};

struct AccountName {
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  friend bool operator==(const AccountName&, const AccountName&) = default;
};

struct EmailCodeResponse {
  Id challenge{};
  std::int64_t expires_at = 0;
  friend bool operator==(const EmailCodeResponse&, const EmailCodeResponse&) = default;
};

struct ApprovalRequest {
  RequestKind kind = RequestKind::open;  // "open" when the service leaves it out
  Id request_id{};
  Id artifact_id{};
  std::string requester;
  std::optional<std::string> requester_email;
  std::int64_t requested_at = 0;
  std::int64_t expires_at = 0;
  friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};

using ApprovalRequests = std::vector<ApprovalRequest>;

struct ShareStatus {
  Id artifact_id{};
  ShareState state = ShareState::unrestricted;
  std::optional<std::int64_t> expires_at;
  friend bool operator==(const ShareStatus&, const ShareStatus&) = default;
};

struct EmailCodeRequest {
  std::string email;
  CodePurpose purpose = CodePurpose::sign_up;
  friend bool operator==(const EmailCodeRequest&, const EmailCodeRequest&) = default;
};

struct PasswordResetRequest {
  Id challenge{};
  std::string code;
  std::string email;
  crypto::SecretBytes new_password;  // UTF-8
  friend bool operator==(const PasswordResetRequest&, const PasswordResetRequest&) = default;
};

// The names are left out of the body when absent.
struct EmailSignUpRequest {
  Id challenge{};
  std::string code;
  std::string email;
  crypto::SecretBytes password;  // UTF-8
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  crypto::Bytes signing_public;
  crypto::Bytes kem_public;
  KeysChoice keys = KeysChoice::keep;
  friend bool operator==(const EmailSignUpRequest&, const EmailSignUpRequest&) = default;
};

struct ProviderSignUpRequest {
  std::string issuer;
  std::string id_token;
  crypto::Bytes signing_public;
  crypto::Bytes kem_public;
  bool reset = false;
  friend bool operator==(const ProviderSignUpRequest&, const ProviderSignUpRequest&) = default;
};

struct PasswordChangeRequest {
  crypto::SecretBytes current_password;  // UTF-8
  crypto::SecretBytes new_password;      // UTF-8
  friend bool operator==(const PasswordChangeRequest&, const PasswordChangeRequest&) = default;
};

// Both names always written; the reply (AccountName) may lack either.
struct NameChangeRequest {
  std::string first_name;
  std::string last_name;
  friend bool operator==(const NameChangeRequest&, const NameChangeRequest&) = default;
};

json::RecordDescriptor<Account> describe(json::Tag<Account>);
json::RecordDescriptor<AccountName> describe(json::Tag<AccountName>);
json::RecordDescriptor<EmailCodeResponse> describe(json::Tag<EmailCodeResponse>);
json::RecordDescriptor<ApprovalRequest> describe(json::Tag<ApprovalRequest>);
json::RecordDescriptor<ShareStatus> describe(json::Tag<ShareStatus>);
json::RecordDescriptor<EmailCodeRequest> describe(json::Tag<EmailCodeRequest>);
json::RecordDescriptor<PasswordResetRequest> describe(json::Tag<PasswordResetRequest>);
json::RecordDescriptor<EmailSignUpRequest> describe(json::Tag<EmailSignUpRequest>);
json::RecordDescriptor<ProviderSignUpRequest> describe(json::Tag<ProviderSignUpRequest>);
json::RecordDescriptor<PasswordChangeRequest> describe(json::Tag<PasswordChangeRequest>);
json::RecordDescriptor<NameChangeRequest> describe(json::Tag<NameChangeRequest>);

}  // namespace tuq::protocol::wire

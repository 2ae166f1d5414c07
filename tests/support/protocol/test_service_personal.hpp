#pragma once

// The personal-account side of the test service: e-mailed codes (which a test
// reads here instead of from a mailbox), accounts made by code or by a
// provider's ID token, their registry records and directory entries, sent
// files with their rules, approvals, opened receipts and share requests.
//
// Signed requests reach these routes only after the loopback server found
// their signature valid, fresh and not replayed; the routes then act for the
// account named in `tuq-account`, and only with an active key of it.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/test_service.hpp"
#include "tuq/protocol/registry.hpp"
#include "tuq/protocol/wire/account.hpp"
#include "tuq/protocol/wire/files.hpp"
#include "tuq/protocol/wire/release.hpp"

namespace tuq::test {

// What a provider's ID token proved, as the test's own check found it.
struct VerifiedProviderToken {
  std::string email;
  std::string nonce;
};
using ProviderTokenCheck =
    std::function<std::optional<VerifiedProviderToken>(std::string_view issuer, std::string_view id_token)>;

struct OpenedReceiptSeen {
  std::string account;
  std::string artifact_id;  // lower-case hex
  std::string txn;          // lower-case hex
};

class PersonalService {
 public:
  explicit PersonalService(LoopbackServer& server) : server_(server) {}

  // The route's answer, or nothing when the request is not one of these.
  std::optional<RouteReply> route(const RecordedRequest& request, std::int64_t issued_at);

  // The code last e-mailed to the address (ASCII case ignored).
  [[nodiscard]] std::optional<std::string> email_code(std::string_view email) const;
  // The account id registered for the address.
  [[nodiscard]] std::optional<std::string> account_for(std::string_view email) const;
  // The account's registry record as served.
  [[nodiscard]] std::optional<protocol::OrgRecord> account_record(std::string_view account) const;
  [[nodiscard]] std::vector<OpenedReceiptSeen> opened_receipts() const;
  // Requests waiting for the account's answer.
  [[nodiscard]] std::vector<protocol::wire::ApprovalRequest> pending_requests(std::string_view sender) const;
  // The password the account signs in with (e-mail accounts).
  [[nodiscard]] std::optional<std::string> account_password(std::string_view account) const;
  // The rules a sent file was registered with.
  [[nodiscard]] std::optional<protocol::wire::FileRules> file_rules(std::string_view artifact_hex) const;
  // The artifact ids (lower-case hex) of the files the account has recorded, in id order.
  [[nodiscard]] std::vector<std::string> files_sent_by(std::string_view account) const;

  // The service forgets the account: its record, its address and its keys,
  // as if it had been removed on the service's side.
  void forget_account(std::string_view account);

  // How long an open waits for the sender's answer (3600 s by default).
  void set_approval_wait(std::int64_t seconds);
  // Accepts or refuses provider tokens; without one every token is refused.
  void set_provider_token_check(ProviderTokenCheck check);
  // Told of every code as it is "e-mailed" (address as given, trimmed and
  // lower-cased), outside the service's lock.
  void set_code_listener(std::function<void(const std::string& email, const std::string& code)> listener);
  // The issuers offered to personal accounts, in the service record's order.
  void add_provider(protocol::PersonalIdp provider);
  [[nodiscard]] std::vector<protocol::PersonalIdp> providers() const;

 private:
  struct Account {
    std::string id;
    std::string email;
    std::string issuer;
    std::int64_t created_at = 0;
    std::string password;
    std::vector<protocol::wire::KeyEntry> keys;
    protocol::wire::AccountName name;
  };
  struct IssuedCode {
    std::string email;
    std::string code;
    bool used = false;
  };
  struct SentFile {
    std::string sender;
    std::optional<std::string> sender_email;
    protocol::wire::FileStatus status;
    std::vector<std::string> recipients;
    std::map<std::string, std::int64_t> opened_by;  // account -> when it first reported the file opened
  };
  struct Approval {
    protocol::wire::ApprovalRequest request;
    std::string sender;
    protocol::wire::ShareState state = protocol::wire::ShareState::pending;
  };
  // Why `account`'s access to `file` has ended, as its release refuses it
  // (the file or this recipient revoked, the file expired, a one-time file
  // opened), or nothing while it lasts; the caller holds the mutex.
  static std::optional<std::string_view> access_ended(const SentFile& file, std::string_view account, std::int64_t now);
  // The same for the requester of `approval`, by the file it is about.
  [[nodiscard]] std::optional<std::string_view> request_ended(const Approval& approval, std::int64_t now) const;
  struct KeysOffered {
    crypto::Bytes signing_public;
    crypto::Bytes kem_public;
    bool reset = false;
  };

  RouteReply email_code_request(const RecordedRequest& request);
  // Whether the code of a challenge is the one sent to that address and not
  // used yet; the caller holds the mutex.
  bool code_valid(const protocol::wire::Id& challenge, std::string_view email, std::string_view code) const;
  // The same check, using the code up; the caller holds the mutex.
  bool take_code(const protocol::wire::Id& challenge, std::string_view email, std::string_view code);
  void use_code(const protocol::wire::Id& challenge);
  RouteReply email_sign_up(const RecordedRequest& request);
  RouteReply provider_sign_up(const RecordedRequest& request);
  // Creates or restores the account of the address with the keys; the caller holds the mutex.
  RouteReply enrol(const std::string& email, const std::string& issuer, const std::optional<std::string>& password,
                   const std::optional<protocol::wire::AccountName>& names, const KeysOffered& keys);
  // The account's own routes: its name, its password, its history and its
  // sent files' rules (test_service_personal_account.cpp).
  std::optional<RouteReply> account_route(const RecordedRequest& request, const std::string& account);
  RouteReply password_reset(const RecordedRequest& request);
  RouteReply upload(const RecordedRequest& request, const std::string& account);
  std::optional<RouteReply> release(const RecordedRequest& request, const std::string& account);
  RouteReply answer(const std::string& account, std::string_view id, std::string_view action);
  RouteReply share(const RecordedRequest& request, const std::string& account, std::string_view artifact_hex);
  RouteReply opened(const RecordedRequest& request, const std::string& account);
  // A sent file's status as its sender sees it now: each recipient's state
  // from its receipts and open requests (the mutex held).
  [[nodiscard]] protocol::wire::FileStatus sender_view(const std::string& id, const SentFile& file) const;
  // The account's record for the registry and the directory.
  protocol::OrgRecord record_of(const Account& account, std::int64_t issued_at) const;
  // True when the request's key is an active signing key of its own account.
  bool signed_by_active_key(const RecordedRequest& request, const Account& account) const;
  protocol::wire::Id new_id();

  LoopbackServer& server_;
  mutable std::mutex mutex_;
  std::map<std::string, Account> accounts_;       // by account id
  std::map<std::string, std::string> by_email_;   // lower-cased address -> account id
  std::map<std::string, IssuedCode> codes_;       // challenge hex -> code
  std::map<std::string, std::string> last_code_;  // lower-cased address -> code
  std::map<std::string, SentFile> files_;         // artifact hex -> file
  std::map<std::string, Approval> approvals_;     // request hex -> approval
  std::vector<OpenedReceiptSeen> receipts_;
  std::vector<protocol::PersonalIdp> providers_;
  ProviderTokenCheck token_check_;
  std::function<void(const std::string&, const std::string&)> code_listener_;
  std::int64_t approval_wait_ = 3600;
  std::uint64_t next_id_ = 1;
};

}  // namespace tuq::test

#pragma once

// What a personal account asks the service about itself, in its own name
// (signed with the device key): its record, its holder's name, its password,
// the requests waiting for its answer, its history and one sent file's rules.
// And the two unsigned requests made before any account is set up on this
// computer, against the personal service rather than a loaded configuration:
// an e-mailed code, a forgotten password's reset, and the sign-in providers.
//
// Passwords arrive in wiped storage and stay there up to the request body.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/client/client_error.hpp"
#include "tuq/client/service/service.hpp"
#include "tuq/client/setup/environment.hpp"
#include "tuq/crypto/secret.hpp"
#include "tuq/protocol/service_record.hpp"
#include "tuq/protocol/wire/account.hpp"
#include "tuq/protocol/wire/files.hpp"

namespace tuq::client {

inline constexpr std::string_view person_name_rule_message = "names are 1 to 64 characters, without @, < or >";
inline constexpr std::string_view ask_for_new_code_message = "ask for a new code";

// ---- signed, as the account of the loaded configuration ----

// GET "/v1/me".
std::expected<protocol::wire::Account, ClientError> fetch_account(const ServiceClient& client);

// GET "/v1/me/name".
std::expected<protocol::wire::AccountName, ClientError> fetch_account_name(const ServiceClient& client);
// Both names trimmed and checked (ServiceMessage `person_name_rule_message`,
// nothing sent), then PUT "/v1/me/name"; the service's reply as it came.
std::expected<protocol::wire::AccountName, ClientError> change_account_name(const ServiceClient& client,
                                                                            std::string_view first,
                                                                            std::string_view last);

// A personal setup, the new password rated against the account's e-mail, a
// forced confirmation, then POST "/v1/me/password". Neither password is
// trimmed or otherwise looked at.
std::expected<void, ClientError> change_account_password(const ServiceClient& client,
                                                         const crypto::SecretBytes& current,
                                                         const crypto::SecretBytes& new_password);

// GET "/v1/me/requests": the requests waiting for this account, in the service's order.
std::expected<protocol::wire::ApprovalRequests, ClientError> fetch_requests(const ServiceClient& client);

// GET "/v1/me/history".
std::expected<protocol::wire::History, ClientError> fetch_history(const ServiceClient& client);

// "/v1/me/files/" and the id in lower-case hex.
std::string sent_file_path(const std::array<std::uint8_t, 16>& artifact_id);
// GET of the sent file's path.
std::expected<protocol::wire::FileStatus, ClientError> fetch_sent_file(const ServiceClient& client,
                                                                       const std::array<std::uint8_t, 16>& artifact_id);
// A confirmation (not forced), then PATCH of the sent file's path with the
// change; the service decides what it accepts.
std::expected<protocol::wire::FileStatus, ClientError> change_sent_file(
    const ServiceClient& client, const std::array<std::uint8_t, 16>& artifact_id,
    const protocol::wire::UpdateFileRequest& change);

// ---- unsigned, against the personal service ----

// POST "/v1/auth/email/code" with the trimmed address.
std::expected<protocol::wire::EmailCodeResponse, ClientError> request_email_code(const ServiceDefaults& service,
                                                                                 std::string_view email,
                                                                                 protocol::wire::CodePurpose purpose);

// The challenge (ServiceMessage `ask_for_new_code_message` unless 32 hex
// digits after trimming), the new password rated against the e-mail as
// typed, then POST "/v1/auth/email/reset" with the code and address trimmed.
// Any JSON value answers success.
std::expected<void, ClientError> reset_account_password(const ServiceDefaults& service, std::string_view email,
                                                        std::string_view challenge, const crypto::SecretBytes& code,
                                                        const crypto::SecretBytes& new_password);

// The service checked against the pinned fingerprint, then its signed record:
// the sign-in providers it offers personal accounts, in its order, every
// client secret already wiped.
std::expected<std::vector<protocol::PersonalIdp>, ClientError> personal_sign_in_providers(
    const ServiceDefaults& service);

}  // namespace tuq::client

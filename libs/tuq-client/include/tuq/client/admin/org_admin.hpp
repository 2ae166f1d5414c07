#pragma once

// The administrators' changes to the organisation's record at the service:
// its settings, its administrators and its named access policies. Each is one
// request on the organisation's administration path with the signed-in
// administrator's ID token as bearer token, never repeated; a successful
// reply that carries nothing of use must still be one JSON value.

#include <expected>
#include <string>
#include <string_view>

#include "tuq/client/client_error.hpp"
#include "tuq/client/service/service.hpp"
#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/suite.hpp"
#include "tuq/protocol/wire/service.hpp"
#include "tuq/protocol/wire/audit.hpp"
#include "tuq/protocol/wire/org.hpp"

namespace tuq::client {

inline constexpr std::string_view enter_admin_subject = "enter the person's user ID";

// PATCH with the settings as given (texts already trimmed by the caller).
std::expected<void, ClientError> update_org_settings(const ServiceClient& client, std::string_view token,
                                                     const protocol::wire::OrgSettingsForm& update);
// POST "/admins" with the subject as given.
std::expected<void, ClientError> add_org_admin(const ServiceClient& client, std::string_view token,
                                               std::string_view subject);
// DELETE "/admins/{subject}", the subject one encoded path segment.
std::expected<void, ClientError> remove_org_admin(const ServiceClient& client, std::string_view token,
                                                  std::string_view subject);

std::expected<protocol::wire::Policies, ClientError> fetch_policies(const ServiceClient& client,
                                                                    std::string_view token);
// PUT "/policies/{name}"; the service's answer is the stored policy.
std::expected<protocol::wire::Policy, ClientError> put_policy(const ServiceClient& client, std::string_view token,
                                                              std::string_view name,
                                                              const protocol::wire::Policy& policy);
std::expected<void, ClientError> delete_policy(const ServiceClient& client, std::string_view token,
                                               std::string_view name);

// A key registration that failed, with whether the service can have
// registered the key all the same: only a request that never left, or a
// refusal (a 4xx reply), says for certain that it did not.
struct KeyRegistrationFailure {
  ClientError error;
  bool not_registered = false;
};

// PUT "/keys" as put_org_key sends it, telling a certain refusal from an
// outcome that is unknown (no reply, a 5xx, a 2xx that does not decode).
std::expected<protocol::wire::KeyEntry, KeyRegistrationFailure> register_org_key(const ServiceClient& client,
                                                                                 std::string_view token,
                                                                                 crypto::KeyKind kind,
                                                                                 crypto::ByteView public_key,
                                                                                 protocol::wire::KeyStatus status);

}  // namespace tuq::client

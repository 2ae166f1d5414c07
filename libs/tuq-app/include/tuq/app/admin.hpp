#pragma once

// The organisation administrators' operations behind the administration
// page: the overview, settings and administrators, access policies, the
// audit trail and its CSV export, the organisation's signing keys and the
// switch to the key agent's new encryption key. Each takes the shared client
// first, then runs its own checks, and only then reads the stored sign-in
// (whose ID token is the bearer token) and talks to the service. Whether the
// signed-in person may administer the organisation is the service's to say.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/app/answer_records.hpp"
#include "tuq/app/app.hpp"
#include "tuq/app/org_state.hpp"
#include "tuq/app/ui_error.hpp"
#include "tuq/protocol/wire/audit.hpp"
#include "tuq/protocol/wire/org.hpp"
#include "tuq/protocol/wire/service.hpp"

namespace tuq::app {

// ---- overview, settings and administrators ----

// The service's record of the organisation, whether its key agent answers for
// it, this computer's signing key and the encryption key waiting for
// activation. Only the service's overview can fail it.
AppResult<AdminStatus> admin_overview(App& app, const client::ServiceClient& client);
// The two texts trimmed (blank ones sent as null), the removal flag as given.
AppResult<void> update_org(const client::ServiceClient& client, const protocol::wire::OrgSettingsForm& form);
// The subject trimmed; a blank one is refused before anything is read.
AppResult<void> add_admin(const client::ServiceClient& client, std::string_view subject);
// The subject exactly as given, as one path segment.
AppResult<void> remove_admin(const client::ServiceClient& client, std::string_view subject);

// ---- access policies ----

AppResult<protocol::wire::Policies> list_policies(const client::ServiceClient& client);
// The name trimmed; a policy breaking a rule is refused before anything is sent.
AppResult<protocol::wire::Policy> set_policy(const client::ServiceClient& client, std::string_view name,
                                             const protocol::wire::Policy& policy);
// The name exactly as given.
AppResult<void> delete_policy(const client::ServiceClient& client, std::string_view name);

// ---- the audit trail ----

// 0 asks for 1, anything above 999 for 1000.
std::uint32_t clamp_audit_limit(std::uint32_t limit) noexcept;
AppResult<protocol::wire::AuditPage> audit_newest(const client::ServiceClient& client, std::uint32_t limit);
AppResult<protocol::wire::AuditPage> audit_page(const client::ServiceClient& client, std::uint32_t limit,
                                                std::optional<std::int64_t> before_seq,
                                                std::optional<std::string> event);

inline constexpr std::uint32_t audit_export_page_size = 1000;
inline constexpr std::size_t audit_export_limit = 10'000;
inline constexpr std::string_view audit_csv_header =
    "seq,time_utc,event,subject,artifact_id,txn,reason,hash,chain_valid\n";

// The export file's text: the header, then one line of nine quoted cells an
// entry, every line ending in LF, the combined verdict in the last cell.
std::string write_audit_csv(const std::vector<protocol::wire::AuditEntry>& entries, bool chain_valid);

// Collects the newest 10,000 entries (of one event, when given and not
// empty) page by page and writes them to `target` through a temporary file
// beside it, which replaces the target only once it is whole: a failure
// leaves any file there untouched. The file is then recorded as produced.
// Gives the number of entry lines.
AppResult<std::size_t> export_audit_trail(App& app, const client::ServiceClient& client,
                                          const std::filesystem::path& target, const std::optional<std::string>& event);

// ---- the organisation's keys ----

// A new TUQ-2 signing key in the keychain (after a forced confirmation),
// registered as active and then made the key for sending. The key is removed
// again only when the service certainly did not register it.
AppResult<StoredSigningKey> create_org_signing_key(App& app, const client::ServiceClient& client);
// Registers a sender's TUQ-2 public signing key file of this organisation.
AppResult<protocol::wire::KeyEntry> register_signing_public_key(const client::ServiceClient& client,
                                                                const std::filesystem::path& key_file);
// Retires or revokes a key the organisation lists (after a forced confirmation).
AppResult<protocol::wire::KeyEntry> set_org_key_status(const client::ServiceClient& client, std::string_view key_id,
                                                       protocol::wire::KeyStatus status);
// The new key-agent encryption key waiting to be activated, or "no new
// encryption key to activate".
AppResult<ExportedKemKey> pending_key_to_activate(App& app);
// Registers the pending encryption key once the key agent holds it, retires
// every other active encryption key, and forgets the pending key when it is
// still the one that was activated.
AppResult<protocol::wire::KeyEntry> activate_encryption_key(App& app, const client::ServiceClient& client,
                                                            const ExportedKemKey& pending);

}  // namespace tuq::app

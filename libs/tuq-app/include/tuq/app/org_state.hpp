#pragma once

// What the administrator's commands leave behind across restarts, kept in the
// preferences: a registration waiting for its domain proof, the signing key
// for sends, and a new key-agent encryption key not yet activated. Each change
// takes the preferences lock, saves "desktop.json" (a failed save is ignored)
// and releases the lock; none holds a lock while the client works.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/app/app.hpp"
#include "tuq/app/prefs.hpp"
#include "tuq/app/ui_error.hpp"
#include "tuq/json/record.hpp"
#include "tuq/oidc/sign_in.hpp"

namespace tuq::app {

// Where a signing key was put.
struct StoredSigningKey {
  std::string key_ref;
  std::string key_id;  // 32 lower-case hex digits
  friend bool operator==(const StoredSigningKey&, const StoredSigningKey&) = default;
};

json::RecordDescriptor<StoredSigningKey> describe(json::Tag<StoredSigningKey>);

// Forgets the registration waiting for its proof: cancelled, or completed.
void clear_pending_org(App& app);
void set_pending_org(App& app, PendingOrg pending);
void remember_signing_key(App& app, std::string key_ref);
void discard_pending_encryption_key(App& app);

// Moves a signing key file of this organisation into the keychain (after a
// fresh confirmation when confirm-it's-you is on) and makes it the signing key.
AppResult<StoredSigningKey> import_signing_key_to_keychain(App& app, const client::ServiceClient& client,
                                                           const std::filesystem::path& key_file);
// Writes a new key-agent encryption key pair into `folder`, records the secret
// key file as produced, and keeps the key as pending.
AppResult<ExportedKemKey> create_agent_encryption_key(App& app, const client::ServiceClient& client,
                                                      const std::filesystem::path& folder);

// The folder of the configuration file; empty when its path has none.
std::filesystem::path app_dir_parent(const App& app);

// A development user name that is not blank (trimmed) signs in as that user;
// otherwise the browser, with `opener`.
oidc::SignInMethod trimmed_or_default(const std::optional<std::string>& dev_user, oidc::UrlOpener opener);

}  // namespace tuq::app

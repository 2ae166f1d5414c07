/*
 * Keeps the unfinished steps of an organisation's setup in the preferences, and picks the sign-in
 * method. The edits go through change_prefs, which applies and saves them under one lock. The two
 * key commands call the client first and note the new key only when that succeeded, so a failure
 * leaves the preferences as they were.
 */
#include "tuq/app/org_state.hpp"

#include "prefs_change.hpp"
#include "tuq/json/text.hpp"

namespace tuq::app {

namespace {

constexpr auto stored_signing_key = json::record<StoredSigningKey>("struct StoredSigningKey", json::UnknownKeys::refuse,
                                                                   json::field<&StoredSigningKey::key_ref>("key_ref"),
                                                                   json::field<&StoredSigningKey::key_id>("key_id"));

using detail::change_prefs;

}  // namespace

json::RecordDescriptor<StoredSigningKey> describe(json::Tag<StoredSigningKey>) { return stored_signing_key; }

void clear_pending_org(App& app) {
  change_prefs(app, [](Prefs& prefs) { prefs.pending_org.reset(); });
}

void set_pending_org(App& app, PendingOrg pending) {
  change_prefs(app, [&](Prefs& prefs) { prefs.pending_org = std::move(pending); });
}

void remember_signing_key(App& app, std::string key_ref) {
  change_prefs(app, [&](Prefs& prefs) { prefs.signing_key = std::move(key_ref); });
}

void discard_pending_encryption_key(App& app) {
  change_prefs(app, [](Prefs& prefs) { prefs.pending_encryption_key.reset(); });
}

AppResult<StoredSigningKey> import_signing_key_to_keychain(App& app, const client::ServiceClient& client,
                                                           const std::filesystem::path& key_file) {
  auto imported = client::import_signing_key_confirmed(client, key_file);
  if (!imported) return std::unexpected(to_ui_error(std::move(imported.error())));
  StoredSigningKey stored{.key_ref = std::move(imported->key_ref), .key_id = std::move(imported->key_id)};
  // Passes a copy of the reference, since the same record is still returned to the caller.
  remember_signing_key(app, stored.key_ref);
  return stored;
}

AppResult<ExportedKemKey> create_agent_encryption_key(App& app, const client::ServiceClient& client,
                                                      const std::filesystem::path& folder) {
  auto exported = client::new_agent_encryption_key_confirmed(client, folder);
  if (!exported) return std::unexpected(to_ui_error(std::move(exported.error())));
  record_produced_file(app, exported->secret_file);
  // Copies the key into the preferences so that it can still be moved to the caller below;
  // swapping the two steps would save an emptied key.
  change_prefs(app, [&](Prefs& prefs) { prefs.pending_encryption_key = *exported; });
  return std::move(*exported);
}

std::filesystem::path app_dir_parent(const App& app) { return app.paths.config.parent_path(); }

// A developer name of only white space counts as none: "  " leads to the browser, while " ann "
// signs in as "ann". The opener is used only for the browser.
oidc::SignInMethod trimmed_or_default(const std::optional<std::string>& dev_user, oidc::UrlOpener opener) {
  if (dev_user) {
    const std::string_view name = json::trim_white_space(*dev_user);
    if (!name.empty()) return oidc::DevUserMethod{std::string(name)};
  }
  return oidc::BrowserMethod{.opener = std::move(opener)};
}

}  // namespace tuq::app

/*
 * Carries out an administrator's work against the service: settings, administrators, policies, the
 * audit trail and the organisation's keys. Most functions load the session token, make their
 * client call with it and hand back either the answer or a UI error, with local input checks
 * placed before the call that changes something. Creating a key, changing a key's status and
 * switching the encryption key first ask for the person's presence. Switching the encryption key
 * takes two steps: pending_key_to_activate reads the note kept in the preferences, and
 * activate_encryption_key checks, registers and finally clears it.
 */
#include "tuq/app/admin.hpp"

#include <fmt/format.h>

#include "prefs_change.hpp"
#include "tuq/app/helpers.hpp"
#include "tuq/client/files/temporary_file.hpp"
#include "tuq/client/admin/admin.hpp"
#include "tuq/client/files/atomic_file.hpp"
#include "tuq/client/files/saved_file.hpp"
#include "tuq/client/keys/device_keys.hpp"
#include "tuq/client/keys/key_ref.hpp"
#include "tuq/client/admin/org_admin.hpp"
#include "tuq/client/setup/white_space.hpp"
#include "tuq/core/key_file.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/format/files.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/text.hpp"
#include "tuq/protocol/input_checks.hpp"

namespace tuq::app {

namespace {

namespace wire = protocol::wire;
using client::ClientError;

// The stored sign-in's ID token, read anew for every request.
AppResult<std::string> bearer_token(const client::ServiceClient& client) {
  return from_client(client::load_session_token(client));
}

// Waits for the presence check to finish before returning. Callers run it first, so a refusal ends
// the action before a token is loaded or a key is touched.
AppResult<void> confirm(const client::ServiceClient& client, client::PresenceReason reason) {
  return from_client(client::require_presence(client.presence_lock, reason).get());
}

// Gives checks made in this file the same shape as configuration errors from the client, so both
// reach the person through to_ui_error.
UiError config_error(std::string text) { return to_ui_error(ClientError::config(std::move(text))); }

}  // namespace

// ---- overview, settings and administrators ----

AppResult<AdminStatus> admin_overview(App& app, const client::ServiceClient& client) {
  // Only a missing token or a failed overview fetch fails the whole call. Trouble with the key
  // agent or with the signing key is written into the status as text, so the rest can still be
  // shown.
  auto token = bearer_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  auto overview = from_client(client::fetch_org_overview(client, *token));
  if (!overview) return std::unexpected(std::move(overview.error()));

  AdminStatus status;
  if (overview->key_agent_url) {
    auto keys = client::fetch_agent_keys(client.http, *overview->key_agent_url);
    // agent_check takes a plain string as its error, so a failed fetch is reduced to its message
    // here and the call goes on.
    std::expected<wire::AgentKeys, std::string> seen =
        keys ? std::expected<wire::AgentKeys, std::string>(std::move(*keys)) : std::unexpected(keys.error().message());
    status.agent = agent_check(*overview->key_agent_url, seen, overview->org_id);
  }
  // Works on a copy, so the keystore lookup below runs outside the preferences callback.
  const Prefs prefs = app.preferences.with([](const Prefs& current) { return current; });
  if (prefs.signing_key) {
    auto ref = client::parse_key_ref(*prefs.signing_key);
    // A reference that doesn't parse passes its error into key_id, so a bad reference and a failed
    // lookup both end up as signing_key_problem. With no signing key in the preferences, neither
    // field is set.
    auto key_id = ref ? client::keychain_signing_key_id(*client.keystore, *ref)
                      : std::expected<std::string, ClientError>(std::unexpected(std::move(ref.error())));
    if (key_id)
      status.this_computer_key = std::move(*key_id);
    else
      status.signing_key_problem = key_id.error().message();
  }
  status.pending_encryption_key = prefs.pending_encryption_key;
  // The overview is moved out last because the agent check above still reads its URL and
  // organisation id.
  status.org = std::move(*overview);
  return status;
}

// Sends a form built here instead of the caller's: both texts pass through nonblank_text first,
// while remove_key_agent is carried over as given.
AppResult<void> update_org(const client::ServiceClient& client, const wire::OrgSettingsForm& form) {
  const wire::OrgSettingsForm update{.display_name = client::nonblank_text(form.display_name),
                                     .key_agent_url = client::nonblank_text(form.key_agent_url),
                                     .remove_key_agent = form.remove_key_agent};
  auto token = bearer_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  return from_client(client::update_org_settings(client, *token, update));
}

// Trims the subject and refuses an empty one before the token is loaded, so blank input never
// becomes a request.
AppResult<void> add_admin(const client::ServiceClient& client, std::string_view subject) {
  const std::string_view trimmed = json::trim_white_space(subject);
  if (trimmed.empty()) return std::unexpected(config_error(std::string(client::enter_admin_subject)));
  auto token = bearer_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  return from_client(client::add_org_admin(client, *token, trimmed));
}

// Passes the subject on exactly as given, without the trimming that add_admin does, so the caller
// must supply the exact text.
AppResult<void> remove_admin(const client::ServiceClient& client, std::string_view subject) {
  auto token = bearer_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  return from_client(client::remove_org_admin(client, *token, subject));
}

// ---- access policies ----

AppResult<wire::Policies> list_policies(const client::ServiceClient& client) {
  auto token = bearer_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  return from_client(client::fetch_policies(client, *token));
}

AppResult<wire::Policy> set_policy(const client::ServiceClient& client, std::string_view name,
                                   const wire::Policy& policy) {
  const std::string_view trimmed = json::trim_white_space(name);
  // validate_policy returns the complaint, so a value here means failure. Running it before the
  // token is loaded reports a broken policy without a request.
  if (auto broken = protocol::validate_policy(policy))
    return std::unexpected(config_error(fmt::format("invalid policy: {}", *broken)));
  auto token = bearer_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  return from_client(client::put_policy(client, *token, trimmed, policy));
}

// The name goes out untrimmed, whereas set_policy trims it: a policy saved as " eu " is sent as
// "eu" and has to be deleted as "eu".
AppResult<void> delete_policy(const client::ServiceClient& client, std::string_view name) {
  auto token = bearer_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  return from_client(client::delete_policy(client, *token, name));
}

// ---- the audit trail ----

std::uint32_t clamp_audit_limit(std::uint32_t limit) noexcept {
  // Keeps the limit within 1 to 1000: 0 becomes 1, 999 stays 999, and both 1000 and 5000 give
  // 1000.
  if (limit == 0) return 1;
  return limit > 999 ? 1000 : limit;
}

// With neither a starting point nor an event filter, the page begins at the newest end of the
// trail.
AppResult<wire::AuditPage> audit_newest(const client::ServiceClient& client, std::uint32_t limit) {
  return audit_page(client, limit, std::nullopt, std::nullopt);
}

AppResult<wire::AuditPage> audit_page(const client::ServiceClient& client, std::uint32_t limit,
                                      std::optional<std::int64_t> before_seq, std::optional<std::string> event) {
  // The limit is clamped here, which also covers audit_newest because it goes through this
  // function.
  const client::AuditQuery query{
      .limit = clamp_audit_limit(limit), .before_seq = before_seq, .event = std::move(event)};
  return from_client(client::audit_page_signed_in(client, query));
}

// The verdict covers the whole list, not a single entry, and is repeated as the last cell of each
// row. With no entries the text is the header alone and the verdict appears nowhere.
std::string write_audit_csv(const std::vector<wire::AuditEntry>& entries, bool chain_valid) {
  // No line end is added after the header, so the constant must bring its own. Its columns must
  // follow the order of the cells below, with the chain verdict last.
  std::string text(audit_csv_header);
  const std::string verdict = csv_cell(chain_valid ? "true" : "false");
  for (const wire::AuditEntry& entry : entries) {
    // Eight cells, and the verdict makes nine columns. An absent optional value becomes an empty
    // cell instead of being skipped, which keeps later columns in place.
    const std::string cells[] = {
        csv_cell(std::to_string(entry.seq)),
        csv_cell(format_utc_time(entry.at)),
        csv_cell(entry.event),
        csv_cell(entry.subject.value_or("")),
        csv_cell(entry.artifact_id.value_or("")),
        csv_cell(entry.txn.value_or("")),
        csv_cell(entry.reason.value_or("")),
        csv_cell(entry.hash),
    };
    // The comma after the last cell is intended: it separates the hash from the verdict appended
    // next.
    for (const std::string& cell : cells) {
      text += cell;
      text += ',';
    }
    text += verdict;
    text += '\n';
  }
  return text;
}

// Collects the trail page by page in memory, writes it as one CSV and returns the number of
// entries written. A page that can't be fetched ends the export before the target is touched.
AppResult<std::size_t> export_audit_trail(App& app, const client::ServiceClient& client,
                                          const std::filesystem::path& target,
                                          const std::optional<std::string>& event) {
  std::vector<wire::AuditEntry> entries;
  bool chain_valid = true;
  std::optional<std::int64_t> before;
  for (;;) {
    auto page =
        client::audit_page_signed_in(client, {.limit = audit_export_page_size, .before_seq = before, .event = event});
    if (!page) return std::unexpected(to_ui_error(std::move(page.error())));
    // One page with a broken chain makes the whole export false, and later pages can't turn it
    // back. This stands before the empty-page check so that the verdict of an empty last page
    // counts too.
    chain_valid = chain_valid && page->chain_valid;
    if (page->entries.empty()) break;
    const std::size_t received = page->entries.size();
    // The last entry's number bounds the next request: after a page ending at 41, the next one
    // asks for entries before 41.
    before = page->entries.back().seq;
    for (wire::AuditEntry& entry : page->entries) entries.push_back(std::move(entry));
    // A page shorter than asked for means nothing is left, which saves a request. When the total
    // is an exact multiple of the page size, the next fetch comes back empty and the check above
    // ends the loop.
    if (received < audit_export_page_size || entries.size() >= audit_export_limit) break;
  }
  // Pages are added whole, so the last one can carry the total past the limit. The surplus is cut
  // from the end, and the returned count matches the rows written.
  if (entries.size() > audit_export_limit) entries.resize(audit_export_limit);

  // The trail is written whole before it takes the target's name: a failed
  // write must neither destroy a file already there nor leave a shortened
  // trail that looks whole. The folder is held and checked as every folder
  // the person saves into: one another user could change is refused.
  const std::string text = write_audit_csv(entries, chain_valid);
  auto saved = client::save_chosen_file(target, crypto::as_bytes(text), client::FinishedMode::usual,
                                        client::ReplaceExisting::yes);
  if (!saved) return std::unexpected(to_ui_error(std::move(saved.error())));
  // Recorded only once the save has succeeded, so a failed export leaves no path in the produced
  // files.
  record_produced_file(app, target);
  return entries.size();
}

// ---- the organisation's keys ----

AppResult<StoredSigningKey> create_org_signing_key(App& app, const client::ServiceClient& client) {
  // Presence and token come before the key is made, so a refusal or a missing sign-in leaves no
  // unregistered key in the keychain.
  if (auto present = confirm(client, client::presence_reasons::create_org_signing_key); !present)
    return std::unexpected(std::move(present.error()));
  auto token = bearer_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  auto stored = from_client(client::create_keychain_signing_key(*client.keystore, client.config.org_id));
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The same reference serves to delete the key after a failed registration, to name it in the
  // message and to remember it after success.
  const client::KeyRef ref = client::KeyRef::Keychain{.organisation = stored->organisation, .key_id = stored->key_id};
  const std::string key_ref = client::fmt_key_ref(ref);

  const crypto::Bytes encoded = crypto::encode_signing_public_key(stored->public_key);
  auto registered =
      client::register_org_key(client, *token, crypto::KeyKind::Ed25519MlDsa87SlhDsa, encoded, wire::KeyStatus::active);
  if (!registered) {
    // Only the nested error is moved out here; the not_registered flag beside it is still read on
    // the next line.
    UiError error = to_ui_error(std::move(registered.error().error));
    // The stored key is removed only when the service certainly didn't take it. If that removal
    // fails too, the registration error is still the one returned.
    if (registered.error().not_registered) {
      (void)client::delete_keychain_key(*client.keystore, ref);  // nothing else to undo
    } else {
      // The service may list the key as active already; its secret must not go.
      error.message += fmt::format(
          " (whether the service registered key {} is unknown: it is kept in this computer's keychain as {})",
          stored->key_id, key_ref);
    }
    return std::unexpected(std::move(error));
  }
  StoredSigningKey result{.key_ref = key_ref,
                          .key_id = crypto::to_hex(crypto::compute_signing_key_id(stored->public_key).bytes)};
  // Reached only after a successful registration, so a key deleted above is never remembered as
  // this computer's signing key.
  remember_signing_key(app, result.key_ref);
  return result;
}

// Registers the public half of a key from a file as active. The file's owner must equal the
// configured organisation id and the key must be of the one accepted kind; both are checked before
// put_org_key is called.
AppResult<wire::KeyEntry> register_signing_public_key(const client::ServiceClient& client,
                                                      const std::filesystem::path& key_file) {
  auto token = bearer_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  auto file = core::load_signing_public_file(key_file);
  if (!file)
    return std::unexpected(config_error(fmt::format("loading {}: {}", key_file.string(), file.error().message())));
  if (file->owner.text() != client.config.org_id)
    return std::unexpected(config_error(
        fmt::format("{} belongs to {}, not {}", key_file.string(), file->owner.text(), client.config.org_id)));
  if (file->key.kind() != crypto::KeyKind::Ed25519MlDsa87SlhDsa)
    return std::unexpected(config_error(
        "only TUQ-2 signing keys (Ed25519 + ML-DSA-87 + SLH-DSA) can be registered for new files: create one with "
        "`tuq keygen --kind sign`"));
  return from_client(client::put_org_key(client, *token, crypto::KeyKind::Ed25519MlDsa87SlhDsa,
                                         crypto::encode_signing_public_key(file->key), wire::KeyStatus::active));
}

AppResult<wire::KeyEntry> set_org_key_status(const client::ServiceClient& client, std::string_view key_id,
                                             wire::KeyStatus status) {
  if (auto present = confirm(client, client::presence_reasons::change_org_key_status); !present)
    return std::unexpected(std::move(present.error()));
  auto token = bearer_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  // The caller knows only the key's id, but put_org_key also needs its kind and public bytes, so
  // they are looked up in the current registry.
  auto overview = from_client(client::fetch_org_overview(client, *token));
  if (!overview) return std::unexpected(std::move(overview.error()));
  // Ids are matched without regard to case or surrounding space: " AB12 " is compared as "ab12"
  // with the hex form of each key.
  const std::string wanted = json::to_lower_ascii(json::trim_white_space(key_id));
  // Points into overview->keys, so the overview must stay alive and unchanged until put_org_key
  // has been called.
  const wire::KeyDetail* found = nullptr;
  for (const wire::KeyDetail& key : overview->keys)
    if (crypto::to_hex(key.key_id) == wanted) {
      found = &key;
      break;
    }
  if (!found) return std::unexpected(config_error(fmt::format("no key {} in the registry", key_id)));
  // This function can't make a key active. The test follows the lookup, so an unknown id is
  // reported first.
  if (status == wire::KeyStatus::active) return std::unexpected(config_error("keys are activated by registering them"));
  return from_client(client::put_org_key(client, *token, found->kind, found->public_key, status));
}

// Returns a copy and leaves the note in the preferences; activate_encryption_key clears it once
// the switch is complete.
AppResult<ExportedKemKey> pending_key_to_activate(App& app) {
  std::optional<ExportedKemKey> pending =
      app.preferences.with([](const Prefs& prefs) { return prefs.pending_encryption_key; });
  if (!pending) return std::unexpected(make_other_error("no new encryption key to activate"));
  return std::move(*pending);
}

namespace {

// The key in the public file is the one this computer made and showed: its
// id, and its bytes where they were kept. Whoever could write that folder
// since may have put another key there, and what is registered becomes the
// organisation's active key.
AppResult<void> check_made_here(const ExportedKemKey& pending, const crypto::KemPublicKey& key) {
  const bool same_id = crypto::compute_kem_key_id(key).hex() == pending.key_id;
  const bool same_key = pending.public_key.empty() || crypto::encode_kem_public_key(key) == pending.public_key;
  if (same_id && same_key) return {};
  const std::string name = path_file_name(pending.public_file);
  // A time of zero or less counts as no known date, so this message leaves the date out.
  if (pending.made_at <= 0)
    return std::unexpected(
        make_other_error(fmt::format("The file {} isn't the key made on this computer: make a new key", name)));
  return std::unexpected(make_other_error(fmt::format("The file {} isn't the key made on {}: make a new key", name,
                                                      format_utc_time(pending.made_at).substr(0, 10))));
}

}  // namespace

// All checks come before the first change: the file, its owner, kind and origin, then the agent.
// After that the new key is registered, the older ones are retired and the note is cleared. An
// error while retiring leaves the new key active and the note in place, so the activation can be
// started again.
AppResult<wire::KeyEntry> activate_encryption_key(App& app, const client::ServiceClient& client,
                                                  const ExportedKemKey& pending) {
  if (auto present = confirm(client, client::presence_reasons::switch_org_encryption_key); !present)
    return std::unexpected(std::move(present.error()));
  auto token = bearer_token(client);
  if (!token) return std::unexpected(std::move(token.error()));

  const std::filesystem::path& public_file = pending.public_file;
  auto file = core::load_kem_public_file(public_file);
  if (!file)
    return std::unexpected(config_error(fmt::format("loading {}: {}", public_file.string(), file.error().message())));
  if (file->owner.text() != client.config.org_id)
    return std::unexpected(config_error(
        fmt::format("{} belongs to {}, not {}", public_file.string(), file->owner.text(), client.config.org_id)));
  if (file->key.kind() != crypto::KeyKind::MlKem1024P384)
    return std::unexpected(config_error("only TUQ-2 (MLKEM1024-P384) encryption keys can be activated"));
  if (auto made_here = check_made_here(pending, file->key); !made_here)
    return std::unexpected(std::move(made_here.error()));

  auto overview = from_client(client::fetch_org_overview(client, *token));
  if (!overview) return std::unexpected(std::move(overview.error()));
  // Without an agent URL nobody can be asked whether the new secret is installed, so the switch
  // stops here.
  if (!overview->key_agent_url)
    return std::unexpected(config_error("set the key agent URL before activating an encryption key"));
  auto agent = from_client(client::fetch_agent_keys(client.http, *overview->key_agent_url));
  if (!agent) return std::unexpected(std::move(agent.error()));
  const crypto::KeyId new_id = crypto::compute_kem_key_id(file->key);
  // Activating a key the agent lacks would move the organisation to a key its own agent can't use,
  // so the new id must be among those the agent reports.
  bool held_by_agent = false;
  for (const wire::AgentKey& key : agent->keys) held_by_agent = held_by_agent || key.key_id == new_id.bytes;
  if (!held_by_agent) {
    // Derived for the message only; the secret file isn't opened. The folder and stem are kept and
    // the last extension is replaced, so acme.pub gives acme.key.
    std::filesystem::path secret_file = public_file;
    secret_file.replace_extension("key");
    return std::unexpected(config_error(fmt::format(
        "the key agent doesn't have key {} yet: install {} on the agent server, restart it, then activate again",
        crypto::to_hex(new_id.bytes), secret_file.string())));
  }

  // The new key goes in before the older ones are retired. If this fails, they are untouched and
  // the organisation still has its active key.
  auto registered = from_client(client::put_org_key(client, *token, crypto::KeyKind::MlKem1024P384,
                                                    crypto::encode_kem_public_key(file->key), wire::KeyStatus::active));
  if (!registered) return std::unexpected(std::move(registered.error()));
  // The keys as they were before the registration; the new one is skipped by its id.
  for (const client::OrgEncryptionKey& key : client::org_encryption_keys(overview->keys)) {
    // When the key was already in the registry, retiring it here would undo the registration just
    // made.
    if (key.key_id.bytes == new_id.bytes) continue;
    // The first failure ends the loop: keys further down the list keep their status, and the
    // pending note isn't cleared.
    if (auto retired =
            from_client(client::put_org_key(client, *token, key.kind, key.public_key, wire::KeyStatus::retired));
        !retired)
      return std::unexpected(std::move(retired.error()));
  }
  // Another export may have left a newer key meanwhile: that one stays pending.
  detail::change_prefs(app, [&](Prefs& prefs) {
    // Both the id and the file must still match the key just activated; false tells that the
    // preferences were left unchanged.
    const auto& now = prefs.pending_encryption_key;
    if (!now || now->key_id != pending.key_id || now->public_file != pending.public_file) return false;
    prefs.pending_encryption_key.reset();
    return true;
  });
  return std::move(*registered);
}

}  // namespace tuq::app

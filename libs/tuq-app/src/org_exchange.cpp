/*
 * Connects the organisation commands to the client library: checking and saving a setup form,
 * sealing a file, reading who a protected file is from and for, and looking up a recipient. Client
 * errors are turned into UI errors and end the call at once, so App changes only after the client
 * call before it has succeeded. Saving a setup reloads the application's client, and sending notes
 * the produced file and the choices made. The status and recipient lookups take only the service
 * client and leave App alone.
 */
#include "tuq/app/org_exchange.hpp"

#include <utility>

#include "prefs_change.hpp"
#include "tuq/app/helpers.hpp"
#include "tuq/app/prefs.hpp"
#include "tuq/client/setup/config_file.hpp"
#include "tuq/client/keys/device_keys.hpp"
#include "tuq/client/open/file_status.hpp"
#include "tuq/client/service/wall_clock.hpp"
#include "tuq/client/keys/key_ref.hpp"
#include "tuq/client/admin/revoke.hpp"
#include "tuq/client/send/seal.hpp"
#include "tuq/client/setup/setup.hpp"
#include "tuq/client/setup/white_space.hpp"
#include "tuq/json/text.hpp"
#include "tuq/protocol/registry.hpp"

namespace tuq::app {

namespace {

std::string trimmed(std::string_view text) { return std::string(json::trim_white_space(text)); }

}  // namespace

AppResult<ServiceSummary> verify_setup(const SetupForm& form) {
  return from_client(client::verify_org_setup(trim_setup_form(form)));
}

// Verification comes first, so a form that fails it never reaches the disk, and what is written is
// the configuration the verification returned, not the form as typed. Success means the file was
// written; the outcome of the reload is not part of the result.
AppResult<ServiceSummary> save_setup(App& app, const SetupForm& form, bool replace) {
  auto verified = verify_setup(form);
  if (!verified) return verified;
  if (auto written = client::write_config_unless_exists(app.paths.config, verified->config, replace); !written)
    return std::unexpected(to_ui_error(std::move(written.error())));
  // What the reload makes of the file shows in the configuration status.
  reload_client(app);
  return verified;
}

// The key reference is parsed before anything else, so a malformed one ends the call with nothing
// sealed and no preference changed.
AppResult<SealResult> send_to_org(App& app, const client::ServiceClient& client, const SendRequest& request) {
  auto key = client::parse_key_ref(json::trim_white_space(request.signing_key));
  if (!key) return std::unexpected(to_ui_error(std::move(key.error())));
  // The key is copied in, not moved, because it is formatted again below for the preferences.
  const client::SealRequest seal{
      .input = request.input,
      .recipient = trimmed(request.recipient),
      .policy = trimmed(request.policy),
      .signing_key = *key,
      .expires_at = request.expires_at,
      .output = request.output,
      .description = client::nonblank_text(request.description),
      .classification = client::nonblank_text(request.classification),
      .register_file = request.register_file,
  };
  auto sealed = client::seal_file(client, seal);
  if (!sealed) return std::unexpected(to_ui_error(std::move(sealed.error())));

  // Records the path the seal reports, not the one requested; check_produced_file later accepts
  // only recorded paths.
  record_produced_file(app, sealed->path);
  const std::string key_text = client::fmt_key_ref(*key);
  // Remembers the recipient and policy of the sealed result, not the typed ones. This has to run
  // before the return below moves the result away.
  detail::change_prefs(
      app, [&](Prefs& prefs) { remember_send_choices(prefs, sealed->recipient_org, key_text, sealed->policy); });
  return std::move(*sealed);
}

// Reads the clock once and passes it on, so the overload below judges expiry against a time its
// caller chooses.
AppResult<FileInfo> protected_file_status(const client::ServiceClient& service, const std::filesystem::path& path) {
  return protected_file_status(service, path, client::unix_now());
}

// Works in three steps: the header names a sending organisation, the registry supplies that
// sender's signing keys, and the file is then described with those keys. From the first reading
// only the sender's name is used, to find the keys; the file's details in the result come from the
// second.
AppResult<FileInfo> protected_file_status(const client::ServiceClient& service, const std::filesystem::path& path,
                                          std::int64_t now) {
  // The header alone first, to learn whose keys the whole file is checked with.
  auto header = client::summarize_protected_file(path);
  if (!header) return std::unexpected(to_ui_error(std::move(header.error())));
  auto verifier = client::registry_verifier(service.config, service.http);
  if (!verifier) return std::unexpected(to_ui_error(std::move(verifier.error())));
  // Refers into the header, which must therefore stay unmoved until the sender has been looked up.
  const std::string& sender = header->sender_org;
  auto trusted = client::verify_sender(*verifier, sender, client::SenderKind::organization);
  if (!trusted) return std::unexpected(to_ui_error(std::move(trusted.error())));
  auto described = client::describe_protected_file(path, trusted->signing_keys, now);
  if (!described) return std::unexpected(to_ui_error(std::move(described.error())));

  // Not const, so that the strings below can be moved out; each member is empty or unspecified
  // after its move.
  client::ArtifactSummary& file = described->summary;
  FileInfo info;
  info.my_org = service.config.org_id;
  info.for_you = false;
  // Must run before the recipients are moved into the result. One match is enough: for "b" among
  // "a" and "b" the value goes from false to false, then to true. An empty list leaves it false.
  for (const std::string& recipient : file.recipients) info.for_you = info.for_you || recipient == info.my_org;
  info.artifact_id = std::move(file.artifact_id);
  info.sender_org = std::move(file.sender_org);
  // The label is built from the registry's record of the sender, not from text in the file.
  info.sender_name = client::sender_label(trusted->record.display_name, trusted->record.account_email);
  info.recipient_org = std::move(file.recipient_org);
  info.recipients = std::move(file.recipients);
  info.expired = described->expired;
  info.created_at = file.created_at;
  info.expires_at = file.expires_at;
  info.policy = std::move(file.policy);
  info.service_id = std::move(file.service_id);
  info.protection = std::move(file.protection);
  info.post_quantum = file.post_quantum;
  info.suite_id = file.suite_id;
  info.view_only = file.view_only;
  // For a file addressed to this organisation no lookup is made, and the recipient's kind and name
  // keep their initial values.
  if (!info.for_you) {
    // A company is told whose account the file is for; a person is not told another person's address.
    client::Addressee addressee = client::describe_addressee(*verifier, info.recipient_org);
    const bool to_person = addressee.kind == client::AddresseeKind::person;
    info.recipient_kind = std::string(client::addressee_kind_name(addressee.kind));
    // The name is held back only when the addressee is a person and this configuration has an
    // account. An account asking about an organisation gets the name, and so does a configuration
    // without an account asking about a person; in the held-back case the kind is still filled in.
    if (!addressee.name.empty() && !(to_person && service.config.account))
      info.recipient_name = std::move(addressee.name);
  }
  return info;
}

AppResult<RecipientInfo> recipient_info(const client::ServiceClient& service, std::string_view org_id) {
  auto verifier = client::registry_verifier(service.config, service.http);
  if (!verifier) return std::unexpected(to_ui_error(std::move(verifier.error())));
  auto record = client::lookup_org_record(*verifier, json::trim_white_space(org_id));
  if (!record) return std::unexpected(to_ui_error(std::move(record.error())));
  // Without a key agent nobody could release the organisation's share, so
  // its keys do not matter.
  const bool can_receive = record->key_agent_url && protocol::find_active_encryption_key(*record).has_value();
  // The moves empty the record, so whether it can receive had to be worked out before them. A
  // record with a key agent but no active encryption key gives false.
  return RecipientInfo{.org_id = std::move(record->org_id),
                       .display_name = std::move(record->display_name),
                       .domain = std::move(record->domain),
                       .can_receive = can_receive};
}

}  // namespace tuq::app

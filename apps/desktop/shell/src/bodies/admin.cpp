// The organisation administration and onboarding commands: registering and
// proving an organisation, its overview, settings, administrators, access
// policies, audit trail and export, signing keys and the activation of the key
// agent's new encryption key.

#include "sign_in_way.hpp"
#include "tuq/app/admin.hpp"
#include "tuq/app/argument_records.hpp"
#include "tuq/app/onboard.hpp"
#include "tuq/app/org_state.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/protocol/wire/decode.hpp"
#include "tuq/shell/bodies.hpp"
#include "tuq/shell/dialogs.hpp"
#include "tuq/shell/frame.hpp"

namespace tuq::shell::bodies {

namespace {

namespace wire = protocol::wire;

// Shared by the signing and encryption key commands that end with a key entry: the entry is
// written in its wire form, not through record_answer.
Answer key_entry_answer(const app::AppResult<wire::KeyEntry>& entry) {
  if (!entry) return error_answer(entry.error());
  return json_answer(wire::write_key_entry(*entry));
}

}  // namespace

Answer onboard_register(Invocation& call) {
  auto pending = app::onboard_register(call.env.app, call.record<app::OnboardRequest>("req"));
  if (!pending) return error_answer(pending.error());
  return json_answer(app::write_pending_org(*pending));
}

// The same work name goes to the sign-in method and to the cancel handle, tying both to one piece
// of work. The handle is a local that lives until the call returns, so its signal stays usable
// throughout the sign-in.
Answer onboard_complete(Invocation& call) {
  const std::string work = sign_in_work(call);
  oidc::SignInMethod method = sign_in_way(call, work);
  const app::HeldOpenCancel cancel(call.env.app, work);
  return record_answer(app::onboard_complete(call.env.app, std::move(method), call.flag("replace"), cancel.signal()));
}

Answer admin_overview(Invocation& call) { return record_answer(app::admin_overview(call.env.app, call.client())); }

Answer update_org(Invocation& call) {
  return done_answer(app::update_org(call.client(), call.record<app::OrgSettingsForm>("form")));
}

Answer add_admin(Invocation& call) { return done_answer(app::add_admin(call.client(), call.text("subject"))); }

Answer remove_admin(Invocation& call) { return done_answer(app::remove_admin(call.client(), call.text("subject"))); }

Answer policies(Invocation& call) { return record_answer(app::list_policies(call.client())); }

Answer set_policy(Invocation& call) {
  return record_answer(app::set_policy(call.client(), call.text("name"), call.record<app::Policy>("policy")));
}

Answer delete_policy(Invocation& call) { return done_answer(app::delete_policy(call.client(), call.text("name"))); }

Answer audit(Invocation& call) { return record_answer(app::audit_newest(call.client(), call.u32("limit"))); }

// beforeSeq and event may each be left out of the call; they are passed on as optionals, so
// app::audit_page sees that they are absent.
Answer audit_page(Invocation& call) {
  return record_answer(
      app::audit_page(call.client(), call.u32("limit"), call.optional_i64("beforeSeq"), call.optional_text("event")));
}

// Asks for the target file first and loads the client afterwards, so a dismissed dialog ends the
// command without touching the client. load_client returns an answer just when it refuses, and
// that answer goes back unchanged; call.client() is used after it has passed.
Answer export_audit(Invocation& call) {
  const std::filesystem::path start = app::app_dir_parent(call.env.app);
  // This body already runs on a worker of the pool, where a dialog may wait.
  const auto chosen = run_dialog(
      call, dialog::audit_trail_to_save,
      {.default_name = "tuq-audit.csv", .start_folder = start.empty() ? std::nullopt : std::optional(start)});
  // A dismissed dialog is not an error: the page gets null.
  if (!chosen) return null_answer();
  if (auto refused = load_client(call)) return std::move(*refused);
  const std::filesystem::path& path = *chosen;
  auto written = app::export_audit_trail(call.env.app, call.client(), path, call.optional_text("event"));
  if (!written) return error_answer(written.error());
  // The answer is a two-element array of the saved path and the number the export returned, such
  // as ["/tmp/tuq-audit.csv", 120]. The page reads them by position, so keep the order.
  json::Array answer;
  answer.emplace_back(path.string());
  answer.emplace_back(static_cast<std::int64_t>(*written));
  return json_answer(json::encode(json::Value(std::move(answer))));
}

Answer create_signing_key(Invocation& call) {
  return record_answer(app::create_org_signing_key(call.env.app, call.client()));
}

// Follows the same order as export_audit: dialog, then client, then the request. The chosen path
// itself is passed on, and reading the key file is left to app::register_signing_public_key.
Answer register_signing_public(Invocation& call) {
  const auto chosen = run_dialog(call, dialog::public_signing_key);
  if (!chosen) return null_answer();
  if (auto refused = load_client(call)) return std::move(*refused);
  return key_entry_answer(app::register_signing_public_key(call.client(), *chosen));
}

Answer set_key_status(Invocation& call) {
  return key_entry_answer(
      app::set_org_key_status(call.client(), call.text("keyId"), call.record<wire::KeyStatus>("status")));
}

// The pending key is looked up before the client is loaded, so its error is the one reported when
// both steps would fail. The key found here is handed to the activation, which keeps the check and
// the request on the same key.
Answer activate_encryption_key(Invocation& call) {
  // Without a key waiting to be activated nothing is asked, set up or not.
  auto pending = app::pending_key_to_activate(call.env.app);
  if (!pending) return error_answer(pending.error());
  if (auto refused = load_client(call)) return std::move(*refused);
  return key_entry_answer(app::activate_encryption_key(call.env.app, call.client(), *pending));
}

}  // namespace tuq::shell::bodies

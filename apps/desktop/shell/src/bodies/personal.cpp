// The personal account's commands: its details and its holder's name, the
// directory, e-mailed codes and the sign-in providers, passwords, the
// requests waiting for an answer, history and one sent file's rules, the
// personal send, and setting an account up on this computer by e-mailed code
// or through a provider, with new keys or those of a backup.
//
// Passwords and codes are taken from the arguments into wiped storage, and
// the argument object's copies are wiped as they are taken.

#include "sign_in_way.hpp"
#include "tuq/app/org_state.hpp"
#include "tuq/app/personal_account.hpp"
#include "tuq/app/personal_commands.hpp"
#include "tuq/client/account/personal_account_requests.hpp"
#include "tuq/client/keys/backup_file.hpp"
#include "tuq/oidc/sign_in.hpp"
#include "tuq/shell/bodies.hpp"
#include "tuq/shell/dialogs.hpp"
#include "tuq/shell/frame.hpp"

namespace tuq::shell::bodies {

namespace {

// The dialog first, then the backup opened with its recovery password: a
// wrong password is told before anything reaches the service or a browser.
using BackupOutcome = std::variant<std::monostate, app::UiError, client::AccountKeys>;
// Answers one of three outcomes: std::monostate when the dialog was cancelled, a UiError when the
// backup could not be opened, or the account keys. restore and email_restore both rule out the
// first two, in that order, before they take the keys with std::get, so a fourth alternative would
// need a branch in each of them.
BackupOutcome chosen_backup_keys(Invocation& call, const crypto::SecretBytes& recovery_password) {
  const auto path = run_dialog(call, dialog::backup_to_restore);
  // A cancelled dialog is not an error: it has an outcome of its own, which the callers turn into
  // a null answer.
  if (!path) return std::monostate{};
  auto keys = client::restore_key_backup(*path, crypto::as_text(recovery_password));
  if (!keys) return app::to_ui_error(std::move(keys.error()));
  return std::move(*keys);
}

}  // namespace

Answer account(Invocation& call) { return record_answer(app::account_details(call.client())); }

Answer account_name(Invocation& call) { return client_answer(client::fetch_account_name(call.client())); }

Answer set_account_name(Invocation& call) {
  return client_answer(client::change_account_name(call.client(), call.text("first"), call.text("last")));
}

Answer lookup(Invocation& call) { return record_answer(app::look_up_account(call.client(), call.text("email"))); }

Answer request_email_code(Invocation& call) {
  return record_answer(app::ask_email_code(call.env.app, call.text("email"), call.text("purpose")));
}

Answer providers(Invocation& call) { return record_answer(app::personal_setup_info(call.env.app)); }

Answer reset_password(Invocation& call) {
  const crypto::SecretBytes code = call.secret("code");
  const crypto::SecretBytes new_password = call.secret("newPassword");
  // Works from the app state and the e-mailed challenge with its code, and unlike change_password
  // asks neither for call.client() nor for the current password.
  return done_answer(app::reset_password(call.env.app, call.text("email"), call.text("challenge"), code, new_password));
}

Answer change_password(Invocation& call) {
  const crypto::SecretBytes current = call.secret("current");
  const crypto::SecretBytes new_password = call.secret("new");
  return client_answer(client::change_account_password(call.client(), current, new_password));
}

Answer requests(Invocation& call) { return record_answer(app::waiting_requests(call.env.app, call.client())); }

Answer approve(Invocation& call) {
  return record_answer(app::answer_request(call.client(), call.text("requestId"), client::RequestAnswer::approve));
}

Answer decline(Invocation& call) {
  return record_answer(app::answer_request(call.client(), call.text("requestId"), client::RequestAnswer::decline));
}

Answer history(Invocation& call) { return record_answer(app::personal_history(call.env.app, call.client())); }

// A mistyped id is told before the setup is looked at.
Answer file(Invocation& call) {
  auto id = app::checked_file_id(call.text("artifactId"));
  if (!id) return error_answer(id.error());
  // Comes before the first call.client() below. A refusal is already a finished answer, so it is
  // moved out and returned as it is.
  if (auto refused = load_client(call)) return std::move(*refused);
  return record_answer(app::sent_file_status(call.env.app, call.client(), *id));
}

Answer update_file(Invocation& call) {
  auto id = app::checked_file_id(call.text("artifactId"));
  if (!id) return error_answer(id.error());
  if (auto refused = load_client(call)) return std::move(*refused);
  // Decoded last: a bad id or a refused client is answered before the update's content is looked
  // at.
  const auto change = call.record<app::UpdateFileRequest>("update");
  return record_answer(app::change_sent_file(call.env.app, call.client(), *id, change));
}

Answer send_personal(Invocation& call) {
  return record_answer(app::send_personal(call.env.app, call.client(), call.record<app::PersonalSendRequest>("req")));
}

Answer sign_up(Invocation& call) {
  const auto issuer = call.optional_text("issuer");
  const bool reset = call.flag("reset");
  const bool replace = call.flag("replace");
  const std::string work = sign_in_work(call);
  oidc::SignInMethod method = sign_in_way(call, work);
  // ResetKeys and NewKeys are different types, so each side is wrapped in SignUpKeys to give the
  // conditional one common type. With reset true the sign-up gets ResetKeys, otherwise NewKeys.
  client::SignUpKeys keys = reset ? client::SignUpKeys(client::ResetKeys{}) : client::SignUpKeys(client::NewKeys{});
  // A named local, because its signal is handed to the sign-up below and has to last until that
  // call returns.
  const app::HeldOpenCancel cancel(call.env.app, work);
  return record_answer(
      app::sign_up_with_provider(call.env.app, std::move(keys), issuer, std::move(method), replace, cancel.signal()));
}

// Reads its arguments first, then runs the dialog and opens the backup, and only then prepares the
// sign-in. The keys from the backup take the place of the new or reset keys that sign_up passes.
Answer restore(Invocation& call) {
  const auto issuer = call.optional_text("issuer");
  const crypto::SecretBytes recovery_password = call.secret("password");
  const bool replace = call.flag("replace");
  BackupOutcome backup = chosen_backup_keys(call, recovery_password);
  // Cancelling the dialog ends the command here with null, before a sign-in method or a cancel
  // signal exists.
  if (std::holds_alternative<std::monostate>(backup)) return null_answer();
  if (const auto* failed = std::get_if<app::UiError>(&backup)) return error_answer(*failed);
  const std::string work = sign_in_work(call);
  oidc::SignInMethod method = sign_in_way(call, work);
  // Made only once the backup is open, so cancelling by the work's name covers the sign-in and not
  // the time the file dialog is showing.
  const app::HeldOpenCancel cancel(call.env.app, work);
  // The std::get inside can't throw: the two other alternatives have returned above. The keys are
  // moved out, so backup must not be read after this.
  return record_answer(
      app::sign_up_with_provider(call.env.app, client::RestoredKeys{std::move(std::get<client::AccountKeys>(backup))},
                                 issuer, std::move(method), replace, cancel.signal()));
}

// The e-mail counterpart of sign_up, with the same choice of keys. It has no sign-in method and no
// cancel signal, so the page's work name plays no part here.
Answer email_sign_up(Invocation& call) {
  auto form = call.record<app::EmailForm>("form");
  const bool reset = call.flag("reset");
  const bool replace = call.flag("replace");
  client::SignUpKeys keys = reset ? client::SignUpKeys(client::ResetKeys{}) : client::SignUpKeys(client::NewKeys{});
  return record_answer(app::sign_up_by_email(call.env.app, std::move(form), std::move(keys), replace));
}

Answer email_restore(Invocation& call) {
  auto form = call.record<app::EmailForm>("form");
  // The argument is called "recoveryPassword" here but "password" in restore; the page has to send
  // the name that belongs to the command.
  const crypto::SecretBytes recovery_password = call.secret("recoveryPassword");
  const bool replace = call.flag("replace");
  // Runs before the form is handed on, so a cancelled dialog or a wrong recovery password leaves
  // the e-mailed code in the form unsent.
  BackupOutcome backup = chosen_backup_keys(call, recovery_password);
  if (std::holds_alternative<std::monostate>(backup)) return null_answer();
  if (const auto* failed = std::get_if<app::UiError>(&backup)) return error_answer(*failed);
  return record_answer(app::sign_up_by_email(
      call.env.app, std::move(form), client::RestoredKeys{std::move(std::get<client::AccountKeys>(backup))}, replace));
}

}  // namespace tuq::shell::bodies

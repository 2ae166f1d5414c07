/*
 * Creates personal accounts, by email or through a sign-in provider, and saves key backups. Both
 * ways of signing up take the service settings from the application and its environment, let the
 * client library create the account, and end in the same helper, which reloads the application's
 * client. A backup needs a client that already exists and changes only the list of produced files.
 */
#include "tuq/app/personal_account.hpp"

#include <string_view>
#include <utility>

#include "tuq/client/keys/backup_file.hpp"
#include "tuq/oidc/provider_sign_up.hpp"

namespace tuq::app {
namespace {

// The new client is dropped: the application's own is built again from the
// configuration file just written, so that every later command acts as this account.
AppResult<client::AccountInfo> installed(App& app, std::expected<client::InstalledAccount, client::ClientError> done) {
  if (!done) return std::unexpected(to_ui_error(std::move(done.error())));
  client::AccountInfo info;
  {
    // The inner block ends the life of the installed account, and of the client in it, before the
    // reload builds the application's own. Only the account information is moved out to outlive
    // it.
    client::InstalledAccount account = std::move(*done);
    info = std::move(account.info);
  }
  reload_client(app);
  return info;
}

}  // namespace

AppResult<client::AccountInfo> sign_up_by_email(App& app, EmailForm form, client::SignUpKeys keys, bool replace,
                                                const client::Environment& env) {
  const client::ServiceDefaults settings = personal_service_settings(app, env);
  // The form is checked before the service is asked for anything, and the fields below are taken
  // from the checked form.
  auto checked = check_email_form(std::move(form));
  if (!checked) return std::unexpected(std::move(checked.error()));
  client::EmailSignUpForm sign_up;
  sign_up.email = std::move(checked->email);
  sign_up.password = std::move(checked->password);
  sign_up.challenge = checked->challenge;
  sign_up.code = std::move(checked->code);
  sign_up.first_name = std::move(checked->first_name);
  sign_up.last_name = std::move(checked->last_name);
  return installed(
      app, client::create_account_by_email(app.paths, app.keystore, settings, sign_up, std::move(keys), replace));
}

AppResult<client::AccountInfo> sign_up_with_provider(App& app, client::SignUpKeys keys,
                                                     const std::optional<std::string>& issuer,
                                                     oidc::SignInMethod method, bool replace,
                                                     const oidc::CancelSignal& cancel, const client::Environment& env) {
  const client::ServiceDefaults settings = personal_service_settings(app, env);
  return installed(app, oidc::create_account_with_provider(app.paths, app.keystore, settings, std::move(keys), issuer,
                                                           std::move(method), replace, cancel));
}

AppResult<void> save_backup_file(App& app, const client::ServiceClient& client, const std::filesystem::path& path,
                                 const crypto::SecretBytes& password, core::BackupCost cost) {
  if (auto saved = client::save_key_backup(client, path, crypto::as_text(password), crypto::system_random(), cost);
      !saved)
    return std::unexpected(to_ui_error(std::move(saved.error())));
  // Recorded only after the save succeeded, so a failed backup adds no path that
  // check_produced_file would accept.
  record_produced_file(app, path);
  return {};
}

}  // namespace tuq::app

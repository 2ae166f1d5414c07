/*
 * Registers or signs in to a personal account by e-mail and installs its keys on this device.
 * Local checks come first, then the check of the service, then the keys are put into the waiting
 * entry, and only then is the form sent, so the service never receives keys this device has not
 * stored. When the account turns out to hold other keys, one more request may go out with keys
 * found waiting from an earlier attempt. Both paths end in the same finishing step, which clears
 * the waiting entry once the installation has succeeded.
 */
#include "tuq/client/account/account_sign_up.hpp"

#include <filesystem>
#include <vector>

#include "tuq/crypto/secret.hpp"
#include "setup/text.hpp"
#include "tuq/client/keys/backup_file.hpp"
#include "tuq/client/setup/config.hpp"
#include "tuq/client/setup/setup.hpp"
#include "tuq/json/text.hpp"
#include "tuq/protocol/http_client.hpp"
#include "tuq/protocol/input_checks.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::client {
namespace {

namespace wire = protocol::wire;

// A name not given stays not given, while one made of white space only becomes an empty text.
std::optional<std::string> trimmed(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return std::string(json::trim_white_space(*name));
}

// Names and password of a new account; an existing one is signed in to as it is.
std::expected<void, ClientError> check_new_account(const EmailSignUpForm& form) {
  // A form lacking either name counts as a sign-in, so neither the names nor the password's
  // strength are judged.
  if (!form.first_name || !form.last_name) return {};
  if (!protocol::is_valid_person_name(*form.first_name) || !protocol::is_valid_person_name(*form.last_name))
    return std::unexpected(ClientError::service_message(std::string(person_name_message)));
  const std::vector<std::string> own_texts{form.email, *form.first_name, *form.last_name};
  const protocol::PasswordRating rating = protocol::check_password_strength(crypto::as_text(form.password), own_texts);
  if (!rating.ok) return std::unexpected(ClientError::service_message(protocol::weak_password_message(rating)));
  return {};
}

// Leaving the names out sends both fields unset even when the form has them, which limits the
// request to an account that already exists.
enum class WithNames : std::uint8_t { as_given, left_out };

// One POST of the form with these keys; a body that can't be written is told
// as that, before anything is sent.
std::expected<wire::Account, ClientError> send_email_sign_up(const protocol::HttpClient& http,
                                                             const ServiceDefaults& service,
                                                             const EmailSignUpForm& form, const AccountKeys& keys,
                                                             wire::KeysChoice choice, WithNames names) {
  wire::EmailSignUpRequest request;
  request.challenge = form.challenge;
  request.code = std::string(json::trim_white_space(crypto::as_text(form.code)));
  request.email = std::string(json::trim_white_space(form.email));
  // The password goes out exactly as typed, unlike the trimmed code and e-mail. It is cloned
  // because the form may be needed for a second request.
  request.password = form.password.clone();
  if (names == WithNames::as_given) {
    request.first_name = trimmed(form.first_name);
    request.last_name = trimmed(form.last_name);
  }
  request.signing_public = crypto::encode_signing_public_key(keys.signing.public_key());
  request.kem_public = crypto::encode_kem_public_key(keys.kem.public_key());
  request.keys = choice;
  const auto body = wire::write_email_sign_up_request(request);
  // The code sits in a plain string, which does not clear its memory when freed. Wiping it before
  // the result is checked covers the failure path too.
  crypto::wipe(crypto::MutableByteView(reinterpret_cast<std::uint8_t*>(request.code.data()), request.code.size()));
  if (!body) return std::unexpected(request_not_written(body.error()));
  auto account = protocol::fetch_record(
      http, service.service_url,
      {.method = protocol::HttpMethod::Post, .path = "/v1/accounts/email", .headers = {}, .body = body->view()},
      wire::decode_account);
  if (!account) return std::unexpected(client_error_from_service(std::move(account.error())));
  return std::move(*account);
}

}  // namespace

std::expected<void, ClientError> check_no_configuration(const ConfigPaths& paths, bool replace) {
  std::error_code error;
  // The link itself is looked at, not its target, so a dangling link at this path also counts as
  // an existing configuration.
  const auto status = std::filesystem::symlink_status(paths.config, error);
  const bool found = !error && std::filesystem::exists(status);
  if (found && !replace) return std::unexpected(ClientError::config(paths.config.string() + " exists; sign out first"));
  return {};
}

std::expected<InstalledAccount, ClientError> finish_sign_up(const ConfigPaths& paths, std::shared_ptr<KeyStore> store,
                                                            const ServiceDefaults& service,
                                                            const crypto::SigningPublicKey& registry_key,
                                                            const AccountSignIn& sign_in, PendingSignUp& pending,
                                                            const wire::Account& account, std::string_view provider) {
  // The service has accepted the keys by now; a backup of another account
  // still must not be installed under this one.
  if (auto owner = check_backup_owner(pending.keys(), account); !owner) {
    // Keys held from a backup were not carried over, so this removes their waiting entry and no
    // later attempt picks them up.
    pending.not_registered();
    return std::unexpected(std::move(owner.error()));
  }
  // A failure here leaves the keys waiting: the service holds them, and the
  // retry sends them again.
  auto installed =
      install_account_keys(paths, std::move(store), service, registry_key, sign_in, pending.keys(), account, provider);
  // The keys now have their own entries in the store, so the waiting copy is no longer needed.
  if (installed) pending.installed();
  return installed;
}

std::expected<InstalledAccount, ClientError> create_account_by_email(const ConfigPaths& paths,
                                                                     std::shared_ptr<KeyStore> store,
                                                                     const ServiceDefaults& service,
                                                                     const EmailSignUpForm& form, SignUpKeys keys,
                                                                     bool replace) {
  if (auto free = check_no_configuration(paths, replace); !free) return std::unexpected(std::move(free.error()));
  if (auto checked = check_new_account(form); !checked) return std::unexpected(std::move(checked.error()));

  auto http = protocol::build_http_client(service.dev);
  if (!http) return std::unexpected(client_error_from_service(std::move(http.error())));
  auto registry_key = check_service(*http, service.service_url, service.registry_fingerprint, service.dev);
  if (!registry_key) return std::unexpected(std::move(registry_key.error()));

  // Noted before the variant is moved from. Only a reset asks the service to replace the account's
  // keys; new and restored keys are both sent with the choice to keep.
  const bool reset = std::holds_alternative<ResetKeys>(keys);
  auto pending = PendingSignUp::hold(*store, email_sign_up_holder(form.email), std::move(keys));
  if (!pending) return std::unexpected(std::move(pending.error()));
  const AccountSignIn sign_in{
      .issuer = std::string(email_issuer), .client_id = std::string(email_client_id), .client_secret = std::nullopt};

  auto account = send_email_sign_up(*http, service, form, pending->keys(),
                                    reset ? wire::KeysChoice::reset : wire::KeysChoice::keep, WithNames::as_given);
  if (!account) {
    const ClientError& error = account.error();
    // The waiting entry survives errors that leave open whether the service registered the keys,
    // such as Unavailable. A clear refusal removes it, unless the keys were carried over from an
    // earlier attempt.
    pending->request_failed(error);
    // The account holds keys other than these fresh ones: the keys this
    // holder's entry held before may be the ones an earlier attempt of this
    // person registered, its reply lost. Only a request that can't register
    // them asks: kept keys of an existing account, no new account.
    if (error.kind() == ClientErrorKind::KeysOnAnotherDevice && pending->has_unproven()) {
      // Taking the keys empties their place in `pending`, so they are tried once at most. The
      // value is present because it was tested just above.
      std::optional<PendingSignUp> earlier = pending->take_unproven();
      auto held =
          send_email_sign_up(*http, service, form, earlier->keys(), wire::KeysChoice::keep, WithNames::left_out);
      if (held) {
        // The fresh keys had overwritten these in the waiting entry. Writing them back, and
        // remembering them as this program's own, lets a later attempt in this process send them
        // again if the installation below fails.
        if (auto kept = earlier->service_holds(); !kept) return std::unexpected(std::move(kept.error()));
        return finish_sign_up(paths, std::move(store), service, *registry_key, sign_in, *earlier, *held,
                              email_provider_name);
      }
    }
    // When the second request fails as well, its error is dropped and the first answer is
    // reported, since that one concerns the keys this sign-up set out to register.
    return std::unexpected(std::move(account.error()));
  }
  return finish_sign_up(paths, std::move(store), service, *registry_key, sign_in, *pending, *account,
                        email_provider_name);
}

}  // namespace tuq::client

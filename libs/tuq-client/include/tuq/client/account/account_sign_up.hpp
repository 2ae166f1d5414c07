#pragma once

// Creating a personal account, or setting an existing one up on this
// computer, with an e-mailed code: the same request serves a new account
// (names given, new keys), an existing one with new keys that keep or replace
// its registered ones, and an existing one with the keys of a backup. The
// device keys are in the keychain before the request is sent (PendingSignUp);
// the configuration is written once the service has accepted it.
//
// The steps shared with the sign-up through a sign-in provider (the check for
// an existing configuration, the device keys, the backup owner check and the
// installation) are here too.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "tuq/client/account/account_install.hpp"
#include "tuq/client/account/pending_sign_up.hpp"
#include "tuq/client/client_error.hpp"
#include "tuq/client/keys/device_keys.hpp"
#include "tuq/client/keys/keychain.hpp"
#include "tuq/client/setup/environment.hpp"
#include "tuq/client/setup/locations.hpp"
#include "tuq/crypto/secret.hpp"
#include "tuq/protocol/wire/account.hpp"

namespace tuq::client {

// The checked e-mail form: the challenge already 16 bytes, the names both
// given or both absent, the texts as typed. The password and the e-mailed code
// stay in wiped storage.
struct EmailSignUpForm {
  std::string email;
  crypto::SecretBytes password;  // UTF-8
  std::array<std::uint8_t, 16> challenge{};
  crypto::SecretBytes code;  // UTF-8
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
};

inline constexpr std::string_view email_client_id = "tuq";
inline constexpr std::string_view email_provider_name = "Email";
inline constexpr std::string_view person_name_message = "enter your first and last name (without @, < or >)";

// Config "{path} exists; sign out first" when the configuration file can be
// found and may not be replaced.
std::expected<void, ClientError> check_no_configuration(const ConfigPaths& paths, bool replace);

// After the service accepted the sign-up: the backup owner check, then the
// keychain entries under the account and the configuration file; the waiting
// keys go once they are installed.
std::expected<InstalledAccount, ClientError> finish_sign_up(const ConfigPaths& paths, std::shared_ptr<KeyStore> store,
                                                            const ServiceDefaults& service,
                                                            const crypto::SigningPublicKey& registry_key,
                                                            const AccountSignIn& sign_in, PendingSignUp& pending,
                                                            const protocol::wire::Account& account,
                                                            std::string_view provider);

// POST "/v1/accounts/email" (unsigned) after the local checks: existing
// configuration, names and password strength (only when names are given),
// the service and its registry key. Gives the client of the new configuration
// with the account's details.
std::expected<InstalledAccount, ClientError> create_account_by_email(const ConfigPaths& paths,
                                                                     std::shared_ptr<KeyStore> store,
                                                                     const ServiceDefaults& service,
                                                                     const EmailSignUpForm& form, SignUpKeys keys,
                                                                     bool replace);

}  // namespace tuq::client

#pragma once

// The device keys of a sign-up, kept in the keychain before the service hears
// of them: a keychain that can't keep them stops the sign-up while the service
// holds nothing, and a sign-up whose reply was lost is tried again with the
// keys the service may already hold. They wait under one entry of their own
// until they are installed under the account the service names.

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "tuq/client/client_error.hpp"
#include "tuq/client/keys/device_keys.hpp"
#include "tuq/client/keys/keychain.hpp"

namespace tuq::client {

// Where the device keys of a sign-up come from.
struct NewKeys {};    // fresh keys; the account's registered keys stay ("keep")
struct ResetKeys {};  // fresh keys that replace the registered ones ("reset")
struct RestoredKeys {
  AccountKeys keys;  // read from a backup, with its account id and e-mail
};
using SignUpKeys = std::variant<NewKeys, ResetKeys, RestoredKeys>;

// The keychain account name of the waiting keys.
inline constexpr std::string_view pending_sign_up_account = "sign-up/pending";

// Whose sign-up the waiting keys are for: the e-mail address, or the sign-in
// provider's issuer (its account is known only once the service answers).
std::string email_sign_up_holder(std::string_view email);
std::string provider_sign_up_holder(std::string_view issuer);

class PendingSignUp {
 public:
  // The keys of this sign-up, stored and read back: the backup's for
  // Restored; for New and Reset those a sign-up of the same holder left
  // waiting, else fresh ones.
  static std::expected<PendingSignUp, ClientError> hold(KeyStore& store, std::string_view holder, SignUpKeys keys);

  [[nodiscard]] const AccountKeys& keys() const noexcept { return keys_; }

  // Nothing reached the service, or it refused: keys made for this attempt
  // go; keys carried over from a lost reply stay for the next one.
  void not_registered();
  // The request failed: a refusal is `not_registered`; a reply that never
  // came (or can't be read) leaves the keys waiting, since the service may
  // have registered them.
  void request_failed(const ClientError& error);
  // The keys are installed under the account: the waiting entry goes.
  void installed();

 private:
  PendingSignUp(KeyStore& store, AccountKeys keys, bool carried_over)
      : store_(&store), keys_(std::move(keys)), carried_over_(carried_over) {}

  KeyStore* store_;
  AccountKeys keys_;
  bool carried_over_;
};

}  // namespace tuq::client

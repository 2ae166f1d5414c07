#pragma once

// The device keys of a sign-up, kept in the keychain before the service hears
// of them: a keychain that can't keep them stops the sign-up while the service
// holds nothing, and a sign-up whose reply was lost is tried again with the
// keys the service may already hold. They wait under one entry of their own
// until they are installed under the account the service names.
//
// Any program of the person's session can write that entry, so keys found
// there are taken only when this process wrote them, or when the service
// shows it already holds them for this holder (a reply of this person's
// earlier attempt that was lost). Keys of elsewhere are never sent in a
// request that could register them.

#include <expected>
#include <optional>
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

// The waiting entry, as any program of the person's session may have written
// it: its format byte, the signing key's and the encryption key's keychain
// values (kind byte, then secret) each after a two-byte little-endian length,
// then the holder's text. Reading gives the two keychain values of an entry
// written for `holder`; nothing for another holder's entry or one this
// program can't read, which a sign-up then writes anew.
struct WaitingEntry {
  crypto::ByteView signing;
  crypto::ByteView kem;
};
std::optional<WaitingEntry> read_waiting_entry(crypto::ByteView value, std::string_view holder);
crypto::SecretBytes waiting_entry_value(const WaitingEntry& entry, std::string_view holder);

class PendingSignUp {
 public:
  // The keys of this sign-up, stored and read back: the backup's for
  // Restored; for New and Reset those a sign-up of the same holder in this
  // process left waiting, else fresh ones.
  static std::expected<PendingSignUp, ClientError> hold(KeyStore& store, std::string_view holder, SignUpKeys keys);

  [[nodiscard]] const AccountKeys& keys() const noexcept { return keys_; }

  // Keys of this holder that the entry held although this process did not
  // write them (New only): for a request that can't register them, made
  // once the service refused the fresh keys because the account holds
  // others. Taken once.
  [[nodiscard]] bool has_unproven() const noexcept;
  std::optional<PendingSignUp> take_unproven();
  // The service accepted these keys as the account's own: they wait under
  // the entry, as this process's, until they are installed.
  std::expected<void, ClientError> service_holds();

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
  std::string owner_;
  std::optional<AccountKeys> unproven_;
};

}  // namespace tuq::client

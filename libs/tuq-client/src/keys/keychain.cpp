/*
 * Keeps secrets in the system's credential store and remembers in memory what it has read,
 * written, deleted or failed to read. One mutex guards both the remembered entries and the
 * remembered failures, and it stays held during calls to the store, so callers wait for one
 * another. A read looks in memory first, while a write or delete goes to the store first and
 * updates memory only when that succeeds. A store must not call back into the same keychain, as
 * the mutex can't be taken twice.
 */
#include "tuq/client/keys/keychain.hpp"

#include <utility>

#include "fatal_lock.hpp"

namespace tuq::client {
namespace {

// Printed in the fatal message if something throws while the lock is held.
constexpr const char* keychain_lock_name = "keychain";

// A store that can't be reached, or can't keep what it is given, is one the
// person must unlock or set up; a read or a delete that fails is told by its
// step and the store's text.
ClientError store_error(CredentialStoreFailure failure, std::string_view doing) {
  if (failure.unavailable) return ClientError::Keychain{.detail = std::move(failure.text)};
  return ClientError::other(std::string(doing) + ": " + failure.text);
}

// Every failure to write is told as a keychain one, whether or not the store was reachable, unlike
// the reads and deletes that go through store_error.
ClientError not_stored(std::string detail) { return ClientError::Keychain{.detail = std::move(detail)}; }

// Copies are made by hand with clone, so that the caller and the memory each own a separate
// secret.
std::optional<crypto::SecretBytes> copy_of(const std::optional<crypto::SecretBytes>& value) {
  if (!value) return std::nullopt;
  return value->clone();
}

// Replacing a SecretBytes wipes the one it replaces.
template <typename Map>
void remember(Map& entries, std::string_view account, std::optional<crypto::SecretBytes> value) {
  // The lookup uses the view directly; a string for the name is made only when a new entry is
  // added.
  if (auto found = entries.find(account); found != entries.end()) {
    found->second = std::move(value);
  } else {
    entries.emplace(std::string(account), std::move(value));
  }
}

template <typename Map>
void forget(Map& map, std::string_view account) {
  if (auto found = map.find(account); found != map.end()) map.erase(found);
}

}  // namespace

SystemKeychain::SystemKeychain(std::unique_ptr<CredentialStore> store, const Clock& clock,
                               std::chrono::nanoseconds failure_memory)
    : store_(std::move(store)), clock_(clock), failure_memory_(failure_memory) {}

// Answers from the remembered entries, then from a recent failure, and only then asks the store. A
// remembered empty value counts as an answer, so a missing entry is looked up only once.
std::expected<std::optional<crypto::SecretBytes>, ClientError> SystemKeychain::get(std::string_view account) {
  return detail::under_lock(mutex_, keychain_lock_name,
                            [&]() -> std::expected<std::optional<crypto::SecretBytes>, ClientError> {
                              if (auto found = entries_.find(account); found != entries_.end())
                                return copy_of(found->second);
                              if (auto failed = failures_.find(account); failed != failures_.end()) {
                                // With a memory of 5 seconds, a failure at second 10 is repeated
                                // until just before second 15, and then the store is asked again.
                                // With a memory of zero every call asks.
                                if (clock_.now() - failed->second.at < failure_memory_)
                                  return std::unexpected(failed->second.error);
                              }
                              auto read = store_->read_entry(account);
                              if (!read) {
                                ClientError error = store_error(std::move(read.error()), "reading the keychain");
                                // The clock is read after the store has answered, so a slow
                                // failure is still remembered for the full time.
                                Failure failure{.at = clock_.now(), .error = error};
                                if (auto failed = failures_.find(account); failed != failures_.end()) {
                                  failed->second = std::move(failure);
                                } else {
                                  failures_.emplace(std::string(account), std::move(failure));
                                }
                                return std::unexpected(std::move(error));
                              }
                              forget(failures_, account);
                              // The memory takes a copy because the value just read is moved out
                              // to the caller on the next line.
                              remember(entries_, account, copy_of(*read));
                              return std::move(*read);
                            });
}

std::expected<void, ClientError> SystemKeychain::set(std::string_view account, const crypto::SecretBytes& secret) {
  return detail::under_lock(mutex_, keychain_lock_name, [&]() -> std::expected<void, ClientError> {
    auto written = store_->write_entry(account, secret);
    if (!written) return std::unexpected(not_stored("writing the keychain: " + written.error().text));
    // Read back from the store itself: a keyring that answers yes and keeps
    // nothing would otherwise be found out only when the key is needed.
    auto read = store_->read_entry(account);
    if (!read) return std::unexpected(not_stored("reading back from the keychain: " + read.error().text));
    // An entry that has vanished fails just like one that differs. The comparison is the
    // constant-time one, as both sides are secrets.
    if (!*read || !crypto::compare_bytes_ct((*read)->view(), secret.view()))
      return std::unexpected(not_stored("the keychain did not keep what was written"));
    // The old failure must go too, or it would linger and come into play if the entry were ever
    // dropped from memory.
    forget(failures_, account);
    remember(entries_, account, secret.clone());
    return {};
  });
}

std::expected<void, ClientError> SystemKeychain::remove(std::string_view account) {
  return detail::under_lock(mutex_, keychain_lock_name, [&]() -> std::expected<void, ClientError> {
    auto deleted = store_->delete_entry(account);
    if (!deleted) return std::unexpected(store_error(std::move(deleted.error()), "deleting from the keychain"));
    forget(failures_, account);
    // The absence is remembered, not just the old value dropped, so a later read says there is no
    // entry without asking the store.
    remember(entries_, account, std::nullopt);
    return {};
  });
}

// The first call builds the keychain, and later calls return the same one. Sharing matters: with
// two keychains, a write through one would leave the other's memory out of date.
std::shared_ptr<KeyStore> shared_keychain() {
  static const std::shared_ptr<KeyStore> keychain = std::make_shared<SystemKeychain>(secret_service_store());
  return keychain;
}

std::string signing_key_account(std::string_view organisation, std::string_view key_id_hex) {
  return std::string(organisation) + "/" + std::string(key_id_hex);
}

// The "kem-" mark keeps encryption entries apart from signing ones. It can't be confused with the
// start of a signing key's ID, because "k" is not a hex digit.
std::string kem_key_account(std::string_view organisation, std::string_view key_id_hex) {
  return std::string(organisation) + "/kem-" + std::string(key_id_hex);
}

}  // namespace tuq::client

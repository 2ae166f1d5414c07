/*
 * Keeps credentials in an in-memory map that the store and the test share, so a test can seed,
 * break and inspect what a keychain sees. Every operation takes the shared mutex, and each store
 * operation counts the call before it looks at an injected failure, so failed calls are counted
 * too. Only then does it touch the map.
 */
#include "client/memory_credential_store.hpp"

namespace tuq::client::testing {

// Goes straight to the map, so seeding neither moves the counters nor meets an injected failure.
void MemoryCredentials::put(std::string_view account, crypto::ByteView value) {
  std::lock_guard guard(mutex);
  entries.insert_or_assign(std::string(account), crypto::SecretBytes(value));
}

std::optional<crypto::Bytes> MemoryCredentials::value_of(std::string_view account) {
  std::lock_guard guard(mutex);
  auto found = entries.find(account);
  if (found == entries.end()) return std::nullopt;
  return crypto::Bytes(found->second.view().begin(), found->second.view().end());
}

int MemoryCredentials::read_count() {
  std::lock_guard guard(mutex);
  return reads;
}

std::expected<std::optional<crypto::SecretBytes>, CredentialStoreFailure> MemoryCredentialStore::read_entry(
    std::string_view account) {
  std::lock_guard guard(credentials_->mutex);
  ++credentials_->reads;
  // The failure is copied out and stays set, so reads keep failing until the test clears it.
  if (credentials_->read_failure) return std::unexpected(*credentials_->read_failure);
  auto found = credentials_->entries.find(account);
  if (found == credentials_->entries.end()) return std::nullopt;
  return std::optional<crypto::SecretBytes>(found->second.clone());
}

std::expected<void, CredentialStoreFailure> MemoryCredentialStore::write_entry(std::string_view account,
                                                                               const crypto::SecretBytes& secret) {
  std::lock_guard guard(credentials_->mutex);
  ++credentials_->writes;
  const auto& under = credentials_->write_failure_under;
  // With a prefix of "a/", a write to "a/x" fails while one to "b/x" is kept.
  if (credentials_->write_failure && (!under || account.starts_with(*under)))
    return std::unexpected(*credentials_->write_failure);
  // An older value of the account stays in place and is what later reads return.
  if (credentials_->forgets_writes) return {};
  crypto::SecretBytes kept = secret.clone();
  // A keyring that mangles what it keeps: the last byte comes back changed.
  if (credentials_->alters_writes && !kept.empty()) kept[kept.size() - 1] ^= 0x01;
  credentials_->entries.insert_or_assign(std::string(account), std::move(kept));
  return {};
}

std::expected<void, CredentialStoreFailure> MemoryCredentialStore::delete_entry(std::string_view account) {
  std::lock_guard guard(credentials_->mutex);
  ++credentials_->deletes;
  if (credentials_->delete_failure) return std::unexpected(*credentials_->delete_failure);
  // Deleting an absent account succeeds.
  if (auto found = credentials_->entries.find(account); found != credentials_->entries.end()) {
    credentials_->entries.erase(found);
  }
  return {};
}

// The store can take `credentials` here because that member is declared before `keychain` and so
// is already built.
MemoryKeychain::MemoryKeychain(const Clock& clock)
    : keychain(std::make_shared<SystemKeychain>(std::make_unique<MemoryCredentialStore>(credentials), clock)) {}

}  // namespace tuq::client::testing

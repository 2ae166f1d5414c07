#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tuq/client/keys/keychain.hpp"

namespace tuq::client::testing {

// The entries and counters of a MemoryCredentialStore, shared with the test
// that handed the store to a keychain.
struct MemoryCredentials {
  std::mutex mutex;
  std::map<std::string, crypto::SecretBytes, std::less<>> entries;
  int reads = 0;
  int writes = 0;
  int deletes = 0;
  // When set, the next operations of that kind fail with it.
  std::optional<CredentialStoreFailure> read_failure;
  std::optional<CredentialStoreFailure> write_failure;
  std::optional<CredentialStoreFailure> delete_failure;
  // When set, write_failure meets only the account names that begin with it.
  std::optional<std::string> write_failure_under;
  // Writes are answered as done and kept nowhere: a keyring that lost them.
  bool forgets_writes = false;
  // Writes are kept with other bytes than were given.
  bool alters_writes = false;

  void put(std::string_view account, crypto::ByteView value);
  [[nodiscard]] std::optional<crypto::Bytes> value_of(std::string_view account);
  [[nodiscard]] int read_count();
};

// A credential store kept in memory, with call counters and injectable failures.
class MemoryCredentialStore final : public CredentialStore {
 public:
  explicit MemoryCredentialStore(std::shared_ptr<MemoryCredentials> credentials)
      : credentials_(std::move(credentials)) {}

  std::expected<std::optional<crypto::SecretBytes>, CredentialStoreFailure> read_entry(
      std::string_view account) override;
  std::expected<void, CredentialStoreFailure> write_entry(std::string_view account,
                                                          const crypto::SecretBytes& secret) override;
  std::expected<void, CredentialStoreFailure> delete_entry(std::string_view account) override;

 private:
  std::shared_ptr<MemoryCredentials> credentials_;
};

// A keychain over fresh in-memory credentials, for tests that only need a KeyStore.
struct MemoryKeychain {
  std::shared_ptr<MemoryCredentials> credentials = std::make_shared<MemoryCredentials>();
  std::shared_ptr<SystemKeychain> keychain;

  explicit MemoryKeychain(const Clock& clock = system_boot_clock());
};

}  // namespace tuq::client::testing

#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/client/client_error.hpp"
#include "tuq/client/keys/boot_clock.hpp"
#include "tuq/crypto/secret.hpp"

namespace tuq::client {

// The service name under which every keychain entry of the program is kept.
inline constexpr std::string_view keychain_service = "org.tuq.desktop";

// Where the client reads and writes the device's secret keys, by account name
// ("{org}/{key id}" for a signing key, "{org}/kem-{key id}" for an encryption key).
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // Nothing when there is no such entry.
  virtual std::expected<std::optional<crypto::SecretBytes>, ClientError> get(std::string_view account) = 0;
  virtual std::expected<void, ClientError> set(std::string_view account, const crypto::SecretBytes& secret) = 0;
  // Deleting an absent entry succeeds.
  virtual std::expected<void, ClientError> remove(std::string_view account) = 0;
};

// How a credential store failed: it could not be reached at all, or the
// operation itself failed. `text` is the store's own description.
struct CredentialStoreFailure {
  bool unavailable;
  std::string text;
};

// The platform's credential store, one call per operation, entries addressed by
// keychain_service and the account name; values are byte strings.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::expected<std::optional<crypto::SecretBytes>, CredentialStoreFailure> read_entry(
      std::string_view account) = 0;
  virtual std::expected<void, CredentialStoreFailure> write_entry(std::string_view account,
                                                                  const crypto::SecretBytes& secret) = 0;
  // Removing an absent entry succeeds.
  virtual std::expected<void, CredentialStoreFailure> delete_entry(std::string_view account) = 0;
};

// The Secret Service (GNOME Keyring, KWallet) through libsecret.
std::unique_ptr<CredentialStore> secret_service_store();

// The key store over a credential store. What it reads, writes or deletes is
// remembered for the life of the object, so a secret reaches the store once;
// a failed read is answered from memory for `failure_memory`. A write is read
// back from the store before it counts as done. One mutex is held
// across each store call, so the calls of the process are serialised.
class SystemKeychain final : public KeyStore {
 public:
  static constexpr std::chrono::seconds default_failure_memory{60};

  explicit SystemKeychain(std::unique_ptr<CredentialStore> store, const Clock& clock = system_boot_clock(),
                          std::chrono::nanoseconds failure_memory = default_failure_memory);

  std::expected<std::optional<crypto::SecretBytes>, ClientError> get(std::string_view account) override;
  std::expected<void, ClientError> set(std::string_view account, const crypto::SecretBytes& secret) override;
  std::expected<void, ClientError> remove(std::string_view account) override;

 private:
  struct Failure {
    BootInstant at;
    ClientError error;
  };

  std::unique_ptr<CredentialStore> store_;
  const Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, std::optional<crypto::SecretBytes>, std::less<>> entries_;
  std::map<std::string, Failure, std::less<>> failures_;
  std::chrono::nanoseconds failure_memory_;
};

// The process-wide keychain over the Secret Service, made on first use.
std::shared_ptr<KeyStore> shared_keychain();

// The account names of the two kinds of entry.
std::string signing_key_account(std::string_view organisation, std::string_view key_id_hex);
std::string kem_key_account(std::string_view organisation, std::string_view key_id_hex);

}  // namespace tuq::client

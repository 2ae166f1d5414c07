#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "tuq/client/client_error.hpp"
#include "tuq/client/keys/keychain.hpp"
#include "tuq/crypto/keys.hpp"

namespace tuq::client {

// Where a signing secret key lives, as the configuration and the preferences
// name it: "keychain:{organisation}/{key id}", or any other text as a key file's path.
class KeyRef {
 public:
  struct Keychain {
    std::string organisation;
    std::string key_id;  // 32 lower-case hex digits
  };
  struct File {
    std::filesystem::path path;
  };
  using Value = std::variant<Keychain, File>;

  template <typename Alternative>
    requires std::is_constructible_v<Value, Alternative&&>
  KeyRef(Alternative&& value)  // either place is a KeyRef
      : value_(std::forward<Alternative>(value)) {}

  [[nodiscard]] const Value& value() const noexcept { return value_; }
  [[nodiscard]] const Keychain* keychain() const noexcept { return std::get_if<Keychain>(&value_); }
  [[nodiscard]] const File* file() const noexcept { return std::get_if<File>(&value_); }

 private:
  Value value_;
};

inline constexpr std::string_view keychain_ref_prefix = "keychain:";

// A text that begins with "keychain:" (exact case) must go on with an
// identifier, "/" and 32 hex digits; any other text is a key file's path.
std::expected<KeyRef, ClientError> parse_key_ref(std::string_view text);
std::string fmt_key_ref(const KeyRef& ref);
std::string keychain_key_ref_text(std::string_view organisation, std::string_view key_id_hex);

// A signing key with the organisation or account it belongs to.
struct LoadedSigningKey {
  crypto::SigningSecretKey key;
  std::string owner;
};

// What storing a signing key gives back.
struct StoredSigningKey {
  std::string organisation;
  std::string key_id;  // 32 lower-case hex digits
  crypto::SigningPublicKey public_key;
};

std::expected<LoadedSigningKey, ClientError> load_signing_key(KeyStore& store, const KeyRef& ref);
std::expected<crypto::KemSecretKey, ClientError> load_encryption_key(KeyStore& store, std::string_view organisation,
                                                                     std::string_view key_id_hex);

std::expected<StoredSigningKey, ClientError> store_signing_key_in_keychain(KeyStore& store,
                                                                           std::string_view organisation,
                                                                           const crypto::SigningSecretKey& key);
// Gives the key id as 32 lower-case hex digits.
std::expected<std::string, ClientError> store_kem_key_in_keychain(KeyStore& store, std::string_view organisation,
                                                                  const crypto::KemSecretKey& key);
// Makes a new "ed25519-mldsa87-slhdsa" signing key and stores it.
std::expected<StoredSigningKey, ClientError> create_keychain_signing_key(KeyStore& store,
                                                                         std::string_view organisation);
// Removes a keychain key; a key file is left alone.
std::expected<void, ClientError> delete_keychain_key(KeyStore& store, const KeyRef& ref);

}  // namespace tuq::client

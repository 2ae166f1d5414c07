#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "tuq/client/client_error.hpp"
#include "tuq/client/keys/key_ref.hpp"
#include "tuq/client/keys/keychain.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/protocol/wire/org.hpp"

namespace tuq::client {

// A new signing key of kind "ed25519-mldsa87-slhdsa" from 160 fresh random bytes.
crypto::SigningSecretKey new_signing_key(crypto::RandomSource& random = crypto::system_random());
// A new encryption key of kind "mlkem1024-p384" from a fresh 32-byte seed.
crypto::KemSecretKey new_kem_key(crypto::RandomSource& random = crypto::system_random());

// The keys of a personal account on this device. Keys read from a backup also
// carry the backup's account id and e-mail; new keys carry neither.
struct AccountKeys {
  crypto::SigningSecretKey signing;
  crypto::KemSecretKey kem;
  std::optional<std::string> account;
  std::optional<std::string> email;
};

AccountKeys generate_account_keys(crypto::RandomSource& random = crypto::system_random());

// 32 hex digits of either case, white space around them allowed.
std::expected<std::array<std::uint8_t, 16>, ClientError> parse_hex_id(std::string_view text);

// The key id (32 lower-case hex digits) of the signing key a reference names.
std::expected<std::string, ClientError> keychain_signing_key_id(KeyStore& store, const KeyRef& ref);

// A signing key moved from a key file into the keychain.
struct ImportedSigningKey {
  std::string key_ref;  // "keychain:{owner}/{key id}"
  std::string key_id;   // 32 lower-case hex digits
};

// Moves a signing secret key file of the configured organisation into the
// keychain; a file of any other owner is refused.
std::expected<ImportedSigningKey, ClientError> import_signing_key_file(std::string_view configured_org_id,
                                                                       KeyStore& store,
                                                                       const std::filesystem::path& path);

// The key files of a new encryption key for the organisation's key agent,
// with what this computer made: its public key and when, so that the key
// activated is the one made here, whatever its file holds by then.
struct ExportedKemKey {
  std::string key_id;  // 32 lower-case hex digits
  std::filesystem::path secret_file;
  std::filesystem::path public_file;
  crypto::Bytes public_key = {};  // encoded; empty for a key noted before it was kept
  std::int64_t made_at = 0;       // Unix seconds; 0 when not known
};

// Makes a new "mlkem1024-p384" key and writes it into `folder` as
// "{org}-{first 8 digits of its id}.kem.key" and ".kem.pub", each created new,
// through the folder held as a chosen folder is (hold_chosen_folder): one
// another user owns or can write to is refused before the key is made. The
// secret file is named only after the public one (save_pair_in_folder).
std::expected<ExportedKemKey, ClientError> write_agent_kem_key_files(
    std::string_view configured_org_id, const std::filesystem::path& folder,
    crypto::RandomSource& random = crypto::system_random());

// An organisation's encryption key as its overview lists it.
struct OrgEncryptionKey {
  crypto::KeyKind kind;
  crypto::KeyId key_id;
  crypto::Bytes public_key;
};

// The active encryption keys among an organisation overview's `keys`, in its
// order: those an activation of a new encryption key retires.
std::vector<OrgEncryptionKey> org_encryption_keys(std::span<const protocol::wire::KeyDetail> keys);

// How a file's sender is shown: "{display name} <{e-mail}>" when the sender's
// registry record carries an account e-mail other than its display name,
// otherwise the display name alone.
std::string sender_label(std::string_view display_name, const std::optional<std::string>& account_email);

}  // namespace tuq::client

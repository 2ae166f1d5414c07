#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/client/client_error.hpp"
#include "tuq/client/key_ref.hpp"
#include "tuq/client/keychain.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/crypto/random.hpp"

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

// How a file's sender is shown: "{display name} <{e-mail}>" when the sender's
// registry record carries an account e-mail other than its display name,
// otherwise the display name alone.
std::string sender_label(std::string_view display_name, const std::optional<std::string>& account_email);

}  // namespace tuq::client

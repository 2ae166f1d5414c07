#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "tuq/core/error.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/crypto/secret.hpp"
#include "tuq/format/header.hpp"

namespace tuq::core {

inline constexpr std::size_t max_key_file_size = 8192;

// What a key file holds; the order is the type's number.
enum class KeyFileType : std::uint8_t {
  Ed25519Secret,
  Ed25519Public,
  HybridSigningSecret,
  HybridSigningPublic,
  X25519Secret,
  X25519Public,
  XWingSecret,
  XWingPublic,
  MaxSigningSecret,
  MaxSigningPublic,
  MaxKemSecret,
  MaxKemPublic,
};

using AcceptedKeyFileTypes = std::array<KeyFileType, 3>;
inline constexpr AcceptedKeyFileTypes signing_secret_file_types = {
    KeyFileType::Ed25519Secret, KeyFileType::HybridSigningSecret, KeyFileType::MaxSigningSecret};
inline constexpr AcceptedKeyFileTypes signing_public_file_types = {
    KeyFileType::Ed25519Public, KeyFileType::HybridSigningPublic, KeyFileType::MaxSigningPublic};
inline constexpr AcceptedKeyFileTypes kem_public_file_types = {KeyFileType::X25519Public, KeyFileType::XWingPublic,
                                                               KeyFileType::MaxKemPublic};

// "Ed25519Secret": how messages name a type.
std::string_view key_file_type_value_name(KeyFileType type) noexcept;
crypto::KeyKind key_file_type_kind(KeyFileType type) noexcept;
bool key_file_type_is_secret(KeyFileType type) noexcept;
KeyFileType key_file_type_for(crypto::KeyKind kind, bool secret) noexcept;

struct KeyFileContents {
  format::Identifier owner;
  crypto::SecretBytes key;
  std::string key_id;
  KeyFileType type;
};

// The checks of a key file's text, without the file system (the reader's core).
CoreResult<KeyFileContents> parse_key_file(crypto::ByteView text, const AcceptedKeyFileTypes& accepted);
CoreResult<KeyFileContents> read_key_file(const std::filesystem::path& path, const AcceptedKeyFileTypes& accepted);
CoreResult<void> check_key_file_id(std::string_view key_id, const crypto::KeyId& computed);

struct SigningSecretFile {
  format::Identifier owner;
  crypto::SigningSecretKey key;
};
struct SigningPublicFile {
  format::Identifier owner;
  crypto::SigningPublicKey key;
};
struct KemPublicFile {
  format::Identifier owner;
  crypto::KemPublicKey key;
};

CoreResult<SigningSecretFile> load_signing_secret_file(const std::filesystem::path& path);
CoreResult<SigningPublicFile> load_signing_public_file(const std::filesystem::path& path);
CoreResult<KemPublicFile> load_kem_public_file(const std::filesystem::path& path);

// The text of a key file (pretty JSON and a line break), for a caller that
// writes it where it decides; wiped when it goes, as it may hold a secret.
CoreResult<crypto::SecretBytes> key_file_text(KeyFileType type, const format::Identifier& owner,
                                              const crypto::KeyId& key_id, crypto::ByteView key);
// Creates the file new (never over an existing one), whole or not at all
// (see new_file.hpp). A secret key file is readable by its owner only.
CoreResult<void> write_key_file(const std::filesystem::path& path, KeyFileType type, const format::Identifier& owner,
                                const crypto::KeyId& key_id, crypto::ByteView key);
// Writes "<base>.kem.key" (the seed) and then "<base>.kem.pub"; when the
// second fails, the first is removed again: the pair exists whole or not at all.
CoreResult<void> export_kem_key_files(const std::filesystem::path& base, const format::Identifier& owner,
                                      const crypto::KemSecretKey& key);

}  // namespace tuq::core

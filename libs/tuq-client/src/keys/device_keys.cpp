#include "tuq/client/files/temporary_file.hpp"
#include "tuq/client/files/work_notes.hpp"
#include "tuq/client/keys/device_keys.hpp"

#include <cstdio>
#include <cstdlib>

#include "key_files.hpp"
#include "tuq/core/key_file.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/format/header.hpp"
#include "tuq/json/text.hpp"

namespace tuq::client {
namespace {

// Fresh seeds of the right length always make a key; anything else is a broken build.
template <typename Key>
Key made_or_stop(crypto::CryptoResult<Key> key, const char* what) {
  if (!key) {
    std::fprintf(stderr, "fatal: making a new %s failed: %s\n", what, key.error().message().c_str());
    std::abort();
  }
  return std::move(*key);
}

}  // namespace

crypto::SigningSecretKey new_signing_key(crypto::RandomSource& random) {
  return made_or_stop(crypto::generate_signing_secret_key(crypto::KeyKind::Ed25519MlDsa87SlhDsa, random),
                      "signing key");
}

crypto::KemSecretKey new_kem_key(crypto::RandomSource& random) {
  return made_or_stop(crypto::generate_kem_secret_key(crypto::KeyKind::MlKem1024P384, random), "encryption key");
}

AccountKeys generate_account_keys(crypto::RandomSource& random) {
  crypto::SigningSecretKey signing = new_signing_key(random);
  crypto::KemSecretKey kem = new_kem_key(random);
  return AccountKeys{
      .signing = std::move(signing), .kem = std::move(kem), .account = std::nullopt, .email = std::nullopt};
}

std::expected<std::array<std::uint8_t, 16>, ClientError> parse_hex_id(std::string_view text) {
  const std::string_view digits = json::trim_white_space(text);
  const auto invalid = [] { return std::unexpected(ClientError::config("IDs are 32 hex characters")); };
  const std::optional<crypto::KeyId> id = crypto::KeyId::from_hex(digits);
  if (!id) return invalid();
  return id->bytes;
}

std::expected<std::string, ClientError> keychain_signing_key_id(KeyStore& store, const KeyRef& ref) {
  auto loaded = load_signing_key(store, ref);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return crypto::compute_signing_key_id(crypto::derive_signing_public_key(loaded->key)).hex();
}

std::expected<ImportedSigningKey, ClientError> import_signing_key_file(std::string_view configured_org_id,
                                                                       KeyStore& store,
                                                                       const std::filesystem::path& path) {
  // Read once: the key that was checked is the key that is stored.
  auto loaded = detail::load_signing_key_file(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (loaded->owner != configured_org_id) {
    return std::unexpected(ClientError::config(path.string() + " belongs to " + loaded->owner + ", not " +
                                               std::string(configured_org_id)));
  }
  auto stored = store_signing_key_in_keychain(store, loaded->owner, loaded->key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return ImportedSigningKey{.key_ref = keychain_key_ref_text(stored->organisation, stored->key_id),
                            .key_id = stored->key_id};
}

std::expected<ExportedKemKey, ClientError> write_agent_kem_key_files(std::string_view configured_org_id,
                                                                     const std::filesystem::path& folder,
                                                                     crypto::RandomSource& random) {
  auto owner = format::parse_identifier(configured_org_id);
  if (!owner) return std::unexpected(ClientError::config("invalid org_id"));
  const crypto::KemSecretKey key = new_kem_key(random);
  std::string key_id = crypto::compute_kem_key_id(key.public_key()).hex();
  const std::string base_name = owner->text() + "-" + key_id.substr(0, 8);
  if (auto written = core::export_kem_key_files(folder / base_name, *owner, key); !written) {
    // Named by the key file, so that a full disk or a read-only folder says where.
    const std::string shown = display_path(folder / (base_name + ".kem.key"));
    const std::error_code code = written.error().io_error();
    if (is_work_notes_failure(code)) return std::unexpected(work_notes_error(code));
    if (code) return std::unexpected(ClientError::io(code, "writing the key files: " + shown + ": " + code.message()));
    return std::unexpected(ClientError::other("writing the key files: " + shown + ": " + written.error().message()));
  }
  return ExportedKemKey{.key_id = std::move(key_id),
                        .secret_file = folder / (base_name + ".kem.key"),
                        .public_file = folder / (base_name + ".kem.pub")};
}

std::vector<OrgEncryptionKey> org_encryption_keys(std::span<const protocol::wire::KeyDetail> keys) {
  std::vector<OrgEncryptionKey> active;
  for (const auto& entry : keys) {
    if (!crypto::is_kem_kind(entry.kind) || entry.status != protocol::wire::KeyStatus::active) continue;
    active.push_back({entry.kind, crypto::KeyId{entry.key_id}, entry.public_key});
  }
  return active;
}

std::string sender_label(std::string_view display_name, const std::optional<std::string>& account_email) {
  if (account_email && *account_email != display_name) return std::string(display_name) + " <" + *account_email + ">";
  return std::string(display_name);
}

}  // namespace tuq::client

/*
 * Turns key references into keys and keeps keys in the keychain. A reference is either a file path
 * or an organization and key ID, and loading follows whichever it is. Keychain entries are named
 * by organization and ID, and each holds a kind byte followed by the secret. Storing works out the
 * ID from the key, and loading works it out again and compares, so an entry that doesn't hold the
 * key its name promises is refused.
 */
#include "tuq/client/keys/key_ref.hpp"

#include <algorithm>

#include "key_files.hpp"
#include "keychain_entry.hpp"
#include "tuq/client/keys/device_keys.hpp"
#include "tuq/crypto/bytes.hpp"
#include "tuq/format/header.hpp"
#include "tuq/json/text.hpp"

namespace tuq::client {
namespace {

using detail::entry_value;
using detail::kind_of_entry;

// Each loader gives a single text for a bad entry, whichever of its checks failed.
constexpr std::string_view not_a_signing_entry = "the keychain entry is not a valid TUQ signing key";
constexpr std::string_view not_an_encryption_entry = "the keychain entry is not a valid TUQ encryption key";

ClientError invalid_organisation(std::string_view organisation) {
  return ClientError::config("invalid organization " + std::string(organisation));
}

// Splits an entry into its kind byte and the secret after it, then proves the key is the one asked
// for.
std::expected<crypto::SigningSecretKey, ClientError> signing_key_of_entry(const crypto::SecretBytes& value,
                                                                          std::string_view key_id_hex) {
  auto kind = kind_of_entry(value.view());
  if (!kind) return std::unexpected(ClientError::other(std::string(not_a_signing_entry)));
  auto key = crypto::parse_signing_secret_key(*kind, value.view().subspan(1));
  if (!key) return std::unexpected(ClientError::other(std::string(not_a_signing_entry)));
  // An entry can parse well and still be another key stored under this name. Without this
  // comparison the caller would sign with a key it didn't ask for.
  if (crypto::compute_signing_key_id(crypto::derive_signing_public_key(*key)).hex() != key_id_hex) {
    return std::unexpected(ClientError::other(std::string(not_a_signing_entry)));
  }
  return std::move(*key);
}

}  // namespace

// Text without the keychain prefix is taken as a file path as it stands, so a mistyped prefix
// gives a path and not an error here. After the prefix come an organization, a slash and 32 hex
// characters.
std::expected<KeyRef, ClientError> parse_key_ref(std::string_view text) {
  if (!text.starts_with(keychain_ref_prefix)) return KeyRef::File{std::filesystem::path(std::string(text))};
  const auto invalid = [&] {
    return std::unexpected(ClientError::config("invalid key reference " + std::string(text)));
  };
  const std::string_view rest = text.substr(keychain_ref_prefix.size());
  // The first slash splits the text, so a second one ends up in the key ID: "acme/12/34" gives the
  // ID "12/34", which fails the check below.
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return invalid();
  const std::string_view organisation = rest.substr(0, slash);
  const std::string_view key_id = rest.substr(slash + 1);
  if (!format::is_valid_identifier(organisation)) return invalid();
  if (key_id.size() != 32 || !std::ranges::all_of(key_id, crypto::is_hex_digit)) return invalid();
  // The ID is put in lower case so that both spellings of it find the same entry, since entry
  // names and IDs are compared as text.
  return KeyRef::Keychain{.organisation = std::string(organisation), .key_id = json::to_lower_ascii(key_id)};
}

// Writes the form that parse_key_ref reads, but checks neither part; the callers pass on names and
// IDs that were checked or computed earlier.
std::string keychain_key_ref_text(std::string_view organisation, std::string_view key_id_hex) {
  return std::string(keychain_ref_prefix) + std::string(organisation) + "/" + std::string(key_id_hex);
}

std::string fmt_key_ref(const KeyRef& ref) {
  if (const auto* keychain = ref.keychain()) return keychain_key_ref_text(keychain->organisation, keychain->key_id);
  // A reference that isn't a keychain one must be a file, so std::get can't throw here.
  return std::get<KeyRef::File>(ref.value()).path.string();
}

// A file reference takes its owner from the file, a keychain reference from the reference itself,
// because an entry holds no organization name.
std::expected<LoadedSigningKey, ClientError> load_signing_key(KeyStore& store, const KeyRef& ref) {
  if (const auto* file = ref.file()) return detail::load_signing_key_file(file->path);
  const auto& entry = std::get<KeyRef::Keychain>(ref.value());
  auto value = store.get(signing_key_account(entry.organisation, entry.key_id));
  if (!value) return std::unexpected(std::move(value.error()));
  // The store's answer has two layers: an error means it could not be asked, an empty value means
  // it has no such entry. Only the second is told as a missing key.
  if (!*value) {
    return std::unexpected(ClientError::config("signing key " + entry.key_id + " is not in this computer's keychain"));
  }
  if (!format::is_valid_identifier(entry.organisation))
    return std::unexpected(invalid_organisation(entry.organisation));
  auto key = signing_key_of_entry(**value, entry.key_id);
  if (!key) return std::unexpected(std::move(key.error()));
  return LoadedSigningKey{.key = std::move(*key), .owner = entry.organisation};
}

// The encryption counterpart of load_signing_key, for the keychain alone. The ID must be written
// just as hex() gives it, because it is both part of the entry's name and compared with the
// computed ID.
std::expected<crypto::KemSecretKey, ClientError> load_encryption_key(KeyStore& store, std::string_view organisation,
                                                                     std::string_view key_id_hex) {
  auto value = store.get(kem_key_account(organisation, key_id_hex));
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) {
    return std::unexpected(
        ClientError::config("encryption key " + std::string(key_id_hex) + " is not in this computer's keychain"));
  }
  const crypto::SecretBytes& entry = **value;
  const auto kind = kind_of_entry(entry.view());
  // One kind byte and a 32-byte seed make 33; another length can't be an encryption key.
  if (entry.size() != 33 || !kind) return std::unexpected(ClientError::other(std::string(not_an_encryption_entry)));
  auto key = crypto::make_kem_secret_key(*kind, entry.view().subspan(1));
  // The test for a failed parse must come first, since the ID is computed from the parsed key.
  if (!key || crypto::compute_kem_key_id(key->public_key()).hex() != key_id_hex) {
    return std::unexpected(ClientError::other(std::string(not_an_encryption_entry)));
  }
  return std::move(*key);
}

// The ID isn't a parameter: it is computed from the key, so the entry's name and content agree
// from the start. The public key is returned so that the caller needn't derive it again.
std::expected<StoredSigningKey, ClientError> store_signing_key_in_keychain(KeyStore& store,
                                                                           std::string_view organisation,
                                                                           const crypto::SigningSecretKey& key) {
  // An entry under a name that is no identifier could never be loaded again.
  if (!format::is_valid_identifier(organisation)) return std::unexpected(invalid_organisation(organisation));
  crypto::SigningPublicKey public_key = crypto::derive_signing_public_key(key);
  std::string key_id = crypto::compute_signing_key_id(public_key).hex();
  const crypto::SecretBytes value = entry_value(key.kind(), crypto::export_signing_secret(key).view());
  if (auto stored = store.set(signing_key_account(organisation, key_id), value); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return StoredSigningKey{
      .organisation = std::string(organisation), .key_id = std::move(key_id), .public_key = std::move(public_key)};
}

// Only the seed is stored, because make_kem_secret_key rebuilds the whole key from it on loading.
// The entry goes under the encryption name, apart from signing keys of the same organization.
std::expected<std::string, ClientError> store_kem_key_in_keychain(KeyStore& store, std::string_view organisation,
                                                                  const crypto::KemSecretKey& key) {
  if (!format::is_valid_identifier(organisation)) return std::unexpected(invalid_organisation(organisation));
  std::string key_id = crypto::compute_kem_key_id(key.public_key()).hex();
  const crypto::SecretBytes value = entry_value(key.kind(), crypto::export_kem_secret_seed(key).view());
  if (auto stored = store.set(kem_key_account(organisation, key_id), value); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return key_id;
}

std::expected<StoredSigningKey, ClientError> create_keychain_signing_key(KeyStore& store,
                                                                         std::string_view organisation) {
  // The storing step checks this as well; checking here avoids making a key that could not be
  // kept.
  if (!format::is_valid_identifier(organisation)) return std::unexpected(invalid_organisation(organisation));
  const crypto::SigningSecretKey key = new_signing_key();
  return store_signing_key_in_keychain(store, organisation, key);
}

std::expected<void, ClientError> delete_keychain_key(KeyStore& store, const KeyRef& ref) {
  const auto* entry = ref.keychain();
  // A file reference counts as success and its file is left in place. Only a signing entry is ever
  // removed below, never an encryption key.
  if (!entry) return {};
  return store.remove(signing_key_account(entry->organisation, entry->key_id));
}

}  // namespace tuq::client

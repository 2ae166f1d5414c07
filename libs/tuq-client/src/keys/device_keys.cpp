/*
 * Makes new signing and encryption keys, brings signing key files into the keychain, writes an
 * encryption key pair out as files, and prepares keys and sender names for use. Importing and
 * exporting both hold the key to the configured organization: an import compares the file's owner
 * with it, an export writes it into both files. Loading and storing go through the key reference
 * functions, and nothing is remembered here between calls.
 */
#include "tuq/client/files/saved_file.hpp"
#include "tuq/client/files/temporary_file.hpp"
#include "tuq/client/files/work_notes.hpp"
#include "tuq/client/keys/device_keys.hpp"

#include <cstdio>
#include <cstdlib>

#include "key_files.hpp"
#include "tuq/client/service/wall_clock.hpp"
#include "tuq/core/key_file.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/format/header.hpp"
#include "tuq/json/text.hpp"
#include "tuq/protocol/wire/text.hpp"

namespace tuq::client {
namespace {

// Fresh seeds of the right length always make a key; anything else is a broken build.
template <typename Key>
Key made_or_stop(crypto::CryptoResult<Key> key, const char* what) {
  // Callers get a plain key with no error to handle, because a failure here ends the process after
  // naming what was being made.
  if (!key) {
    std::fprintf(stderr, "fatal: making a new %s failed: %s\n", what, key.error().message().c_str());
    std::abort();
  }
  return std::move(*key);
}

// A key file that could not be made, named by the file, so that a full disk
// or a read-only folder says where; a folder refused for who can reach it,
// and the notes' own failure, keep their words.
ClientError key_files_failure(ClientError error, const std::filesystem::path& folder) {
  // This error carries a path but no system code, so the file_exists code is supplied to give it
  // the same shape as the other file failures.
  if (const auto* exists = error.get_if<ClientError::AlreadyExists>()) {
    const std::error_code code = std::make_error_code(std::errc::file_exists);
    return ClientError::io_at(code, "writing the key files: " + display_path(exists->path) + ": " + code.message(),
                              folder);
  }
  const auto* io = error.get_if<ClientError::Io>();
  // Errors that aren't file failures have no code to look at, so the null check must stay first.
  // The refusals listed after it pass through unchanged.
  if (io == nullptr || is_work_notes_failure(io->code) || io->code == shared_folder_refusal() ||
      io->code == disk_without_permissions_refusal())
    return error;
  // Only the text gains a prefix; the code and the place it happened stay as they were, so callers
  // can still tell failures apart by code.
  return ClientError::io_at(io->code, "writing the key files: " + io->text, io->where);
}

}  // namespace

crypto::SigningSecretKey new_signing_key(crypto::RandomSource& random) {
  return made_or_stop(crypto::generate_signing_secret_key(crypto::KeyKind::Ed25519MlDsa87SlhDsa, random),
                      "signing key");
}

crypto::KemSecretKey new_kem_key(crypto::RandomSource& random) {
  return made_or_stop(crypto::generate_kem_secret_key(crypto::KeyKind::MlKem1024P384, random), "encryption key");
}

// New keys belong to no account yet, so both names are left empty. check_backup_owner takes a
// missing account as a match for whichever account it is given.
AccountKeys generate_account_keys(crypto::RandomSource& random) {
  crypto::SigningSecretKey signing = new_signing_key(random);
  crypto::KemSecretKey kem = new_kem_key(random);
  return AccountKeys{
      .signing = std::move(signing), .kem = std::move(kem), .account = std::nullopt, .email = std::nullopt};
}

// White space around the text is dropped first, so a pasted ID with a line end still parses. The
// 32 hex characters become 16 bytes, two characters to a byte; other text gets the one error
// below.
std::expected<std::array<std::uint8_t, 16>, ClientError> parse_hex_id(std::string_view text) {
  const std::string_view digits = json::trim_white_space(text);
  const auto invalid = [] { return std::unexpected(ClientError::config("IDs are 32 hex characters")); };
  const std::optional<crypto::KeyId> id = crypto::KeyId::from_hex(digits);
  if (!id) return invalid();
  return id->bytes;
}

// The ID is computed from the loaded key itself, not copied from the reference. That makes it work
// for a file reference too, which carries a path and no ID.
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
  // The owner must match before the keychain is touched, so another organization's key is refused
  // with nothing stored.
  if (loaded->owner != configured_org_id) {
    return std::unexpected(ClientError::config(path.string() + " belongs to " + loaded->owner + ", not " +
                                               std::string(configured_org_id)));
  }
  auto stored = store_signing_key_in_keychain(store, loaded->owner, loaded->key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The reference is built from what the store step returned, so it names the very entry that was
  // just written.
  return ImportedSigningKey{.key_ref = keychain_key_ref_text(stored->organisation, stored->key_id),
                            .key_id = stored->key_id};
}

// Works in a fixed order: check the organization, hold the folder, make the key, encode both
// halves, then save them together. A failure to encode either half therefore leaves no file
// behind.
std::expected<ExportedKemKey, ClientError> write_agent_kem_key_files(std::string_view configured_org_id,
                                                                     const std::filesystem::path& folder,
                                                                     crypto::RandomSource& random) {
  auto owner = format::parse_identifier(configured_org_id);
  if (!owner) return std::unexpected(ClientError::config("invalid org_id"));
  // The folder is held before the key exists: one another user could reach
  // is refused with nothing made.
  auto held = hold_chosen_folder(folder);
  if (!held) return std::unexpected(key_files_failure(std::move(held.error()), folder));
  const crypto::KemSecretKey key = new_kem_key(random);
  const crypto::KeyId id = crypto::compute_kem_key_id(key.public_key());
  std::string key_id = id.hex();
  // The file names carry the first 8 of the ID's hex characters. For organization "acme" and an ID
  // starting 1a2b3c4d, the secret file is acme-1a2b3c4d.kem.key. The full ID still goes into both
  // files and the result.
  const std::string base_name = owner->text() + "-" + key_id.substr(0, 8);
  const std::string secret_name = base_name + ".kem.key";
  const std::string public_name = base_name + ".kem.pub";
  const crypto::Bytes public_key = crypto::encode_kem_public_key(key.public_key());
  const auto not_encoded = [&secret_name, &folder](const core::CoreError& error) {
    return std::unexpected(
        ClientError::other("writing the key files: " + display_path(folder / secret_name) + ": " + error.message()));
  };
  // Run at once as a lambda so that the exported seed goes out of scope as soon as the file text
  // is made, well before the files are written.
  auto secret_text = [&]() -> core::CoreResult<crypto::SecretBytes> {
    const crypto::SecretArray<32> seed = crypto::export_kem_secret_seed(key);
    return core::key_file_text(core::key_file_type_for(key.kind(), true), *owner, id, seed.view());
  }();
  if (!secret_text) return not_encoded(secret_text.error());
  auto public_text = core::key_file_text(core::key_file_type_for(key.kind(), false), *owner, id, public_key);
  if (!public_text) return not_encoded(public_text.error());

  // The secret half is named last: a secret key file without its public half
  // is never left where the person looks, whenever the work stops.
  auto written = save_pair_in_folder(
      *held, {.name = secret_name, .content = secret_text->view(), .mode = FinishedMode::owner_only},
      {.name = public_name, .content = public_text->view(), .mode = FinishedMode::usual});
  if (!written) return std::unexpected(key_files_failure(std::move(written.error()), folder));
  // The time is taken after both files are saved, and the paths are given under the folder the
  // caller named.
  return ExportedKemKey{.key_id = std::move(key_id),
                        .secret_file = folder / secret_name,
                        .public_file = folder / public_name,
                        .public_key = public_key,
                        .made_at = unix_now()};
}

// Keeps the entries that are both of an encryption kind and active, in the order they came. The
// result is empty when none qualify, and that isn't reported as an error.
std::vector<OrgEncryptionKey> org_encryption_keys(std::span<const protocol::wire::KeyDetail> keys) {
  std::vector<OrgEncryptionKey> active;
  for (const auto& entry : keys) {
    if (!crypto::is_kem_kind(entry.kind) || entry.status != protocol::wire::KeyStatus::active) continue;
    active.push_back({entry.kind, crypto::KeyId{entry.key_id}, entry.public_key});
  }
  return active;
}

std::string sender_label(std::string_view display_name, const std::optional<std::string>& account_email) {
  // Names the sender chose: nothing in them may hide or reverse the rest.
  const std::string name = protocol::wire::without_hidden_characters(display_name);
  // Without an account email the cleaned display name stands alone.
  if (!account_email) return name;
  const std::string email = protocol::wire::without_hidden_characters(*account_email);
  return email == name ? name : name + " <" + email + ">";
}

}  // namespace tuq::client

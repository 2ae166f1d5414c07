/*
 * Makes new keys, copies a signing key from a file into the key store, writes an encryption key
 * pair out as files, and turns IDs and key lists into the forms callers use. New keys pass through
 * `made_or_stop`, which ends the process on failure, so the generating functions have no error to
 * return. Failures of files, the store or given text come back as `ClientError`. Import and export
 * are tied to the configured organisation: one compares the file's owner with it, the other puts
 * it into the file names.
 */
#include "tuq/client/device_keys.hpp"
#include "tuq/client/temporary_file.hpp"

#include <cstdio>
#include <cstdlib>

#include "key_files.hpp"
#include "tuq/core/key_file.hpp"
#include "tuq/format/header.hpp"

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

// Decodes the UTF-8 character at `at`; nothing when it is not well formed.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view text, std::size_t at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  // The high bits of the lead byte give the length: 0xC2 >> 5 is 6, so two bytes. A continuation
  // byte such as 0xA0 matches no pattern and gets 0, which the next line turns into nothing, as it
  // does a character cut off by the end of the text.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) return std::nullopt;
  // The mask drops the length bits and keeps the payload: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. For C2 A0 this leaves 2, and the loop makes it (2 << 6) | 0x20 = 0xA0, the no-break
  // space.
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  return std::pair{code, length};
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The result is a view into the caller's text, so it must not outlive it. A byte that does not
// decode counts as text and stops the trimming there.
std::string_view trim_unicode_space(std::string_view text) noexcept {
  std::size_t start = 0;
  while (start < text.size()) {
    auto decoded = decode_utf8(text, start);
    if (!decoded || !is_unicode_space(decoded->first)) break;
    start += decoded->second;
  }
  text.remove_prefix(start);
  // Walk forward and remember where the last non-space character ended.
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = decode_utf8(text, at);
    const std::size_t length = decoded ? decoded->second : 1;
    // Inner spaces survive because a later character moves `end` past them: "a b " sets it to 1,
    // then 3, and gives "a b". Text of nothing but spaces leaves it at 0.
    if (!decoded || !is_unicode_space(decoded->first)) end = at + length;
    at += length;
  }
  return text.substr(0, end);
}

std::optional<std::uint8_t> hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace

crypto::SigningSecretKey new_signing_key(crypto::RandomSource& random) {
  return made_or_stop(crypto::generate_signing_secret_key(crypto::KeyKind::Ed25519MlDsa87SlhDsa, random),
                      "signing key");
}

crypto::KemSecretKey new_kem_key(crypto::RandomSource& random) {
  return made_or_stop(crypto::generate_kem_secret_key(crypto::KeyKind::MlKem1024P384, random), "encryption key");
}

// The signing key draws from `random` before the encryption key; with a source that repeats its
// output, swapping the two lines would change both keys.
AccountKeys generate_account_keys(crypto::RandomSource& random) {
  crypto::SigningSecretKey signing = new_signing_key(random);
  crypto::KemSecretKey kem = new_kem_key(random);
  return AccountKeys{std::move(signing), std::move(kem), std::nullopt, std::nullopt};
}

// Spaces around the ID are tolerated, as pasted text often has them, but not inside it: separators
// make the length differ from 32 or fail as digits. Both letter cases are accepted.
std::expected<std::array<std::uint8_t, 16>, ClientError> parse_hex_id(std::string_view text) {
  const std::string_view digits = trim_unicode_space(text);
  const auto invalid = [] { return std::unexpected(ClientError::config("IDs are 32 hex characters")); };
  if (digits.size() != 32) return invalid();
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto high = hex_value(digits[2 * i]);
    const auto low = hex_value(digits[2 * i + 1]);
    if (!high || !low) return invalid();
    // The first digit of a pair is the high half: "4f" gives (4 << 4) | 15 = 0x4F.
    id[i] = static_cast<std::uint8_t>((*high << 4) | *low);
  }
  return id;
}

// The ID is computed from the key that was loaded, by way of its public half, rather than taken
// from `ref`.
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
  // Checked before anything is stored, so a key of another organisation leaves the key store as it
  // was.
  if (loaded->owner != configured_org_id) {
    return std::unexpected(ClientError::config(path.string() + " belongs to " + loaded->owner + ", not " +
                                               std::string(configured_org_id)));
  }
  auto stored = store_signing_key_in_keychain(store, loaded->owner, loaded->key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return ImportedSigningKey{keychain_key_ref_text(stored->organisation, stored->key_id), stored->key_id};
}

std::expected<ExportedKemKey, ClientError> write_agent_kem_key_files(std::string_view configured_org_id,
                                                                     const std::filesystem::path& folder,
                                                                     crypto::RandomSource& random) {
  auto owner = format::parse_identifier(configured_org_id);
  if (!owner) return std::unexpected(ClientError::config("invalid org_id"));
  const crypto::KemSecretKey key = new_kem_key(random);
  std::string key_id = crypto::compute_kem_key_id(key.public_key()).hex();
  // The name carries the first 8 characters of the key ID, so keys of one owner normally get
  // different files: owner "acme" and an ID starting 1a2b3c4d give "acme-1a2b3c4d". The full ID is
  // what the caller receives.
  const std::string base_name = owner->text() + "-" + key_id.substr(0, 8);
  if (auto written = core::export_kem_key_files(folder / base_name, *owner, key); !written) {
    // Named by the key file, so that a full disk or a read-only folder says where.
    const std::string shown = display_path(folder / (base_name + ".kem.key"));
    // A zero code means that the failure was not an I/O error, and its own message is used
    // instead.
    const std::error_code code = written.error().io_error();
    if (code) return std::unexpected(ClientError::io(code, "writing the key files: " + shown + ": " + code.message()));
    return std::unexpected(ClientError::other("writing the key files: " + shown + ": " + written.error().message()));
  }
  return ExportedKemKey{std::move(key_id), folder / (base_name + ".kem.key"), folder / (base_name + ".kem.pub")};
}

// Keeps the order of `keys`. The result is empty when no active encryption key is listed, which is
// not reported as an error here.
std::vector<OrgEncryptionKey> org_encryption_keys(std::span<const protocol::wire::KeyEntry> keys) {
  std::vector<OrgEncryptionKey> active;
  for (const auto& entry : keys) {
    if (!crypto::is_kem_kind(entry.kind) || entry.status != protocol::wire::KeyStatus::active) continue;
    active.push_back({entry.kind, crypto::KeyId{entry.key_id}, entry.public_key});
  }
  return active;
}

// The email is added in angle brackets only when it says something new; a display name that is
// exactly the email is shown once.
std::string sender_label(std::string_view display_name, const std::optional<std::string>& account_email) {
  if (account_email && *account_email != display_name) return std::string(display_name) + " <" + *account_email + ">";
  return std::string(display_name);
}

}  // namespace tuq::client

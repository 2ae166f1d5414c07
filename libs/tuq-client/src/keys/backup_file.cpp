/*
 * Saves a person's two account keys to one password-sealed file and restores them from it. On the
 * way out each key becomes a record led by its kind byte, then hex, then a JSON field, and the
 * whole text is sealed and written as a new file. Restoring undoes those layers in reverse and
 * checks each one. It doesn't compare the account in the backup with the one in use;
 * check_backup_owner does that as a separate step.
 */
#include "tuq/client/keys/backup_file.hpp"

#include <cerrno>
#include <string>

#include <unistd.h>

#include "tuq/client/files/atomic_file.hpp"
#include "tuq/client/files/saved_file.hpp"
#include "tuq/client/files/temporary_file.hpp"
#include "tuq/client/files/work_notes.hpp"
#include "tuq/core/new_file.hpp"
#include "tuq/format/io.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/record.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

// Counts UTF-8 characters by skipping continuation bytes, which have the top bits 10. An "é" is
// the bytes C3 A9: C3 counts, A9 masked with C0 is 80 and doesn't, so the result is 1.
std::size_t count_characters(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

// The kind is stored as its enum value plus one, so value 0 becomes byte 1. The restore reads that
// byte first to learn how to parse the rest.
crypto::SecretBytes key_record(crypto::KeyKind kind, crypto::ByteView secret) {
  crypto::SecretBytes record(1);
  record[0] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1);
  record.append(secret);
  return record;
}

// Builds the hex straight into a SecretBytes, so the key's digits never sit in an ordinary string.
// Byte 2F becomes the two characters "2" and "f".
crypto::SecretBytes secret_hex(const crypto::SecretBytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  crypto::SecretBytes out(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = static_cast<std::uint8_t>(digits[bytes[i] >> 4]);
    out[2 * i + 1] = static_cast<std::uint8_t>(digits[bytes[i] & 0x0F]);
  }
  return out;
}

using crypto::as_text;

// A backup is checked on this computer alone: its refusals are its own
// kind, never told as the service's.
std::unexpected<ClientError> damaged() {
  return std::unexpected(ClientError(ClientError::Backup{std::string(damaged_backup_message)}));
}
std::unexpected<ClientError> not_a_backup() {
  return std::unexpected(ClientError(ClientError::Backup{std::string(not_a_backup_message)}));
}

std::expected<crypto::Bytes, ClientError> read_backup(const fs::path& path) {
  auto file = format::open_for_reading(path);
  if (!file) return std::unexpected(ClientError::io(file.error()));
  crypto::Bytes bytes;
  std::uint8_t buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file->fd(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal can interrupt the read before it moves any data; that is no failure, so the read
      // is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(ClientError::io(std::error_code(errno, std::system_category())));
    }
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), buffer, buffer + n);
    // The limit is checked after each chunk, so a huge or endless input is refused once it is at
    // most one buffer over. A file of exactly the limit is still accepted.
    if (bytes.size() > max_backup_file_size) return not_a_backup();
  }
}

}  // namespace

json::Result<crypto::SecretBytes> write_backup_body(const BackupBody& body) {
  json::Writer writer;
  json::write(writer, body);
  crypto::SecretBytes text = writer.take_secret();  // the writer's copy is wiped, refused or not
  if (writer.failure()) return std::unexpected(json::custom_error(*writer.failure()));
  return text;
}

std::expected<void, ClientError> write_new_file(const fs::path& path, crypto::ByteView bytes) {
  // A half-written backup would look like a damaged one when it is needed;
  // one in a folder others can change could be taken away or replaced.
  return save_chosen_file(path, bytes, FinishedMode::owner_only, ReplaceExisting::no);
}

// The cheap refusals come first: the password length, then the person's presence, then the account
// setup. The keys are loaded only after all three pass, and the file is touched only once the
// sealed blob is complete.
std::expected<void, ClientError> save_key_backup(const ServiceClient& client, const fs::path& path,
                                                 std::string_view password, crypto::RandomSource& random,
                                                 core::BackupCost cost) {
  // The length is counted in characters, so accented letters don't make a short password pass by
  // their extra bytes.
  if (count_characters(password) < min_recovery_password_chars)
    return std::unexpected(ClientError::config("use a recovery password of at least " +
                                               std::to_string(min_recovery_password_chars) + " characters"));
  if (client.presence_lock) {
    if (auto ok = presence_confirm(*client.presence_lock, true, presence_reasons::save_key_backup.text); !ok)
      return std::unexpected(ok.error());
  }
  if (!client.config.account) return std::unexpected(ClientError::config(std::string(company_setup_message)));
  auto keys = load_personal_signer(client);
  if (!keys) return std::unexpected(std::move(keys.error()));

  BackupBody body;
  body.v = 1;
  body.account = keys->account;
  body.email = client.config.account->email;
  {
    // These records and the seed live only inside this block. Once it ends, the body's hex fields
    // are what carries the keys on to the sealing.
    const crypto::SecretBytes signing = key_record(keys->signing.kind(), crypto::export_signing_secret(keys->signing));
    const crypto::SecretArray<32> seed = crypto::export_kem_secret_seed(keys->encryption);
    const crypto::SecretBytes kem = key_record(keys->encryption.kind(), seed.view());
    body.signing = secret_hex(signing);
    body.kem = secret_hex(kem);
  }
  const auto text = write_backup_body(body);
  if (!text) return std::unexpected(ClientError::other("cannot write the backup: " + text.error().message()));
  auto blob = core::seal_backup_blob(crypto::as_bytes(password), *text, random, cost);
  if (!blob) return std::unexpected(ClientError::other(blob.error().message()));
  return write_new_file(path, *blob);
}

std::expected<AccountKeys, ClientError> restore_key_backup(const fs::path& path, std::string_view password) {
  auto bytes = read_backup(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto plain = core::open_backup_blob(crypto::as_bytes(password), *bytes);
  // Whatever stops the blob from opening gets this one answer. Later refusals say damaged instead,
  // because by then the password has opened the file and its content is at fault.
  if (!plain) return not_a_backup();
  auto body = parse_backup_body_json(as_text(*plain));
  if (!body) return damaged();
  auto signing_record = json::hex_decode_secret(as_text(body->signing));
  auto kem_record = json::hex_decode_secret(as_text(body->kem));
  // The empty checks must come before the kind bytes are read below, since index 0 of an empty
  // record doesn't exist.
  if (!signing_record || !kem_record || signing_record->empty() || kem_record->empty()) return damaged();

  const auto signing_kind = crypto::key_kind_of_byte((*signing_record)[0]);
  if (!signing_kind) return damaged();
  auto signing = crypto::parse_signing_secret_key(*signing_kind, signing_record->view().subspan(1));
  if (!signing) return damaged();

  const auto kem_kind = crypto::key_kind_of_byte((*kem_record)[0]);
  // A KEM record is exactly 33 bytes: one for the kind and 32 for the seed.
  if (!kem_kind || kem_record->size() != 33) return damaged();
  auto kem = crypto::make_kem_secret_key(*kem_kind, kem_record->view().subspan(1));
  if (!kem) return damaged();

  // Parsing accepts whatever kinds the bytes name, so the pair is checked here against the kinds
  // generate_account_keys makes.
  if (signing->kind() != crypto::KeyKind::Ed25519MlDsa87SlhDsa || kem->kind() != crypto::KeyKind::MlKem1024P384)
    return damaged();
  return AccountKeys{.signing = std::move(*signing),
                     .kem = std::move(*kem),
                     .account = std::move(body->account),
                     .email = std::move(body->email)};
}

// Keys that name no account pass for whichever account is given, as freshly generated ones do. On
// a mismatch the message names the backup's email if it has one, otherwise its account.
std::expected<void, ClientError> check_backup_owner(const AccountKeys& keys, const protocol::wire::Account& account) {
  if (!keys.account || *keys.account == account.account) return {};
  const std::string& named = keys.email ? *keys.email : *keys.account;
  return std::unexpected(ClientError::Backup{"this backup belongs to " + named + ", not to " + account.email});
}

}  // namespace tuq::client

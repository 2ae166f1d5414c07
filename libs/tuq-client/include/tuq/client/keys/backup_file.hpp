#pragma once

// The account backup file: a personal account's two device keys, sealed with
// a recovery password (the backup blob: Argon2id, then ChaCha20-Poly1305 over
// the compact JSON body, the 48-byte header as associated data).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tuq/client/client_error.hpp"
#include "tuq/client/keys/backup_body.hpp"
#include "tuq/client/keys/device_keys.hpp"
#include "tuq/client/service/service.hpp"
#include "tuq/core/backup.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/protocol/wire/account.hpp"

namespace tuq::client {

inline constexpr std::size_t min_recovery_password_chars = 10;
// A real backup is a few hundred bytes; anything far larger is no backup of ours.
inline constexpr std::size_t max_backup_file_size = 65536;
inline constexpr std::string_view not_a_backup_message = "wrong recovery password, or not a TUQ backup";
inline constexpr std::string_view damaged_backup_message = "this backup is damaged";

// Writes a new file (never over an existing entry). The cost is lowered by tests only.
std::expected<void, ClientError> save_key_backup(const ServiceClient& client, const std::filesystem::path& path,
                                                 std::string_view password,
                                                 crypto::RandomSource& random = crypto::system_random(),
                                                 core::BackupCost cost = core::backup_write_cost);

// The keys with the backup's account id and e-mail; nothing is stored.
std::expected<AccountKeys, ClientError> restore_key_backup(const std::filesystem::path& path,
                                                           std::string_view password);

// Restored keys must belong to the account being signed in to; new keys pass.
std::expected<void, ClientError> check_backup_owner(const AccountKeys& keys, const protocol::wire::Account& account);

// Compact JSON, members in the order v, account, email, signing, kem, in
// wiped storage: the text holds the secret keys. A text that is not UTF-8 is
// the writer's failure.
json::Result<crypto::SecretBytes> write_backup_body(const BackupBody& body);

// Creates the file new (AlreadyExists for any entry at the path) as a chosen
// file is saved (save_chosen_file): in its folder held and checked, written
// unnamed, flushed and named whole, never over an entry there. A folder
// another user owns or can write to is refused; a failed write leaves nothing
// behind.
std::expected<void, ClientError> write_new_file(const std::filesystem::path& path, crypto::ByteView bytes);

}  // namespace tuq::client

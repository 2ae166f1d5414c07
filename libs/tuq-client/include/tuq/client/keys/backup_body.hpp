#pragma once

// The plaintext of a key backup: the account, its e-mail address and the two
// device keys' records as hex texts, kept in wiped storage.

#include <cstdint>
#include <string>
#include <string_view>

#include "tuq/crypto/secret.hpp"
#include "tuq/json/error.hpp"
#include "tuq/json/record.hpp"

namespace tuq::client {

struct BackupBody {
  std::uint32_t v = 0;
  std::string account;
  std::string email;
  crypto::SecretBytes signing;
  crypto::SecretBytes kem;
};

json::RecordDescriptor<BackupBody> describe(json::Tag<BackupBody>);

// The program's own plaintext: all five members, nothing else.
json::Result<BackupBody> parse_backup_body_json(std::string_view text);

}  // namespace tuq::client

/*
 * Lists the five JSON fields of a backup body in one record and parses backup text through it,
 * refusing a body with keys it doesn't know.
 */
#include "tuq/client/keys/backup_body.hpp"

#include "tuq/json/codec.hpp"

namespace tuq::client {
namespace {

using json::field;

// The two key fields go through SecretText, unlike the version, account and email.
constexpr auto backup_body_record = json::record<BackupBody>(
    "struct BackupBody", json::UnknownKeys::refuse, field<&BackupBody::v>("v"), field<&BackupBody::account>("account"),
    field<&BackupBody::email>("email"), field<&BackupBody::signing, json::SecretText>("signing"),
    field<&BackupBody::kem, json::SecretText>("kem"));

}  // namespace

json::RecordDescriptor<BackupBody> describe(json::Tag<BackupBody>) { return backup_body_record; }

json::Result<BackupBody> parse_backup_body_json(std::string_view text) { return json::decode<BackupBody>(text); }

}  // namespace tuq::client

#pragma once

// The records the interface hands to commands as arguments, read from one
// parsed JSON value by the shared rules of the record tables: an object keyed
// by the field names or a positional array; the first problem ends the reading.
// The records of organisation onboarding and settings and of access policies,
// of personal accounts, and of organisation setup and sending.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/app/ui_error.hpp"
#include "tuq/client/setup/setup.hpp"
#include "tuq/crypto/secret.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/record.hpp"
#include "tuq/json/value.hpp"
#include "tuq/protocol/wire/account.hpp"
#include "tuq/protocol/wire/audit.hpp"
#include "tuq/protocol/wire/enums.hpp"
#include "tuq/protocol/wire/files.hpp"
#include "tuq/protocol/wire/org.hpp"

namespace tuq::client {
// The client's own forms, given their interface form here.
json::RecordDescriptor<SetupForm> describe(json::Tag<SetupForm>);
json::RecordDescriptor<OnboardRequest> describe(json::Tag<OnboardRequest>);
}  // namespace tuq::client

namespace tuq::app {

using client::OnboardRequest;
using client::SetupForm;
using protocol::wire::CodePurpose;
using protocol::wire::OrgSettingsForm;
using protocol::wire::Policy;
using protocol::wire::UpdateFileRequest;

// The e-mail sign-up and sign-in form; the password stays in wiped storage.
struct EmailForm {
  std::string email;
  crypto::SecretBytes password;  // UTF-8
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::string challenge;
  crypto::SecretBytes code;  // the e-mailed code, as secret as the password
  friend bool operator==(const EmailForm&, const EmailForm&) = default;
};

// The form once checked: the challenge decoded.
struct ParsedEmailForm {
  std::string email;
  crypto::SecretBytes password;
  crypto::SecretBytes code;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  json::Bytes16 challenge{};
};

struct PersonalSendRequest {
  std::filesystem::path input;
  std::vector<std::string> to;
  bool require_approval = false;
  bool one_time = false;
  std::optional<std::int64_t> expires_at;
  bool view_only = false;
  bool allow_share_requests = false;
  // Where the protected file goes; beside the input when absent. The page sends
  // it only to write the file into another folder after an existing one.
  std::optional<std::filesystem::path> output;
  friend bool operator==(const PersonalSendRequest&, const PersonalSendRequest&) = default;
};

// What to protect for an organisation and for whom.
struct SendRequest {
  std::filesystem::path input;
  std::optional<std::filesystem::path> output;
  std::string recipient;
  std::string policy;
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> classification;
  std::optional<std::string> description;
  std::string signing_key;     // a key reference text
  bool register_file = false;  // "register"
  friend bool operator==(const SendRequest&, const SendRequest&) = default;
};

// The kinds of the pick command's native dialog.
enum class Pick : std::uint8_t { send_file, send_folder, artifact, signing_key, config, output_dir, send_output_dir };

json::RecordDescriptor<EmailForm> describe(json::Tag<EmailForm>);
json::RecordDescriptor<PersonalSendRequest> describe(json::Tag<PersonalSendRequest>);
json::RecordDescriptor<SendRequest> describe(json::Tag<SendRequest>);
json::EnumDescriptor<Pick> describe(json::Tag<Pick>);

// One argument record from its parsed value; the failure is the reader's
// message without a position, as the shell's invalid-arguments error quotes it.
template <class T>
std::expected<T, std::string> read_argument(const json::Value& value) {
  auto read = json::from_value<T>(value);
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

// "invalid args `{key}` for command `{command}`: {message}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message);

// The challenge decoded, and the two names both given or both absent.
AppResult<ParsedEmailForm> check_email_form(EmailForm form);

// "sign_up", "sign_in" or "reset_password", exactly.
AppResult<CodePurpose> parse_code_purpose(std::string_view text);

}  // namespace tuq::app

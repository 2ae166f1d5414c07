/*
 * Ties the argument structs of setup, onboarding, email sign-in and sending to their JSON keys,
 * and does the checks on an email form and a code purpose that a field table can't express. Each
 * constexpr record pairs a member with its key and, where needed, a codec, and the describe
 * overloads hand these tables out by type. A decoded EmailForm then goes through check_email_form
 * to become a ParsedEmailForm, and both checks turn bad input into a UI error with a fixed
 * sentence.
 */
#include "tuq/app/argument_records.hpp"

#include <array>

#include <fmt/format.h>

#include "tuq/app/path_text.hpp"
#include "tuq/json/text.hpp"

namespace tuq::client {

namespace {

using app::OptionalPath;
using app::PathText;
using json::defaulted_field;
using json::field;
using json::UnknownKeys;

// The key is a string of its own beside the member pointer, so renaming a member leaves the JSON
// as it was, while editing the string breaks every caller that still sends the old key.
constexpr auto setup_form =
    json::record<SetupForm>("struct SetupForm", UnknownKeys::skip, field<&SetupForm::service_url>("service_url"),
                            field<&SetupForm::registry_key>("registry_key"), field<&SetupForm::org_id>("org_id"),
                            field<&SetupForm::idp_client_id>("idp_client_id"), defaulted_field<&SetupForm::dev>("dev"),
                            defaulted_field<&SetupForm::default_output_dir, OptionalPath>("default_output_dir"));

// The six keys shared with setup_form have the same spelling, codec and choice of field or
// defaulted_field there, so a change to one of them belongs in both tables.
constexpr auto onboard_request = json::record<OnboardRequest>(
    "struct OnboardRequest", UnknownKeys::skip, field<&OnboardRequest::service_url>("service_url"),
    field<&OnboardRequest::registry_key>("registry_key"), field<&OnboardRequest::org_id>("org_id"),
    field<&OnboardRequest::display_name>("display_name"), field<&OnboardRequest::domain>("domain"),
    field<&OnboardRequest::idp_issuer>("idp_issuer"), field<&OnboardRequest::idp_client_id>("idp_client_id"),
    defaulted_field<&OnboardRequest::group_claim>("group_claim"),
    defaulted_field<&OnboardRequest::key_agent_url>("key_agent_url"), defaulted_field<&OnboardRequest::dev>("dev"),
    defaulted_field<&OnboardRequest::default_output_dir, OptionalPath>("default_output_dir"));

}  // namespace

// Declared in tuq::client rather than tuq::app, so that argument-dependent lookup through
// json::Tag<SetupForm> can find it next to the struct.
json::RecordDescriptor<SetupForm> describe(json::Tag<SetupForm>) { return setup_form; }
json::RecordDescriptor<OnboardRequest> describe(json::Tag<OnboardRequest>) { return onboard_request; }

}  // namespace tuq::client

namespace tuq::app {

namespace {

using json::defaulted_field;
using json::field;
using json::UnknownKeys;

// The password and the code name json::SecretText explicitly. Nothing derives that from the key,
// so a new secret field has to name it as well.
constexpr auto email_form = json::record<EmailForm>(
    "struct EmailForm", UnknownKeys::skip, field<&EmailForm::email>("email"),
    field<&EmailForm::password, json::SecretText>("password"), defaulted_field<&EmailForm::first_name>("first_name"),
    defaulted_field<&EmailForm::last_name>("last_name"), field<&EmailForm::challenge>("challenge"),
    field<&EmailForm::code, json::SecretText>("code"));

constexpr auto personal_send_request = json::record<PersonalSendRequest>(
    "struct PersonalSendRequest", UnknownKeys::skip, field<&PersonalSendRequest::input, PathText>("input"),
    field<&PersonalSendRequest::to>("to"), field<&PersonalSendRequest::require_approval>("require_approval"),
    field<&PersonalSendRequest::one_time>("one_time"), defaulted_field<&PersonalSendRequest::expires_at>("expires_at"),
    defaulted_field<&PersonalSendRequest::view_only>("view_only"),
    defaulted_field<&PersonalSendRequest::allow_share_requests>("allow_share_requests"),
    defaulted_field<&PersonalSendRequest::output, OptionalPath>("output"));

// The last key differs from its member because register is a C++ keyword and can't name a member.
constexpr auto send_request = json::record<SendRequest>(
    "struct SendRequest", UnknownKeys::skip, field<&SendRequest::input, PathText>("input"),
    defaulted_field<&SendRequest::output, OptionalPath>("output"), field<&SendRequest::recipient>("recipient"),
    field<&SendRequest::policy>("policy"), defaulted_field<&SendRequest::expires_at>("expires_at"),
    defaulted_field<&SendRequest::classification>("classification"),
    defaulted_field<&SendRequest::description>("description"), field<&SendRequest::signing_key>("signing_key"),
    defaulted_field<&SendRequest::register_file>("register"));

// The descriptor receives bare strings, so a spelling's position is all that links it to a Pick
// value. Adding or moving an enumerator means changing this array in step.
constexpr std::array<std::string_view, 7> pick_spellings{"send_file", "send_folder", "artifact",       "signing_key",
                                                         "config",    "output_dir",  "send_output_dir"};

constexpr std::string_view ask_for_new_code = "ask for a new code";
constexpr std::string_view both_names = "enter your first and last name";
constexpr std::string_view unknown_code_purpose = "unknown code purpose";

}  // namespace

json::RecordDescriptor<EmailForm> describe(json::Tag<EmailForm>) { return email_form; }
json::RecordDescriptor<PersonalSendRequest> describe(json::Tag<PersonalSendRequest>) { return personal_send_request; }
json::RecordDescriptor<SendRequest> describe(json::Tag<SendRequest>) { return send_request; }
json::EnumDescriptor<Pick> describe(json::Tag<Pick>) { return {pick_spellings}; }

// With key "form", command "send" and message "missing field" the result reads: invalid args
// `form` for command `send`: missing field.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

// The challenge is checked before the names, so a form wrong in both asks for a new code first.
// Email, password and code pass through unchecked.
AppResult<ParsedEmailForm> check_email_form(EmailForm form) {
  json::Bytes16 challenge{};
  const std::string_view trimmed = json::trim_white_space(form.challenge);
  // Two hex digits make one byte, so 32 digits fill the 16 bytes exactly. White space around them
  // is tolerated, but 31 or 33 digits are refused before decoding.
  if (trimmed.size() != 32 || !json::hex_decode_into(trimmed, challenge))
    return std::unexpected(to_ui_error(client::ClientError::service_message(std::string(ask_for_new_code))));
  // Both names or neither: only presence is compared, so an empty string counts as a given name.
  if (form.first_name.has_value() != form.last_name.has_value())
    return std::unexpected(to_ui_error(client::ClientError::service_message(std::string(both_names))));
  return ParsedEmailForm{.email = std::move(form.email),
                         .password = std::move(form.password),
                         .code = std::move(form.code),
                         .first_name = std::move(form.first_name),
                         .last_name = std::move(form.last_name),
                         .challenge = challenge};
}

AppResult<CodePurpose> parse_code_purpose(std::string_view text) {
  if (auto purpose = json::from_spelling<CodePurpose>(text)) return *purpose;
  return std::unexpected(to_ui_error(client::ClientError::service_message(std::string(unknown_code_purpose))));
}

}  // namespace tuq::app

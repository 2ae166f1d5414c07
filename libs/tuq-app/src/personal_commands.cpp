/*
 * Carries out the commands of a personal account: looking up accounts, asking for email codes,
 * resetting a password, answering access requests, and sending, listing and changing files. Most
 * fetch from the service through the client library and turn its errors into UI errors. File names
 * are kept on this computer under the file's id: send_personal stores them, and the history,
 * status and request commands add them to what the service returns.
 */
#include "tuq/app/personal_commands.hpp"

#include <utility>

#include "tuq/app/helpers.hpp"
#include "tuq/client/account/personal_account_requests.hpp"
#include "tuq/client/keys/presence.hpp"
#include "tuq/client/send/personal_send.hpp"
#include "tuq/client/send/recipients.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/oidc/sign_in.hpp"

namespace tuq::app {

namespace {

SentFileEntry named(App& app, const std::string& id, FileStatus status) {
  return SentFileEntry{std::move(status), local_file_name(app, id)};
}

}  // namespace

// Yields the id in two forms that the later calls need together: the text finds the local file
// name, and the bytes go to the service. The bytes are decoded from the parsed text, not from what
// was typed, and a failed decoding is reported as an invalid id.
AppResult<FileId> checked_file_id(std::string_view typed) {
  auto text = parse_file_id(typed);
  if (!text) return std::unexpected(std::move(text.error()));
  FileId id{.text = std::move(*text), .bytes = {}};
  if (!json::hex_decode_into(id.text, id.bytes))
    return std::unexpected(make_other_error(std::string(invalid_file_id_text)));
  return id;
}

AppResult<AccountInfo> account_details(const client::ServiceClient& client) {
  auto account = client::fetch_account(client);
  if (!account) return std::unexpected(to_ui_error(std::move(account.error())));
  // The provider's display name is derived from the issuer in the account just fetched, so the
  // fetch has to come first.
  return from_client(client::describe_personal_account(client, *account, oidc::provider_display_name(account->issuer)));
}

AppResult<DirectoryEntry> look_up_account(const client::ServiceClient& client, std::string_view email) {
  auto record = client::find_personal_account(client, email);
  if (!record) return std::unexpected(to_ui_error(std::move(record.error())));
  // A record without an account email gives an empty string here, not an error.
  return DirectoryEntry{.account = std::move(record->org_id), .email = record->account_email.value_or("")};
}

AppResult<EmailCodeResponse> ask_email_code(App& app, std::string_view email, std::string_view purpose,
                                            const client::Environment& env) {
  const client::ServiceDefaults service = personal_service_settings(app, env);
  // An unknown purpose ends the call before any code is requested.
  auto parsed = parse_code_purpose(purpose);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return from_client(client::request_email_code(service, email, *parsed));
}

AppResult<PersonalSetupInfo> personal_setup_info(App& app, const client::Environment& env) {
  client::ServiceDefaults service = personal_service_settings(app, env);
  auto providers = client::personal_sign_in_providers(service);
  if (!providers) return std::unexpected(to_ui_error(std::move(providers.error())));
  // The address is moved out of the settings only now, after the provider lookup has read them.
  PersonalSetupInfo info{.service_url = std::move(service.service_url), .dev = service.dev, .providers = {}};
  info.providers.reserve(providers->size());
  for (auto& provider : *providers)
    info.providers.push_back(ProviderInfo{.name = std::move(provider.name), .issuer = std::move(provider.issuer)});
  return info;
}

// Works from the service settings alone and takes no service client, so it does not depend on one
// being loaded.
AppResult<void> reset_password(App& app, std::string_view email, std::string_view challenge,
                               const crypto::SecretBytes& code, const crypto::SecretBytes& new_password,
                               const client::Environment& env) {
  return from_client(
      client::reset_account_password(personal_service_settings(app, env), email, challenge, code, new_password));
}

AppResult<std::vector<RequestEntry>> waiting_requests(App& app, const client::ServiceClient& client) {
  auto requests = client::fetch_requests(client);
  if (!requests) return std::unexpected(to_ui_error(std::move(requests.error())));
  // The requests are fetched before the local names are entered, so the names are not held while
  // the service answers.
  return app.local_names.with([&](const LocalNames& names) { return with_file_names(names, std::move(*requests)); });
}

AppResult<ApprovalRequest> answer_request(const client::ServiceClient& client, std::string_view request_id,
                                          client::RequestAnswer answer) {
  // Only an approval asks for the person's presence, and it does so before the answer is sent: a
  // failed check leaves the request unanswered. Other answers go straight to the service.
  if (answer == client::RequestAnswer::approve) {
    auto present = client::require_presence(client.presence_lock, client::presence_reasons::approve_request).get();
    if (!present) return std::unexpected(to_ui_error(std::move(present.error())));
  }
  return from_client(client::answer_access_request(client, request_id, answer));
}

AppResult<HistoryResult> personal_history(App& app, const client::ServiceClient& client) {
  auto history = client::fetch_history(client);
  if (!history) return std::unexpected(to_ui_error(std::move(history.error())));
  // Both lists are named in one visit to the local names, so a name changed meanwhile cannot show
  // in one list and not in the other.
  return app.local_names.with([&](const LocalNames& names) {
    return HistoryResult{.sent = with_file_names(names, std::move(history->sent)),
                         .received = with_file_names(names, std::move(history->received))};
  });
}

AppResult<SentFileEntry> sent_file_status(App& app, const client::ServiceClient& client, const FileId& id) {
  auto status = client::fetch_sent_file(client, id.bytes);
  if (!status) return std::unexpected(to_ui_error(std::move(status.error())));
  return named(app, id.text, std::move(*status));
}

AppResult<SentFileEntry> change_sent_file(App& app, const client::ServiceClient& client, const FileId& id,
                                          const UpdateFileRequest& change) {
  auto status = client::change_sent_file(client, id.bytes, change);
  if (!status) return std::unexpected(to_ui_error(std::move(status.error())));
  return named(app, id.text, std::move(*status));
}

AppResult<PersonalSendOutcome> send_personal(App& app, const client::ServiceClient& client,
                                             const PersonalSendRequest& request) {
  // The name comes from the input file, not from the output path, which the request may set to
  // something else.
  const std::string name = path_file_name(request.input);
  // Share requests count only for a view-only file: a request with allow_share_requests true and
  // view_only false is sent with allow_share_requests false.
  const FileRules rules{
      .require_approval = request.require_approval,
      .one_time = request.one_time,
      .expires_at = request.expires_at,
      .view_only = request.view_only,
      .allow_share_requests = request.allow_share_requests && request.view_only,
  };
  auto sent = client::send_personal_file(
      client, {.input = request.input, .to = request.to, .rules = rules, .output = request.output});
  if (!sent) return std::unexpected(to_ui_error(std::move(sent.error())));
  record_produced_file(app, sent->path);
  // Stored under the artifact id, so that later lookups by id can show the original name. Like the
  // line above, it reads the result before the return moves it away.
  remember_file_name(app, sent->artifact_id, name);
  return std::move(*sent);
}

}  // namespace tuq::app

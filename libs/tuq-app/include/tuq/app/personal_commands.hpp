#pragma once

// The application layer of the personal account's everyday commands: its
// details, the directory, e-mailed codes, the sign-in providers, its holder's
// name and password, the requests waiting for an answer, its history, one
// sent file's rules and the personal send. Each takes the loaded client where
// it needs one (the sign-up side does not: it talks to the personal service),
// adds what only this computer knows (the names of its files, the files it
// produced) and gives the interface's error value. The holder's name and
// password need nothing of this computer: the commands call the client.

#include <string>
#include <string_view>
#include <vector>

#include "tuq/app/answer_records.hpp"
#include "tuq/app/app.hpp"
#include "tuq/app/argument_records.hpp"
#include "tuq/app/ui_error.hpp"
#include "tuq/client/account/personal_request.hpp"
#include "tuq/client/setup/environment.hpp"
#include "tuq/crypto/secret.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::app {

// GET "/v1/me" with the provider's display name and this device's keys.
AppResult<AccountInfo> account_details(const client::ServiceClient& client);
// The verified directory record of the address, as {account, email}.
AppResult<DirectoryEntry> look_up_account(const client::ServiceClient& client, std::string_view email);

// Against the personal service, never the loaded configuration's.
AppResult<EmailCodeResponse> ask_email_code(App& app, std::string_view email, std::string_view purpose,
                                            const client::Environment& env = client::process_environment());
AppResult<PersonalSetupInfo> personal_setup_info(App& app,
                                                 const client::Environment& env = client::process_environment());
AppResult<void> reset_password(App& app, std::string_view email, std::string_view challenge,
                               const crypto::SecretBytes& code, const crypto::SecretBytes& new_password,
                               const client::Environment& env = client::process_environment());

// The waiting requests named from this computer's local names, in the service's order.
AppResult<std::vector<RequestEntry>> waiting_requests(App& app, const client::ServiceClient& client);
// Approving asks first (forced), even before the id is checked.
AppResult<ApprovalRequest> answer_request(const client::ServiceClient& client, std::string_view request_id,
                                          client::RequestAnswer answer);

AppResult<HistoryResult> personal_history(App& app, const client::ServiceClient& client);
// A sent file's id as checked text and as the 16 bytes of the request path.
struct FileId {
  std::string text;
  json::Bytes16 bytes{};
};
// The typed id checked, before anything else ("invalid file ID").
AppResult<FileId> checked_file_id(std::string_view typed);

AppResult<SentFileEntry> sent_file_status(App& app, const client::ServiceClient& client, const FileId& id);
AppResult<SentFileEntry> change_sent_file(App& app, const client::ServiceClient& client, const FileId& id,
                                          const UpdateFileRequest& change);

// Share requests only for a view-only file; the new file is recorded as
// produced and its input's name kept under its artifact id.
AppResult<PersonalSendOutcome> send_personal(App& app, const client::ServiceClient& client,
                                             const PersonalSendRequest& request);

}  // namespace tuq::app

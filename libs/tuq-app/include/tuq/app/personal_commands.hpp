#pragma once

// The application layer of the personal account's everyday commands: its
// details, the directory, e-mailed codes, the sign-in providers, its holder's
// name and password, the requests waiting for an answer, its history, one
// sent file's rules and the personal send. Each takes the loaded client where
// it needs one (the sign-up side does not: it talks to the personal service),
// adds what only this computer knows (the names of its files, the files it
// produced) and gives the interface's error value.

#include <string_view>
#include <vector>

#include "tuq/app/answer_records.hpp"
#include "tuq/app/app.hpp"
#include "tuq/app/argument_records.hpp"
#include "tuq/app/ui_error.hpp"
#include "tuq/client/environment.hpp"
#include "tuq/client/personal_request.hpp"
#include "tuq/crypto/secret.hpp"

namespace tuq::app {

// GET "/v1/me" with the provider's display name and this device's keys.
AppResult<AccountInfo> account_details(App& app);
// The verified directory record of the address, as {account, email}.
AppResult<DirectoryEntry> look_up_account(App& app, std::string_view email);

// Against the personal service, never the loaded configuration's.
AppResult<EmailCodeResponse> ask_email_code(App& app, std::string_view email, std::string_view purpose,
                                            const client::Environment& env = client::process_environment());
AppResult<PersonalSetupInfo> personal_setup_info(App& app,
                                                 const client::Environment& env = client::process_environment());
AppResult<void> reset_password(App& app, std::string_view email, std::string_view challenge,
                               const crypto::SecretBytes& code, const crypto::SecretBytes& new_password,
                               const client::Environment& env = client::process_environment());

AppResult<AccountName> account_name(App& app);
AppResult<AccountName> set_account_name(App& app, std::string_view first, std::string_view last);
AppResult<void> change_password(App& app, const crypto::SecretBytes& current,
                                const crypto::SecretBytes& new_password);

// The waiting requests named from this computer's local names, in the service's order.
AppResult<std::vector<RequestEntry>> waiting_requests(App& app);
// Approving asks first (forced), even before the id is checked.
AppResult<ApprovalRequest> answer_request(App& app, std::string_view request_id, client::RequestAnswer answer);

AppResult<HistoryResult> personal_history(App& app);
// The id is checked before anything else ("invalid file ID").
AppResult<SentFileEntry> sent_file_status(App& app, std::string_view artifact_id);
AppResult<SentFileEntry> change_sent_file(App& app, std::string_view artifact_id, const UpdateFileRequest& change);

// Share requests only for a view-only file; the new file is recorded as
// produced and its input's name kept under its artifact id.
AppResult<PersonalSendOutcome> send_personal(App& app, const PersonalSendRequest& request);

}  // namespace tuq::app

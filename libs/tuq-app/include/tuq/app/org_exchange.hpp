#pragma once

// The company user's operations on organisation files: checking and saving a
// setup, protecting a file for a recipient organisation, a received file's
// status and looking a recipient up. Each takes the shared client itself
// (setup needs none) and turns every failure into the interface's error.

#include <filesystem>
#include <string>
#include <string_view>

#include "tuq/app/answer_records.hpp"
#include "tuq/app/app.hpp"
#include "tuq/app/argument_records.hpp"
#include "tuq/app/ui_error.hpp"

namespace tuq::app {

// The form trimmed and checked against the service and the registry; nothing
// on this computer changes.
AppResult<ServiceSummary> verify_setup(const SetupForm& form);

// Checks again, writes "config.toml" (refusing to replace an existing entry
// unless `replace`) and reloads the client. A failure of the reload is left
// to the configuration status; the save still succeeds.
AppResult<ServiceSummary> save_setup(App& app, const SetupForm& form, bool replace);

// Seals the file or folder for the recipient organisation (never replacing
// an output), records the written file as produced and remembers the
// recipient, signing key and policy in the preferences (a failed save of
// "desktop.json" is ignored).
AppResult<SealResult> send_to_org(App& app, const client::ServiceClient& client, const SendRequest& request);

// The file verified against its sender's registered keys; whether it is for
// this setup and whether it expired are answers, not failures.
AppResult<FileInfo> protected_file_status(const client::ServiceClient& service, const std::filesystem::path& path);
AppResult<FileInfo> protected_file_status(const client::ServiceClient& service, const std::filesystem::path& path,
                                          std::int64_t now);

// The organisation's verified record, and whether it can receive files (a
// key agent and a usable active encryption key).
AppResult<RecipientInfo> recipient_info(const client::ServiceClient& service, std::string_view org_id);

}  // namespace tuq::app

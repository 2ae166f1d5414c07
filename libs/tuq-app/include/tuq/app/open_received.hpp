#pragma once

// Opening a received protected file for whoever is set up: a personal
// account through its own release, a company user through a fresh sign-in
// and the release by the service and the organisation's key agent. The result
// is what the interface shows of the file placed in the output folder.

#include <filesystem>
#include <optional>
#include <string_view>

#include "tuq/app/answer_records.hpp"
#include "tuq/app/app.hpp"
#include "tuq/app/ui_error.hpp"
#include "tuq/client/open/checked_artifact.hpp"
#include "tuq/client/open/open_stage.hpp"
#include "tuq/oidc/sign_in.hpp"

namespace tuq::app {

// Without `output` the configured output folder, else "TUQ" in the home
// folder. Every open takes a fresh cancel flag under `work`, the id the
// interface gave it (cancel_open_of raises it), for the personal approval wait and the company sign-in alike. The
// sign-in method serves company setups only. Only a successful open records
// the placed path as produced, and for a personal account the file's name
// under its artifact id. A file at `path` that is not the `checked` one (it
// was replaced after the person was shown its check) is refused before any
// service is asked.
AppResult<OpenedItem> open_received_file(App& app, const client::ServiceClient& client,
                                         const std::filesystem::path& path, const client::CheckedArtifactId& checked,
                                         const std::optional<std::filesystem::path>& output, oidc::SignInMethod method,
                                         const client::ProgressReporter& progress,
                                         const client::Environment& env = client::process_environment(),
                                         std::string_view work = {});

// The artifact id an open is bound to, as the interface names it: 32 hex
// digits ("invalid file ID" otherwise).
AppResult<client::CheckedArtifactId> checked_artifact_id(std::string_view text);

// The reporter of an open whose progress nobody watches.
client::ProgressReporter silent_progress_reporter();

}  // namespace tuq::app

#pragma once

// Opening a file sent to a personal account into the output folder: the
// person confirms it is them, the service releases the file's key (waiting
// for the sender's approval where asked), the file is decrypted and placed,
// and the service is told once that it was opened.

#include <expected>
#include <filesystem>
#include <optional>

#include "tuq/client/client_error.hpp"
#include "tuq/client/open/open_folder.hpp"
#include "tuq/client/open/open_stage.hpp"
#include "tuq/client/open/personal_release.hpp"
#include "tuq/client/service/service.hpp"

namespace tuq::client {

// Without a target the configured output folder, else "TUQ" in the home
// folder. Stages: those of the release, then decrypting. A view-only file
// (released for saving only when its sender allows a copy) is kept with
// save_view_original. The receipt is sent only after a successful placement
// and never changes the result.
std::expected<OpenedFile, ClientError> open_personal_file(const ServiceClient& client,
                                                          const std::filesystem::path& path,
                                                          const CheckedArtifactId& checked_id,
                                                          const std::optional<OpenTarget>& target,
                                                          const ProgressReporter& progress, const CancelSignal& cancel,
                                                          const ReleasePolling& polling = {});

}  // namespace tuq::client

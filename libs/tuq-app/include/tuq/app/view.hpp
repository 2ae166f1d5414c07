#pragma once

// The application side of view-only files: viewing one (personal accounts
// only, and only where the desktop keeps the viewer out of screen capture),
// and reading or asking whether its recipient may keep a copy.

#include <filesystem>
#include <string_view>

#include "tuq/app/app.hpp"
#include "tuq/app/ui_error.hpp"
#include "tuq/client/open/open_stage.hpp"
#include "tuq/client/open/personal_release.hpp"
#include "tuq/client/view/view_open.hpp"
#include "tuq/protocol/wire/account.hpp"

namespace tuq::app {

inline constexpr std::string_view view_needs_personal_text = "view-only files are for personal accounts";

// A company setup, "view-only files are for personal accounts"; a desktop
// that cannot keep the viewer out of capture (`can_protect` false), the
// view-unsupported error. Neither asks the user or reads the file. Then a fresh cancel flag, the
// client's view, and the file's name remembered under its artifact id.
AppResult<client::OpenedView> view_file(App& app, const client::ServiceClient& client,
                                        const std::filesystem::path& path, const client::CheckedArtifactId& checked,
                                        const client::ProgressReporter& progress, bool can_protect,
                                        const client::ReleasePolling& polling = {}, std::string_view work = {});

// The state of the copy wish of the file with this artifact id (32 hex
// digits); never asks the user.
AppResult<protocol::wire::ShareStatus> share_status(const client::ServiceClient& client, std::string_view artifact_id);
// Asks the sender for a copy, after the user confirmed ("ask to keep a file").
AppResult<protocol::wire::ShareStatus> ask_to_keep(const client::ServiceClient& client, std::string_view artifact_id);

// {"artifact_id":..,"state":..,"expires_at":..}, compact.
json::Result<std::string> write_share_result(const protocol::wire::ShareStatus& status);

}  // namespace tuq::app

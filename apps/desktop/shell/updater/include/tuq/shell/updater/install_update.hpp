#pragma once

// Installing the offer of the last update check. Two chains of trust must
// agree: the release manifest that the check verified under the pinned
// release key (size, SHA-512 and signature of the package), and the
// updater's own description and minisign verification under its built-in
// key. Nothing is installed unless both hold.

#include <functional>
#include <optional>

#include "tuq/app/ui_error.hpp"
#include "tuq/app/update.hpp"
#include "tuq/shell/updater/updater.hpp"

namespace tuq::shell::updater {

struct UpdaterServices {
  MakeUpdater make;
  // Restarts the program; in the program it does not return.
  std::function<void()> restart;
};

inline constexpr std::string_view update_failed_prefix = "update failed: ";

// The offer stays in `pending` whatever happens. Returns only on failure in
// the program (the restart ends it); a successful return means the restart
// service returned.
app::AppResult<void> install_update(app::PendingOffer& pending, const std::optional<app::UpdateSource>& source,
                                    const UpdaterServices& services);

}  // namespace tuq::shell::updater

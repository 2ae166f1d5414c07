#pragma once

// Installing the offer of the last update check. Two chains of trust must
// agree: the release manifest that the check verified under the pinned
// release key (size, SHA-512 and signature of the package), and the
// updater's own description and minisign verification under its built-in
// key. Nothing is installed unless both hold.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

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

// The version this process has installed, which runs from the next start:
// the install never restarts the program under a form or a command the user
// left running, and the restart waits for the user's word.
class InstalledUpdate {
 public:
  [[nodiscard]] std::optional<std::string> version() const {
    std::lock_guard guard(mutex_);
    return version_;
  }
  void record(std::string version) {
    std::lock_guard guard(mutex_);
    version_ = std::move(version);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> version_;
};

// Installs the offer and records it in `installed`, without restarting. Once
// an update is installed, a further call restarts the program instead (in the
// program the restart does not return). The offer stays in `pending`
// whatever happens.
app::AppResult<void> install_update(app::PendingOffer& pending, const std::optional<app::UpdateSource>& source,
                                    const UpdaterServices& services, InstalledUpdate& installed);

}  // namespace tuq::shell::updater

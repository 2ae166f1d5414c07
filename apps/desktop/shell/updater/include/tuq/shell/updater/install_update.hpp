#pragma once

// Installing the offer of the last update check. Two chains of trust must
// agree: the release manifest that the check verified under the pinned
// release key (size, SHA-512 and signature of the package), and the
// updater's own description and minisign verification under its built-in
// key. Nothing is installed unless both hold.

#include <filesystem>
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
  // Why this copy cannot install an update itself (a system package, a tree
  // that did not come from the update package, a folder this user may not
  // write), found when the services are made; nothing when it can.
  std::optional<std::string> blocked;
  // Where a version that an earlier start's install replaced stayed, in the
  // person's words (clear_leftovers, run when the services are made).
  std::optional<std::string> left_behind;
};

inline constexpr std::string_view update_failed_prefix = "update failed: ";

// A version this process installed, and where the version it replaced
// stayed when it could not be removed (InstallNotice).
struct InstalledUpdate {
  std::string version;
  std::optional<std::string> left_behind;
  friend bool operator==(const InstalledUpdate&, const InstalledUpdate&) = default;
};

// What this process has done about updates, for as long as it runs: the
// version it installed, which runs from the next start (a reloaded page asks
// here, and never offers that install again), and the updater services,
// made at the first check or install, before anything has been switched. Only one
// install runs at a time; a second waits and finds the first one's version.
class UpdateInstall {
 public:
  explicit UpdateInstall(std::function<UpdaterServices()> make_services);
  UpdateInstall(const UpdateInstall&) = delete;
  UpdateInstall& operator=(const UpdateInstall&) = delete;

  [[nodiscard]] std::optional<std::string> installed_version() const;
  [[nodiscard]] std::optional<InstalledUpdate> installed() const;
  // Why this copy cannot install an update itself (UpdaterServices::blocked).
  [[nodiscard]] std::optional<std::string> install_blocked();
  // Where the version an update replaced stayed, in the person's words: this
  // process's install's, else what an earlier one left (UpdaterServices).
  [[nodiscard]] std::optional<std::string> left_behind();

  // Installs the offer held in `pending`, unless this process installed a
  // version already; what was installed either way. It never restarts: a
  // second call installs nothing and restarts nothing. The offer stays in
  // `pending` whatever happens, and nothing is installed after a failure.
  app::AppResult<InstalledUpdate> install(app::PendingOffer& pending, const std::optional<app::UpdateSource>& source);

  // Starts the installed version in this process's place (in the program it
  // does not return); false, doing nothing, while nothing is installed.
  bool restart();

  // The message of the last install that failed, while none has succeeded
  // since: what the person is told when no window was left to show it.
  [[nodiscard]] std::optional<std::string> last_failure() const;

 private:
  const UpdaterServices& services();

  std::mutex turn_;  // one install at a time
  mutable std::mutex mutex_;
  std::function<UpdaterServices()> make_services_;
  std::optional<UpdaterServices> services_;
  std::optional<InstalledUpdate> installed_;
  std::optional<std::string> last_failure_;
};

// An update the person let finish as the program quit ("Finish and quit")
// that did not install: said on standard error then, and kept in `file` for
// the next start to say (take_quit_outcome reads it and removes it). The
// text the person reads.
std::string quit_outcome_text(std::string_view version, std::string_view failure);
void keep_quit_outcome(const std::filesystem::path& file, std::string_view text);
std::optional<std::string> take_quit_outcome(const std::filesystem::path& file);
// Beside the configuration file.
inline constexpr std::string_view quit_outcome_file_name = "update-not-installed.txt";

// Installs the offer through `services`, without restarting: what was
// installed. The offer stays in `pending` whatever happens.
app::AppResult<InstalledUpdate> install_offer(app::PendingOffer& pending,
                                              const std::optional<app::UpdateSource>& source,
                                              const UpdaterServices& services);

}  // namespace tuq::shell::updater

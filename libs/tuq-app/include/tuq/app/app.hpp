#pragma once

// The one application object of the process, shared by every command: where
// the configuration lives, the client built from it (in a slot a reload
// replaces while commands holding the previous client finish with it), the
// outcome of the last load, the preferences, the local file names, the files
// this process produced, the cancel flag of the open in progress and the
// presence lock. Each changing part sits behind its own lock, held only for
// the step that reads or changes it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/app/guarded.hpp"
#include "tuq/app/local_names.hpp"
#include "tuq/app/prefs.hpp"
#include "tuq/app/ui_error.hpp"
#include "tuq/client/keys/keychain.hpp"
#include "tuq/client/keys/presence.hpp"
#include "tuq/client/service/service.hpp"
#include "tuq/client/setup/environment.hpp"
#include "tuq/client/setup/locations.hpp"
#include "tuq/oidc/cancel.hpp"

namespace tuq::app {

// The stop signal of one open; the personal release watches it while it waits.
using oidc::CancelSignal;

// Paths as the producing operation built them, compared component by
// component: repeated "/" and "." components do not count, letter case does,
// nothing is resolved against the file system.
class ProducedFiles {
 public:
  void add(const std::filesystem::path& path);
  [[nodiscard]] bool contains(const std::filesystem::path& path) const;
  [[nodiscard]] std::size_t size() const noexcept { return paths_.size(); }

 private:
  std::set<std::string> paths_;
};

using SharedClient = std::shared_ptr<const client::ServiceClient>;

// The cancel flag of one open in progress, under the id the interface gave
// that open (empty where it gave none).
struct OpenCancel {
  std::string work;
  CancelSignal signal;
};

struct App {
  App(client::ConfigPaths config_paths, std::shared_ptr<client::KeyStore> store, Prefs prefs, LocalNames names);

  const client::ConfigPaths paths;
  const std::shared_ptr<client::KeyStore> keystore;
  SharedGuarded<SharedClient> client{"client"};  // empty while no usable configuration is loaded
  SharedGuarded<std::optional<std::string>> config_status{"configuration status"};
  Guarded<Prefs> preferences;
  Guarded<ProducedFiles> produced_files{"produced files"};
  Guarded<LocalNames> local_names;
  Guarded<std::vector<OpenCancel>> open_cancel{"open cancel"};
  // Set once by new_app, before any command runs; never changed afterwards.
  std::shared_ptr<client::PresenceLock> presence_lock;
};

// The start-up steps: load_app before the window exists, new_app with the
// shell's presence callback once it does. load_app removes what a killed run
// left unfinished, wherever it noted its work ("unfinished-work" beside the
// configuration file), and notes this run's work there.
AppResult<std::unique_ptr<App>> load_app(const std::optional<std::filesystem::path>& config = std::nullopt);
AppResult<std::unique_ptr<App>> load_app_files(const std::optional<std::filesystem::path>& config,
                                               std::shared_ptr<client::KeyStore> keystore,
                                               const client::Environment& env = client::process_environment());
std::filesystem::path work_notes_path(const std::filesystem::path& config);
std::unique_ptr<App> new_app(std::unique_ptr<App> app, std::shared_ptr<client::PresencePrompt> prompt,
                             const client::Clock& clock = client::system_boot_clock());

// 1 to 240 minutes as set; anything else, and none, 900 seconds.
std::chrono::seconds relock_seconds(const Prefs& prefs);

// Builds the client from the configuration file as it is now and swaps it
// in; an absent file empties the slot, a broken one too, keeping its message.
void reload_client(App& app);

// The loaded client, or "TUQ is not set up yet".
AppResult<SharedClient> app_client(const App& app);

// Removes a personal account's keys and configuration, then reloads.
AppResult<void> sign_out_personal(App& app, const client::ServiceClient& client);
// The next protected action asks again.
void lock_presence_now(App& app);

void record_produced_file(ProducedFiles& produced, const std::filesystem::path& path);
// Under the produced-files lock.
void record_produced_file(App& app, const std::filesystem::path& path);

// The configuration's output folder, else "TUQ" in the home folder.
AppResult<std::filesystem::path> default_output_dir(const client::ClientConfig& config,
                                                    const client::Environment& env = client::process_environment());

// The service a personal account uses before any configuration exists.
client::ServiceDefaults personal_service_settings(const App& app,
                                                  const client::Environment& env = client::process_environment());

// A fresh flag for the open that starts now, kept beside those of the opens
// still running until forget_open_cancel_flag.
CancelSignal new_open_cancel_flag(App& app, std::string work);
void forget_open_cancel_flag(App& app, const CancelSignal& flag);
// An open's flag for as long as the open runs: made fresh, and forgotten
// when the open ends.
class HeldOpenCancel {
 public:
  HeldOpenCancel(App& app, std::string work) : app_(app), signal_(new_open_cancel_flag(app, std::move(work))) {}
  HeldOpenCancel(const HeldOpenCancel&) = delete;
  HeldOpenCancel& operator=(const HeldOpenCancel&) = delete;
  ~HeldOpenCancel() { forget_open_cancel_flag(app_, signal_); }
  [[nodiscard]] const CancelSignal& signal() const noexcept { return signal_; }

 private:
  App& app_;
  CancelSignal signal_;
};

// Raises the flag of the work the interface calls `work` (an open, a
// sign-in); false when none of that id runs, and always for the empty id.
bool cancel_open_of(App& app, std::string_view work);
// Raises the flag of every open in progress, as quitting does.
void cancel_every_open(App& app);

// Records the name under which this computer knows a file; a failed write is ignored.
void remember_file_name(App& app, std::string_view artifact_id, std::string_view file_name);
std::optional<std::string> local_file_name(App& app, std::string_view artifact_id);

}  // namespace tuq::app

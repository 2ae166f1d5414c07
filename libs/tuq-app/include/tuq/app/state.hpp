#pragma once

// The record the interface asks for whenever it starts, regains focus or has
// changed something, and the small operations behind a handful of commands:
// automatic update checks, the default output folder, reading a configuration
// file into the setup form, and the checks that guard showing a file in its
// folder and opening it with its default program.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/app/app.hpp"
#include "tuq/app/argument_records.hpp"
#include "tuq/app/prefs.hpp"
#include "tuq/app/ui_error.hpp"
#include "tuq/json/record.hpp"

namespace tuq::app {

struct AppState {
  bool configured = false;
  std::filesystem::path config_path;
  std::optional<std::string> config_error;
  std::optional<std::string> org_id;
  std::optional<std::string> service_url;
  std::optional<std::string> idp_issuer;
  bool dev = false;
  std::optional<std::filesystem::path> output_dir;
  Prefs prefs;
  bool personal = false;
  std::optional<std::string> email;
  bool presence_available = false;
  bool presence_active = false;
  bool updates_available = false;
  // The version this process installed, which runs from the next start; the
  // shell fills it in (the application layer installs nothing).
  std::optional<std::string> update_installed;
  // Where the version an update replaced stayed when it could not be
  // removed, in the person's words; the shell fills it in too.
  std::optional<std::string> update_left_behind;
  // An update the last run was to finish as it quit, and did not install,
  // in the person's words; the shell fills it in.
  std::optional<std::string> update_not_installed;
  bool view_supported = true;
};

json::RecordDescriptor<AppState> describe(json::Tag<AppState>);

// Never fails; what is missing is null or false.
AppState app_state(App& app, const client::Environment& env = client::process_environment());
json::Result<std::string> write_app_state(const AppState& state);

// Saves the switch (a failed save is ignored) and reports the new state.
AppState set_check_updates(App& app, bool on);
// The configuration with a new output folder, saved and reloaded.
AppResult<void> set_output_dir_pref(App& app, const client::ServiceClient& client, const std::filesystem::path& folder);
// A configuration file's setup values; the application object is not touched.
AppResult<SetupForm> read_config_form(const std::filesystem::path& path);

inline constexpr std::string_view not_produced_text = "not a file produced by this app";
inline constexpr std::string_view not_openable_text = "this kind of file is only shown in its folder, not opened";

// Only what this process produced may be shown in the file manager...
AppResult<std::filesystem::path> check_produced_file(App& app, std::string_view path);
// ...and of that only existing files of the openable kinds opened.
AppResult<std::filesystem::path> check_open_document(App& app, std::string_view path);
bool is_openable_file(const std::filesystem::path& path);

}  // namespace tuq::app

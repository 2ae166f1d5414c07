/*
 * Gathers what the interface shows about the application, and guards the actions that start from
 * it. The state is put together afresh on each call from the loaded client, the configuration
 * status and the preferences. Changing the output folder goes through the configuration file and a
 * reload, not through the running client. A file may be opened only if this program recorded
 * producing it and its extension is on a fixed list.
 */
#include "tuq/app/state.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "prefs_change.hpp"
#include "tuq/app/path_text.hpp"
#include "tuq/app/update.hpp"
#include "tuq/client/open/open_folder.hpp"
#include "tuq/client/setup/config_file.hpp"
#include "tuq/json/text.hpp"
#include "tuq/json/utf8.hpp"

namespace tuq::app {

namespace {

using json::field;
using json::optional_field;

constexpr auto app_state_record = json::record<AppState>(
    "struct AppState", json::UnknownKeys::refuse, field<&AppState::configured>("configured"),
    field<&AppState::config_path, PathText>("config_path"), optional_field<&AppState::config_error>("config_error"),
    optional_field<&AppState::org_id>("org_id"), optional_field<&AppState::service_url>("service_url"),
    optional_field<&AppState::idp_issuer>("idp_issuer"), field<&AppState::dev>("dev"),
    optional_field<&AppState::output_dir, OptionalPath>("output_dir"), field<&AppState::prefs>("prefs"),
    field<&AppState::personal>("personal"), optional_field<&AppState::email>("email"),
    field<&AppState::presence_available>("presence_available"), field<&AppState::presence_active>("presence_active"),
    field<&AppState::updates_available>("updates_available"),
    optional_field<&AppState::update_installed>("update_installed"),
    optional_field<&AppState::update_left_behind>("update_left_behind"),
    optional_field<&AppState::update_not_installed>("update_not_installed"),
    field<&AppState::view_supported>("view_supported"));

// Not "key": a Keynote presentation on a Mac, it is a PGP key here
// (application/pgp-keys), which the default program imports into the
// person's key manager.
constexpr std::array<std::string_view, 34> openable_extensions{
    "pdf", "txt",  "md",    "csv",     "tsv",  "log", "json", "xml", "yaml", "yml",  "rtf",  "png",
    "jpg", "jpeg", "gif",   "webp",    "heic", "tif", "tiff", "bmp", "docx", "xlsx", "pptx", "odt",
    "ods", "odp",  "pages", "numbers", "mp3",  "m4a", "wav",  "mp4", "mov",  "zip"};

}  // namespace

json::RecordDescriptor<AppState> describe(json::Tag<AppState>) { return app_state_record; }

AppState app_state(App& app, const client::Environment& env) {
  // Takes its own share of the client, so a reload in the meantime cannot swap it or free it while
  // the fields below are read from it.
  const SharedClient loaded = app.client.read([](const SharedClient& slot) { return slot; });
  AppState state;
  state.config_path = app.paths.config;
  // The status stays read-locked while the preferences are copied; nothing
  // takes these two locks in the other order.
  app.config_status.read([&](const std::optional<std::string>& status) {
    state.config_error = status;
    if (loaded) {
      const client::ClientConfig& config = loaded->config;
      state.org_id = config.org_id;
      state.service_url = config.service_url;
      state.idp_issuer = config.idp_issuer;
      state.dev = config.dev;
      // The configured folder wins, then the home output folder. With neither, or with no client
      // loaded, the field stays unset.
      if (config.default_output_dir) {
        state.output_dir = config.default_output_dir;
      } else if (auto home = client::home_output_folder(env)) {
        state.output_dir = std::move(*home);
      }
    }
    state.prefs = app.preferences.with([](const Prefs& prefs) { return prefs; });
  });
  if (loaded && loaded->config.account) {
    state.personal = true;
    state.email = loaded->config.account->email;
  }
  // Active means the loaded client holds a presence lock; available means the application has one.
  // With no client loaded the first is false even when the second is true.
  state.presence_active = loaded && loaded->presence_lock != nullptr;
  state.presence_available = app.presence_lock != nullptr;
  state.updates_available = update_source().has_value();
  state.view_supported = true;
  // Tells whether a client is loaded, not whether a configuration file exists: a file that could
  // not be loaded leaves this false.
  state.configured = loaded != nullptr;
  return state;
}

json::Result<std::string> write_app_state(const AppState& state) { return json::encode(state); }

AppState set_check_updates(App& app, bool on) {
  // Saved before the state is read again, so the state returned already holds the new choice.
  detail::change_prefs(app, [on](Prefs& prefs) { prefs.check_updates = on; });
  return app_state(app);
}

AppResult<void> set_output_dir_pref(App& app, const client::ServiceClient& client,
                                    const std::filesystem::path& folder) {
  // A folder every open would refuse is refused now, in the open's words,
  // before it is kept.
  if (auto safe = client::check_output_folder(folder); !safe)
    return std::unexpected(to_ui_error(std::move(safe.error())));
  // Edits a copy, so the running client keeps its old folder until the reload. If the save fails,
  // neither the client nor the result of the next app_state changes.
  client::ClientConfig config = client.config;
  config.default_output_dir = folder;
  if (auto saved = client::save_config(config, app.paths.config); !saved)
    return std::unexpected(to_ui_error(std::move(saved.error())));
  reload_client(app);
  return {};
}

// Reads the file at the given path, not the loaded client, so it also serves for a configuration
// that is not in use.
AppResult<SetupForm> read_config_form(const std::filesystem::path& path) {
  auto config = client::load_config(path);
  if (!config) return std::unexpected(to_ui_error(std::move(config.error())));
  return SetupForm{.service_url = std::move(config->service_url),
                   .registry_key = std::move(config->registry_key),
                   .org_id = std::move(config->org_id),
                   .idp_client_id = std::move(config->idp_client_id),
                   .dev = config->dev,
                   .default_output_dir = std::move(config->default_output_dir)};
}

// Accepts only a path noted earlier through record_produced_file, as sending and saving a backup
// do, and returns it as it was asked for. Whether the file still exists is not looked at here.
AppResult<std::filesystem::path> check_produced_file(App& app, std::string_view path) {
  const std::filesystem::path asked{std::string(path)};
  const bool produced = app.produced_files.with([&](const ProducedFiles& files) { return files.contains(asked); });
  if (!produced) return std::unexpected(make_other_error(std::string(not_produced_text)));
  return asked;
}

// First the path must be one the program produced, then it must be a regular file with a listed
// extension. The two refusals carry different texts.
AppResult<std::filesystem::path> check_open_document(App& app, std::string_view path) {
  auto produced = check_produced_file(app, path);
  if (!produced) return produced;
  std::error_code error;
  // With the error code given, a missing or unreadable file counts as not regular instead of
  // throwing, and ends in the same refusal as a wrong extension.
  if (!std::filesystem::is_regular_file(*produced, error) || !is_openable_file(*produced))
    return std::unexpected(make_other_error(std::string(not_openable_text)));
  return produced;
}

// Judges by the name alone, never by the contents. "report.PDF" becomes "pdf" and is accepted;
// "archive.tar.gz" gives "gz", which is not listed; "name." gives an empty extension and is
// refused.
bool is_openable_file(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  // The last dot decides, so "notes.pdf.exe" is judged by "exe" and refused.
  const std::size_t dot = name.rfind('.');
  // A name whose only dot is its first character, and "..", have no extension.
  if (dot == std::string::npos || dot == 0 || name == "..") return false;
  const std::string extension = json::to_lower_ascii(std::string_view(name).substr(dot + 1));
  if (!json::is_valid_utf8(extension)) return false;
  return std::ranges::find(openable_extensions, extension) != openable_extensions.end();
}

}  // namespace tuq::app

/*
 * Builds the App and looks after the state its callers share. load_app_files resolves the paths,
 * reads the preferences and local names and builds a first client; new_app then adds the presence
 * lock and builds the client again so that it carries the lock. From then on reload_client
 * replaces the client and its status, and app_client hands out the current one. The remaining
 * functions reach produced files, cancel signals and local names through their guarded holders.
 */
#include "tuq/app/app.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "tuq/app/presence_settings.hpp"
#include "tuq/client/files/work_notes.hpp"
#include "tuq/client/setup/config_file.hpp"
#include "tuq/client/setup/locations.hpp"

namespace tuq::app {

namespace {

// Fifteen minutes, used when the preference is unset or out of range.
constexpr std::chrono::seconds default_relock{900};

// On this platform only "/" separates components; a backslash is part of a name.
std::string produced_key(const std::filesystem::path& path) {
  // Works on the text alone and never looks at the disk: "/tmp//a/./b/" becomes "/tmp/a/b", while
  // ".." and links stay as they are.
  const std::string_view text = path.native();
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Running up to and including the size is harmless: the extra round after a trailing slash
  // yields an empty part, which is skipped, and start then passes the end.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  // Keeps absolute and relative paths apart, so "/a" and "a" are different keys; several leading
  // slashes shrink to one.
  std::string key(text.starts_with('/') ? 1 : 0, '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) key.push_back('/');
    key.append(parts[i].data(), parts[i].size());
  }
  return key;
}

// No client and no status means not set up; no client with a status means that the configuration
// or the client failed; a client comes without a status.
struct LoadedClient {
  SharedClient client;
  std::optional<std::string> status;
};

LoadedClient build_client(App& app) {
  // No configuration file is no error: the program is simply not set up.
  std::error_code error;
  const std::filesystem::file_status metadata = std::filesystem::status(app.paths.config, error);
  if (error || metadata.type() == std::filesystem::file_type::not_found) return {};
  auto config = client::load_config(app.paths.config);
  if (!config) return {.client = nullptr, .status = client::fmt_client_error(config.error())};
  // Read now because the configuration is moved away in the next step.
  const bool dev = config->dev;
  auto built = client::new_client(app.paths, std::move(*config));
  if (!built) return {.client = nullptr, .status = client::fmt_client_error(built.error())};
  // Presence is asked for unless the person has turned it off: an unset preference counts as yes.
  const bool ask = app.preferences.with([](const Prefs& prefs) { return prefs.ask_presence.value_or(true); });
  client::ServiceClient service = client::client_with_keystore(std::move(*built), app.keystore);
  // During load_app_files the lock doesn't exist yet, so the first client is built without it;
  // new_app reloads for this reason.
  if (app.presence_lock && ask && !dev) service = client::client_with_presence(std::move(service), app.presence_lock);
  return {.client = std::make_shared<const client::ServiceClient>(std::move(service)), .status = std::nullopt};
}

// What an earlier run that was killed left unfinished, wherever it was
// noted, goes; from now on this run's work is noted in the same place.
void sweep_and_note_work(const App& app) {
  auto notes = std::make_shared<const client::WorkNotes>(work_notes_path(app.paths.config));
  // The sweep must come before the notes are put to use, or work begun by this run could be taken
  // for leftovers.
  client::sweep_noted_work(*notes);
  client::keep_work_notes(std::move(notes));
}

}  // namespace

std::filesystem::path work_notes_path(const std::filesystem::path& config) {
  return client::sibling_file(config, client::work_notes_file_name);
}

// Adding and looking up use the same key, so a file recorded as "out//a" is found as "out/a".
void ProducedFiles::add(const std::filesystem::path& path) { paths_.insert(produced_key(path)); }

bool ProducedFiles::contains(const std::filesystem::path& path) const { return paths_.contains(produced_key(path)); }

App::App(client::ConfigPaths config_paths, std::shared_ptr<client::KeyStore> store, Prefs prefs, LocalNames names)
    : paths(std::move(config_paths)),
      keystore(std::move(store)),
      preferences("preferences", std::move(prefs)),
      local_names("local names", std::move(names)) {}

AppResult<std::unique_ptr<App>> load_app(const std::optional<std::filesystem::path>& config) {
  return load_app_files(config, client::shared_keychain());
}

AppResult<std::unique_ptr<App>> load_app_files(const std::optional<std::filesystem::path>& config,
                                               std::shared_ptr<client::KeyStore> keystore,
                                               const client::Environment& env) {
  auto paths = client::resolve_config_paths(config, env);
  if (!paths) return std::unexpected(to_ui_error(std::move(paths.error())));
  // Both file locations are derived from the configuration path, so they must be read before the
  // paths are moved into the App.
  Prefs prefs = load_prefs(prefs_path(paths->config));
  LocalNames names = load_local_names(history_path(paths->config));
  auto app = std::make_unique<App>(std::move(*paths), std::move(keystore), std::move(prefs), std::move(names));
  // A broken configuration doesn't fail the loading: its message goes into config_status and the
  // App is returned without a client.
  reload_client(*app);
  sweep_and_note_work(*app);
  return app;
}

// Takes over the App from load_app and returns the same object, now with a lock.
std::unique_ptr<App> new_app(std::unique_ptr<App> app, std::shared_ptr<client::PresencePrompt> prompt,
                             const client::Clock& clock) {
  const std::chrono::seconds interval = app->preferences.with([](const Prefs& prefs) { return relock_seconds(prefs); });
  app->presence_lock = std::make_shared<client::PresenceLock>(std::move(prompt), interval, clock);
  reload_client(*app);
  return app;
}

// Both bounds are included. A value outside them isn't moved to the nearest bound but replaced by
// the default.
std::chrono::seconds relock_seconds(const Prefs& prefs) {
  if (prefs.relock_minutes && *prefs.relock_minutes >= min_relock_minutes &&
      *prefs.relock_minutes <= max_relock_minutes)
    return std::chrono::minutes(*prefs.relock_minutes);
  return default_relock;
}

void reload_client(App& app) {
  // The client is built before either slot is written, so readers keep the old one during the slow
  // part.
  LoadedClient loaded = build_client(app);
  // One lock after the other, never both: a reader may see the new client
  // with the old status for a moment.
  app.client.write([&](SharedClient& slot) { slot = std::move(loaded.client); });
  app.config_status.write([&](std::optional<std::string>& status) { status = std::move(loaded.status); });
}

AppResult<SharedClient> app_client(const App& app) {
  // Copies the shared pointer, so a caller's client stays alive when reload_client swaps in
  // another.
  SharedClient loaded = app.client.read([](const SharedClient& slot) { return slot; });
  if (!loaded) return std::unexpected(not_configured_error());
  return loaded;
}

AppResult<void> sign_out_personal(App& app, const client::ServiceClient& client) {
  auto removed = client::remove_personal_keys(client);
  if (!removed) return std::unexpected(to_ui_error(std::move(removed.error())));
  // Reached only when the keys are gone; a failed removal leaves the current client in place.
  reload_client(app);
  return {};
}

void lock_presence_now(App& app) {
  // Until new_app has set the lock there is nothing to do.
  if (app.presence_lock) client::relock_presence(*app.presence_lock);
}

void record_produced_file(ProducedFiles& produced, const std::filesystem::path& path) { produced.add(path); }

void record_produced_file(App& app, const std::filesystem::path& path) {
  app.produced_files.with([&](ProducedFiles& produced) { record_produced_file(produced, path); });
}

AppResult<std::filesystem::path> default_output_dir(const client::ClientConfig& config,
                                                    const client::Environment& env) {
  // A folder set in the configuration wins; the environment is consulted only without one.
  if (config.default_output_dir) return *config.default_output_dir;
  auto home = client::home_output_folder(env);
  if (!home) return std::unexpected(to_ui_error(std::move(home.error())));
  return std::move(*home);
}

client::ServiceDefaults personal_service_settings(const App& /*app*/, const client::Environment& env) {
  return client::service_defaults_from_env(env);
}

CancelSignal new_open_cancel_flag(App& app, std::string work) {
  CancelSignal flag;
  app.open_cancel.with([&](std::vector<OpenCancel>& running) {
    // The stored copy and the returned flag belong to the same signal, so cancelling the entry
    // reaches the running work. Callers must give the flag to forget_open_cancel_flag when the
    // work ends, or the entry stays in the list.
    running.push_back(OpenCancel{.work = std::move(work), .signal = flag});
  });
  return flag;
}

void forget_open_cancel_flag(App& app, const CancelSignal& flag) {
  app.open_cancel.with([&](std::vector<OpenCancel>& running) {
    // Compared by descriptor and not by work name, because several opens can run under one name
    // and only this one has ended.
    std::erase_if(running, [&](const OpenCancel& open) { return open.signal.fd() == flag.fd(); });
  });
}

bool cancel_open_of(App& app, std::string_view work) {
  // A work the page didn't name can't be stopped by name: an empty name
  // would otherwise stop each of them at once.
  if (work.empty()) return false;
  // Doesn't stop at the first match: each open under that name is cancelled. Entries stay listed
  // until they are forgotten, so true means that a match was listed, not that the work has already
  // stopped.
  return app.open_cancel.with([&](std::vector<OpenCancel>& running) {
    bool found = false;
    for (const OpenCancel& open : running) {
      if (open.work != work) continue;
      open.signal.cancel();
      found = true;
    }
    return found;
  });
}

void cancel_every_open(App& app) {
  app.open_cancel.with([](std::vector<OpenCancel>& running) {
    for (const OpenCancel& open : running) open.signal.cancel();
  });
}

void remember_file_name(App& app, std::string_view artifact_id, std::string_view file_name) {
  const std::filesystem::path path = history_path(app.paths.config);
  // The file's path is handed over together with the names, so the update runs inside the guard on
  // local_names.
  app.local_names.with([&](LocalNames& names) { put_local_name(names, path, artifact_id, file_name); });
}

std::optional<std::string> local_file_name(App& app, std::string_view artifact_id) {
  return app.local_names.with([&](const LocalNames& names) { return local_name_for(names, artifact_id); });
}

}  // namespace tuq::app

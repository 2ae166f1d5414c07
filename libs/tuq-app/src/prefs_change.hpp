#pragma once

// Changing the preferences and saving them, as every command that keeps a
// choice across restarts does.

#include <filesystem>
#include <functional>
#include <type_traits>

#include "tuq/app/app.hpp"
#include "tuq/app/prefs.hpp"
#include "tuq/client/client_error.hpp"

namespace tuq::app::detail {

// Says on standard error that "desktop.json" could not be saved.
void report_unsaved_prefs(const std::filesystem::path& path, const client::ClientError& error);

// Under the preferences lock, `change` edits them and they are saved to
// "desktop.json" beside the configuration file; a change that returns false
// changed nothing and is not saved. A failed save does not undo the change,
// which holds for this run: it is said on standard error, and the next
// successful save writes the whole record.
template <class Change>
void change_prefs(App& app, Change&& change) {
  const std::filesystem::path path = prefs_path(app.paths.config);
  app.preferences.with([&](Prefs& prefs) {
    if constexpr (std::is_same_v<std::invoke_result_t<Change&, Prefs&>, bool>) {
      if (!std::invoke(change, prefs)) return;
    } else {
      std::invoke(change, prefs);
    }
    if (auto saved = save_prefs(prefs, path); !saved) report_unsaved_prefs(path, saved.error());
  });
}

}  // namespace tuq::app::detail

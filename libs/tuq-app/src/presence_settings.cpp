/*
 * Changes whether and how often the person is asked to confirm their presence. A change that
 * loosens the current settings must itself be confirmed first; then the preferences are saved and
 * the client is reloaded.
 */
#include "tuq/app/presence_settings.hpp"

#include <chrono>

#include "prefs_change.hpp"
#include "tuq/app/prefs.hpp"

namespace tuq::app {
namespace {

struct CurrentSettings {
  bool asking;
  std::chrono::seconds interval;
};

// Turning asking off or lengthening the interval loosens the settings: going from 5 to 15 minutes
// does, from 15 to 5 does not, and an equal interval does not.
bool weakens(const CurrentSettings& now, bool ask, std::chrono::seconds interval) {
  return !ask || interval > now.interval;
}

}  // namespace

AppResult<void> set_presence_settings(App& app, bool ask, std::uint32_t relock_minutes) {
  if (relock_minutes < min_relock_minutes || relock_minutes > max_relock_minutes)
    return std::unexpected(to_ui_error(client::ClientError::service_message(std::string(relock_range_text))));
  const std::chrono::seconds interval = std::chrono::minutes(relock_minutes);

  // A copy of both values, so the lock is released before the prompt. A preference never set
  // counts as asking.
  const CurrentSettings current = app.preferences.with([](const Prefs& prefs) {
    return CurrentSettings{.asking = prefs.ask_presence.value_or(true), .interval = relock_seconds(prefs)};
  });
  // Asked afresh, with no lock held while the prompt shows; turning asking
  // back on never asks.
  if (app.presence_lock && current.asking && weakens(current, ask, interval)) {
    if (auto confirmed =
            client::presence_confirm(*app.presence_lock, client::presence_reasons::change_presence_settings.forced,
                                     client::presence_reasons::change_presence_settings.text);
        !confirmed)
      return std::unexpected(to_ui_error(std::move(confirmed.error())));
  }

  detail::change_prefs(app, [&](Prefs& prefs) {
    prefs.ask_presence = ask;
    prefs.relock_minutes = relock_minutes;
    // Set within the same change, so the running lock and the stored preference take the new
    // interval together.
    if (app.presence_lock) client::set_relock_interval(*app.presence_lock, interval);
  });
  reload_client(app);
  return {};
}

}  // namespace tuq::app

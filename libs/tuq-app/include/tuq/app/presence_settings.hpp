#pragma once

// The two settings of confirm-it's-you: whether protected actions ask at all,
// and after how many idle minutes they ask again. A change that weakens the
// protection (asking switched off, or a longer interval) must be confirmed
// first, so that someone at an unlocked computer cannot quietly loosen it.

#include <cstdint>
#include <string_view>

#include "tuq/app/app.hpp"
#include "tuq/app/ui_error.hpp"

namespace tuq::app {

inline constexpr std::uint32_t min_relock_minutes = 1;
inline constexpr std::uint32_t max_relock_minutes = 240;
inline constexpr std::string_view relock_range_text = "choose between 1 and 240 minutes";

// Stores both settings (a failed save of "desktop.json" keeps them in
// memory), gives the presence lock the new interval and rebuilds the client,
// which carries the lock only while asking is on.
AppResult<void> set_presence_settings(App& app, bool ask, std::uint32_t relock_minutes);

}  // namespace tuq::app

/*
 * Finds a command's index in app_commands by binary search, and checks at compile time that the
 * table is sorted as that search needs.
 */
#include "tuq/shell/commands.hpp"

#include <algorithm>

namespace tuq::shell {

namespace {

// The comparison is strict, so two equal names fail the build too.
constexpr bool names_ascending() {
  for (std::size_t i = 1; i < app_commands.size(); ++i) {
    if (!(app_commands[i - 1].name < app_commands[i].name)) return false;
  }
  return true;
}
static_assert(names_ascending(), "the command list must stay in ascending byte order");

}  // namespace

std::optional<std::size_t> find_app_command(std::string_view name) {
  const auto it = std::lower_bound(app_commands.begin(), app_commands.end(), name,
                                   [](const AppCommand& c, std::string_view n) { return c.name < n; });
  if (it == app_commands.end() || it->name != name) return std::nullopt;
  return static_cast<std::size_t>(it - app_commands.begin());
}

}  // namespace tuq::shell

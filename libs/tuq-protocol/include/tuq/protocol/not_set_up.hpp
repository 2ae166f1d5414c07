#pragma once

// Fixed vocabulary shared with the application layer: the interface error of
// a command that needs the service client before any setup.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tuq::protocol {

// The fields of the interface's error value, as the application layer's
// error type carries them; its display text is `message` alone.
struct NotSetUpError {
  std::string kind;
  std::string message;
  std::optional<std::string> deny_reason;
  std::uint8_t exit_code = 0;
  std::optional<std::string> path;
  friend bool operator==(const NotSetUpError&, const NotSetUpError&) = default;
};

inline constexpr std::string_view not_set_up_kind = "not_configured";
inline constexpr std::string_view not_set_up_message = "TUQ is not set up yet";
inline constexpr std::uint8_t not_set_up_exit_code = 2;

// Kind "not_configured", "TUQ is not set up yet", exit code 2, no deny reason
// and no path.
NotSetUpError not_set_up_error();

}  // namespace tuq::protocol

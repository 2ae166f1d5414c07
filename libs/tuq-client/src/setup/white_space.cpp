/*
 * Trims an optional text and treats a blank one as missing, so callers have one absent case to
 * handle.
 */
#include "tuq/client/setup/white_space.hpp"

#include "tuq/json/text.hpp"

namespace tuq::client {

std::optional<std::string> nonblank_text(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = json::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace tuq::client

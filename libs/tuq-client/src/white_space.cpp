/*
 * Trims white space around text, and turns optional text that is missing or blank into no value at
 * all.
 */
#include "tuq/client/white_space.hpp"

#include "text.hpp"

namespace tuq::client {

std::string_view trim_white_space(std::string_view text) noexcept { return text::trim(text); }

std::optional<std::string> nonblank_text(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace tuq::client

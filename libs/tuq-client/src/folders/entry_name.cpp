#include "tuq/client/folders/entry_name.hpp"

#include <cstddef>

#include "tuq/core/name_characters.hpp"
#include "tuq/json/utf8.hpp"

namespace tuq::client {
namespace {

constexpr std::size_t longest_entry_name = 4096;

// Controls, what Windows keeps out of file names, and the characters that
// hide or reorder text, which the manifest's file name refuses too.
bool is_forbidden_character(char32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || core::is_hiding_character(c)) return true;
  switch (c) {
    case U'"':
    case U'*':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|': return true;
    default: return false;
  }
}

std::optional<std::string_view> check_component(std::string_view component) noexcept {
  if (component.empty()) return "empty or absolute path component";
  if (component == "." || component == "..") return "relative path component";
  char32_t last = 0;
  for (std::string_view rest = component; !rest.empty();) {
    char32_t c = 0;
    std::size_t length = json::next_utf8_character(rest, c);
    if (length == 0 || is_forbidden_character(c)) return "character not allowed in file names";
    rest.remove_prefix(length);
    last = c;
  }
  // Any Unicode space, as the manifest's file name rule has it: a trailing one is invisible.
  if (last == U'.' || core::is_space_character(last)) return "name ends with a dot or space";
  std::string_view stem = component.substr(0, component.find('.'));
  if (!stem.empty() && core::is_device_stem(stem, core::DeviceNames::with_console)) return "reserved device name";
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> check_entry_name(std::string_view name) noexcept {
  if (name.empty()) return "empty name";
  if (name.size() > longest_entry_name) return "name too long";
  for (std::size_t start = 0;;) {
    std::size_t slash = name.find('/', start);
    std::string_view component =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (auto reason = check_component(component)) return reason;
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

std::optional<ForbiddenCharacter> first_forbidden_character(std::string_view component) noexcept {
  for (std::size_t at = 0; at < component.size();) {
    char32_t c = 0;
    const std::size_t length = json::next_utf8_character(component.substr(at), c);
    if (length == 0) return std::nullopt;
    if (is_forbidden_character(c)) return ForbiddenCharacter{.at = at, .c = c};
    at += length;
  }
  return std::nullopt;
}

std::string mend_received_name(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (std::string_view rest = name; !rest.empty();) {
    char32_t c = 0;
    const std::size_t length = json::next_utf8_character(rest, c);
    if (length == 0) {
      shown += rest.front();
      rest.remove_prefix(1);
      continue;
    }
    const bool ends_component = length == rest.size() || rest[length] == '/';
    // A blank at the end stays as it is (the name rules refuse it): Windows
    // drops it, whoever sent it.
    const bool hides = core::is_hiding_character(c) || (ends_component && c != U' ' && core::is_space_character(c));
    shown += hides ? std::string_view("_") : rest.substr(0, length);
    rest.remove_prefix(length);
  }
  return shown;
}

std::expected<std::string, std::string_view> received_entry_name(std::string_view name) {
  // The length as it was sent: "_" is shorter than any character it stands for.
  if (name.size() > longest_entry_name) return std::unexpected("name too long");
  if (!json::is_valid_utf8(name)) return std::unexpected("character not allowed in file names");
  std::string shown = mend_received_name(name);
  if (auto reason = check_entry_name(shown)) return std::unexpected(*reason);
  return shown;
}

}  // namespace tuq::client

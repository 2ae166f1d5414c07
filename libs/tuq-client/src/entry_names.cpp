#include "tuq/client/entry_names.hpp"

#include <array>

#include "tuq/core/manifest.hpp"
#include "tuq/json/utf8.hpp"

namespace tuq::client {
namespace {

constexpr std::string_view reason_empty = "empty name";
constexpr std::string_view reason_too_long = "name too long";
constexpr std::string_view reason_empty_component = "empty or absolute path component";
constexpr std::string_view reason_relative = "relative path component";
constexpr std::string_view reason_character = "character not allowed in file names";
constexpr std::string_view reason_trailing = "name ends with a dot or space";
constexpr std::string_view reason_device = "reserved device name";

bool is_forbidden_code_point(char32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'"': case U'*': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|': return true;
    default: return false;
  }
}

bool has_forbidden_character(std::string_view component) noexcept {
  for (std::size_t at = 0; at < component.size();) {
    char32_t c = 0;
    const std::size_t length = json::next_utf8_character(component.substr(at), c);
    // Callers hand in valid UTF-8; a byte that is not is refused all the same.
    if (length == 0 || is_forbidden_code_point(c)) return true;
    at += length;
  }
  return false;
}

char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool stem_equals(std::string_view stem, std::string_view device) noexcept {
  if (stem.size() != device.size()) return false;
  for (std::size_t i = 0; i < stem.size(); ++i)
    if (ascii_upper(stem[i]) != device[i]) return false;
  return true;
}

// Windows opens a device instead of a file for these stems, whatever follows the first dot.
bool is_device_name(std::string_view component) noexcept {
  const std::string_view stem = component.substr(0, component.find('.'));
  switch (stem.size()) {
    case 3:
      for (std::string_view device : {"CON", "PRN", "AUX", "NUL"})
        if (stem_equals(stem, device)) return true;
      return false;
    case 4:
      return (stem_equals(stem.substr(0, 3), "COM") || stem_equals(stem.substr(0, 3), "LPT")) && stem[3] >= '0' &&
             stem[3] <= '9';
    case 6: return stem_equals(stem, "CONIN$");
    case 7: return stem_equals(stem, "CONOUT$");
    default: return false;
  }
}

std::optional<std::string_view> check_component(std::string_view component) noexcept {
  if (component.empty()) return reason_empty_component;
  if (component == "." || component == "..") return reason_relative;
  if (has_forbidden_character(component)) return reason_character;
  if (component.back() == '.' || component.back() == ' ') return reason_trailing;
  if (is_device_name(component)) return reason_device;
  return std::nullopt;
}

}  // namespace

ClientError unsafe_folder_error(std::string_view reason) {
  return ClientError::artifact("folder cannot be extracted safely: " + std::string(reason));
}

std::expected<EntryDestination, ClientError> unsafe_entry_error(const std::filesystem::path& root,
                                                                std::string_view name) {
  std::string_view checked = name;
  const bool is_directory = checked.ends_with('/');
  if (is_directory) checked.remove_suffix(1);
  if (auto reason = check_entry_name(checked))
    return std::unexpected(unsafe_folder_error("unsafe entry " + core::debug_quoted(name) + ": " + std::string(*reason)));
  EntryDestination destination{root, is_directory};
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = checked.find('/', start);
    destination.path /= checked.substr(start, slash == std::string_view::npos ? checked.npos : slash - start);
    if (slash == std::string_view::npos) return destination;
    start = slash + 1;
  }
}

}  // namespace tuq::client

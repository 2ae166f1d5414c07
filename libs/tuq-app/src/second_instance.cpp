#include "tuq/app/second_instance.hpp"

#include <optional>
#include <string_view>

#include "tuq/json/text.hpp"
#include "tuq/protocol/url.hpp"

namespace tuq::app {

namespace {

// What a file manager hands over; "file:" alone begins no URI a person would
// mean, so "file:notes.tuq" stays a name in the folder.
constexpr std::string_view file_uri_start = "file:/";

bool starts_with_ascii_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && json::equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::optional<std::filesystem::path> argument_path(const std::string& argument, const std::filesystem::path& folder) {
  if (starts_with_ascii_ignoring_case(argument, file_uri_start)) {
    // Typed or written by a script, a "%" of the name may be left as it is;
    // only a host of this computer by its usual names is read as local.
    auto local = protocol::local_path_of_file_uri(argument, {.broken = protocol::BrokenEscape::kept});
    if (!local) return std::nullopt;
    return std::filesystem::path(*local);
  }
  // An absolute argument replaces the folder; a relative one is added to it,
  // and stays relative when there is no folder. A "~" is a name like any
  // other: the shell that started the program expanded what it meant as the
  // home folder, so what is left is a file or folder of that name.
  return folder / argument;
}

}  // namespace

std::vector<std::filesystem::path> paths_from_arguments(const std::vector<std::string>& arguments,
                                                        const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> paths;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (!argument.empty() && argument.front() == '-') continue;
    if (auto path = argument_path(argument, folder)) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace tuq::app

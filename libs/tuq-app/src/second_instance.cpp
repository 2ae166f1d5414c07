#include "tuq/app/second_instance.hpp"

#include <optional>
#include <string_view>

#include "tuq/json/text.hpp"
#include "tuq/protocol/url.hpp"

namespace tuq::app {

namespace {

constexpr std::string_view file_scheme = "file://";

bool starts_with_ascii_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && json::equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// The local path of a file URI: its host empty or "localhost", its path
// percent-decoded. Nothing for another host (not a file of this computer) or
// an encoded NUL (no path holds one).
std::optional<std::string> path_of_file_uri(std::string_view uri) {
  std::string_view rest = uri.substr(file_scheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  const bool local_host = host.empty() || json::equal_ignoring_ascii_case(host, "localhost");
  if (!local_host) return std::nullopt;
  rest = rest.substr(slash);
  const std::size_t end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return protocol::percent_decode(rest, {.nul = protocol::EncodedNul::refused});
}

std::optional<std::filesystem::path> argument_path(const std::string& argument, const std::filesystem::path& folder) {
  if (starts_with_ascii_ignoring_case(argument, file_scheme)) {
    auto local = path_of_file_uri(argument);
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

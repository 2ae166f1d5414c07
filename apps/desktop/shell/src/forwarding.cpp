/*
 * Passes paths from command-line arguments on to the running program and tells the page when a
 * presence prompt is open. forward_open_files keeps the paths with the protected extension, queues
 * them in Pending, and then emits an event and raises the main window. ShellPresencePrompt runs
 * its confirm function between two events.
 */
#include "tuq/shell/forwarding.hpp"

#include "tuq/app/second_instance.hpp"
#include "tuq/json/text.hpp"

namespace tuq::shell {

namespace {

bool has_protected_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".tuq" is refused, "a.TUQ" is kept.
  if (dot == std::string::npos || dot == 0) return false;
  return json::equal_ignoring_ascii_case(std::string_view(name).substr(dot + 1), "tuq");
}

}  // namespace

std::vector<std::filesystem::path> keep_protected_file_paths(std::vector<std::filesystem::path> paths) {
  std::vector<std::filesystem::path> kept;
  for (auto& path : paths)
    if (has_protected_extension(path)) kept.push_back(std::move(path));
  return kept;
}

void forward_open_files(Pending& pending, EventSink& events, WindowHost& windows,
                        const std::vector<std::string>& arguments, const std::string& folder) {
  std::vector<std::filesystem::path> paths =
      keep_protected_file_paths(app::paths_from_arguments(arguments, std::filesystem::path(folder)));
  if (paths.empty()) return;
  // Queued before the event is sent, since the event carries no paths: a listener that asks at
  // once must find them.
  pending.append(std::move(paths));
  events.emit(event_open_file, "null");
  for (const std::string& label : windows.window_labels()) {
    if (label != "main") continue;
    (void)windows.unminimise(label);
    (void)windows.focus(label);
  }
}

ShellPresencePrompt::ShellPresencePrompt(Confirm confirm) : confirm_(std::move(confirm)) {
  if (!confirm_) confirm_ = [](std::string_view reason) { return client::prompt_user_presence(reason); };
}

void ShellPresencePrompt::attach(EventSink& events) {
  // The first sink attached stays; a later call finds a non-null pointer and changes nothing.
  EventSink* none = nullptr;
  events_.compare_exchange_strong(none, &events);
}

std::expected<void, client::ClientError> ShellPresencePrompt::confirm(std::string_view reason) {
  // Loaded once, so that a sink attached during the prompt does not get an end without its
  // beginning.
  EventSink* events = events_.load();
  if (events != nullptr) events->emit(event_presence, "true");
  auto result = confirm_(reason);
  if (events != nullptr) events->emit(event_presence, "false");
  return result;
}

}  // namespace tuq::shell

#pragma once

// Files reaching the program from outside (its own command line, and a later
// start's handed over by the single-instance service) and the events the
// interface listens to: "open-file" when paths wait in Pending, "presence"
// around every confirmation the system asks of the user.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/client/keys/presence.hpp"
#include "tuq/client/setup/environment.hpp"
#include "tuq/shell/frame.hpp"
#include "tuq/shell/platform.hpp"

namespace tuq::shell {

// The paths whose last component's text after its last dot is "tuq" in any
// ASCII letter case, in the order given. A name whose only dot is its first
// character, or that ends with a dot, has no such extension.
std::vector<std::filesystem::path> keep_protected_file_paths(std::vector<std::filesystem::path> paths);

// The arguments of a program start (the program itself first) and its
// working folder: options are dropped, the rest resolved against the folder
// and kept when they name protected files. Those are queued in Pending,
// "open-file" is sent, and the main window is restored and brought forward.
// Nothing happens when no path is left. Never fails.
void forward_open_files(Pending& pending, EventSink& events, WindowHost& windows,
                        const std::vector<std::string>& arguments, const std::string& folder);

// The presence callback of the application object: "presence" true, the
// system's confirmation, "presence" false (also after a refusal), the
// confirmation's result unchanged. Events go out only once the shell is
// attached; a confirmation before that runs without them.
class ShellPresencePrompt final : public client::PresencePrompt {
 public:
  using Confirm = std::function<std::expected<void, client::ClientError>(std::string_view reason)>;
  // Without `confirm`, the operating system's own prompt.
  explicit ShellPresencePrompt(Confirm confirm = {});

  // Set once, by the set-up hook; later calls change nothing.
  void attach(EventSink& events);
  std::expected<void, client::ClientError> confirm(std::string_view reason) override;

 private:
  Confirm confirm_;
  std::atomic<EventSink*> events_{nullptr};
};

}  // namespace tuq::shell

#pragma once

// The conductor's side of the end-to-end test: a program instance started
// as a process of its own with its WebDriver server, and its page as a person
// sees it (controls found by their text, fields by their caption, screens by
// their title), each step's outcome and each screen's pictures.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "processes.hpp"
#include "webdriver.hpp"

namespace tuq::e2e {

using namespace std::chrono_literals;

// Generous: the machine may be busy with every other test at once.
constexpr auto step_limit = 90s;

// What the whole run found, across every instance.
struct Report {
  std::filesystem::path artifacts;
  std::vector<std::string> failures;
  std::vector<std::string> shots;
};

struct InstanceSetup {
  std::string name;                 // in messages and picture names
  std::filesystem::path self;       // this test program, started with --instance
  std::filesystem::path webdriver;  // WebKitWebDriver
  std::filesystem::path config;     // the program's config.toml (need not exist)
  std::filesystem::path home;       // its user's home folder
  std::vector<std::pair<std::string, std::optional<std::string>>> environment{};
  // After the configuration on the instance's command line (instance.hpp).
  std::vector<std::string> arguments{};
  bool native_dialogs = false;  // or TUQ_E2E_NATIVE_DIALOGS set: see instance.hpp
};

class Instance {
 public:
  // The program's window up, and a WebDriver session on its page.
  static Result<std::unique_ptr<Instance>> start(const InstanceSetup& setup);
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance();

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::filesystem::path& home() const { return home_; }
  // Whether its file dialogs are the program's own native ones.
  [[nodiscard]] bool native_dialogs() const { return native_dialogs_; }
  // The program's process, as the accessibility bus knows its windows.
  [[nodiscard]] GPid pid() const { return program_.pid; }
  WebDriver& driver() { return *driver_; }

  // The next file dialog of the program answers `path`.
  Result<void> answer_dialog(const std::filesystem::path& path);
  // Hands `path` to the program from a later start of it, in a process of its own.
  Result<void> hand_over(const std::filesystem::path& path);
  // Waits up to `limit` for the program to print `line` on its standard output.
  Result<void> printed(std::string_view line, std::chrono::seconds limit = step_limit);
  // Kills the page's web process: the program loads its page again, and a
  // new WebDriver session drives it (WebKit ends the session with the page).
  Result<void> kill_page();
  // Kills the page's web process and keeps it dead, the program running on,
  // until it runs no more than `opens` opens; page_back() then waits for it.
  Result<void> kill_page_until_opens(std::size_t opens);
  Result<void> page_back();
  // The desktop's colour scheme, as the program sees it change.
  Result<void> prefer_dark(bool dark);
  // Tab (or Shift+Tab) on the X server's test keyboard, into the page.
  Result<void> press_tab(bool shift);
  // Types `text` (printable ASCII; a line break is Return) on the X
  // server's test keyboard, every key right after the one before, as a
  // quick typist's keyboard sends them.
  Result<void> type_keys(std::string_view text);

 private:
  Instance() = default;
  Result<void> tell(const std::string& line);
  // A new WebDriver session, once the page killed is back.
  Result<void> new_session_after_kill();

  std::string name_;
  std::filesystem::path home_;
  Child program_{};
  Child server_{};
  std::unique_ptr<ChildLines> output_;
  std::optional<WebDriver> driver_;
  unsigned long told_ = 0;
  bool native_dialogs_ = false;
};

// One instance's page, the way a person uses it.
class Page {
 public:
  Page(Instance& instance, Report& report) : instance_(instance), report_(report) {}

  Instance& instance() { return instance_; }
  void log(const std::string& what) const;

  // One step: its name, and whether it went as a person would expect (and
  // the page made no script error). After a failure the rest are skipped.
  bool step(const std::string& name, const std::function<Result<void>()>& body);
  [[nodiscard]] bool failed() const { return !report_.failures.empty(); }

  Result<json::Value> run(std::string_view script, json::Array args = {});
  Result<Element> find(std::string_view script, json::Array args, std::string_view what);
  Result<Element> control(std::string_view text, std::string_view selector = "button");
  Result<Element> field(std::string_view caption);

  Result<void> press(std::string_view text, std::string_view selector = "button");
  Result<void> fill(std::string_view caption, std::string_view text);
  Result<void> tick(std::string_view caption);
  // Presses `text` with the next file dialog answering `path`.
  Result<void> choose(std::string_view text, const std::filesystem::path& path);

  // Waits until `script` gives a text that contains `expected`; that text.
  Result<std::string> text_of(std::string_view script, std::string_view expected, std::string_view what,
                              json::Array args = {});
  // Waits for a panel titled `title` (an error panel's title in the failure).
  Result<void> panel_is(std::string_view title);
  // The value of a fact the screen shows, once it is there.
  Result<std::string> fact(std::string_view caption);
  Result<void> nav(std::string_view label);
  Result<void> title_is(std::string_view title);
  // The text of the first element matching `selector` that contains `expected`.
  Result<std::string> shown(std::string_view selector, std::string_view expected);

  // Scrolls the first `selector` element holding `text` into the window's middle.
  Result<void> reveal(std::string_view selector, std::string_view text);
  // The screen as it is now, in the light and the dark scheme, then back to light.
  Result<void> picture(const std::string& name);
  // No script error or refused load on the page so far.
  Result<void> page_clean();
  // Starts recording the page's errors.
  Result<void> watch_errors();

 private:
  Result<void> on_fresh(const std::function<Result<Element>()>& look,
                        const std::function<Result<void>(const Element&)>& act);
  Result<void> scheme(bool dark);
  Result<void> drawn(std::string_view what);

  Instance& instance_;
  Report& report_;
};

// A file's bytes, or nothing when it cannot be read.
std::optional<std::string> file_bytes(const std::filesystem::path& path);

}  // namespace tuq::e2e

#pragma once

// The commands' state and services without a desktop: an application object
// over a folder of its own (in-memory keychain, a presence prompt that
// answers as told), recorded windows, events and opener requests, the test
// protection layer, the real gate and a real worker pool.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>

#include "client/fake_presence_prompt.hpp"
#include "client/memory_credential_store.hpp"
#include "client/test_service_configs.hpp"
#include "common/temp_folder.hpp"
#include "protocol/test_service.hpp"
#include "tuq/app/app.hpp"
#include "tuq/client/setup/config_file.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/shell/bridge.hpp"
#include "tuq/shell/dispatcher.hpp"
#include "tuq/shell/frame.hpp"
#include "tuq/shell/permissions.hpp"
#include "tuq/shell/viewer_window.hpp"
#include "tuq/shell/worker_pool.hpp"

namespace tuq::shell::testing {

// The answers of a command refused before it starts.
inline constexpr std::string_view not_configured =
    R"(err {"deny_reason":null,"exit_code":2,"kind":"not_configured","message":"TUQ is not set up yet","path":null})";
inline constexpr std::string_view not_confirmed =
    R"(err {"deny_reason":null,"exit_code":2,"kind":"not_confirmed","message":"not confirmed: confirm it's you to continue","path":null})";

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return std::move(text).str();
}

// The names in a folder (not below it), sorted; none for a missing folder.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// A path as a JSON string, as a command's arguments carry it.
inline std::string quoted(const std::filesystem::path& path) { return json_quote(path.string()); }

inline std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using TempFolder = ::tuq::testing::TempFolder;

using test::company_config;
using test::personal_config;

// Windows by label: created, shown, focused, destroyed; the destroy listener
// is called as the shell calls it.
class RecordingWindows final : public WindowHost {
 public:
  std::expected<void, ShellError> create_window(WindowRequest request) override {
    std::lock_guard lock(mutex);
    if (fail_create) return std::unexpected(ShellError{*fail_create});
    if (open.contains(request.label)) return std::unexpected(ShellError{"exists"});
    open.insert(request.label);
    requests.push_back(std::move(request));
    return {};
  }
  std::vector<std::string> window_labels() override {
    std::lock_guard lock(mutex);
    return {open.begin(), open.end()};
  }
  std::expected<void, ShellError> show(std::string_view label) override { return note("show", label); }
  std::expected<void, ShellError> focus(std::string_view label) override { return note("focus", label); }
  std::expected<void, ShellError> unminimise(std::string_view label) override { return note("unminimise", label); }
  std::expected<void, ShellError> destroy(std::string_view label) override {
    {
      std::lock_guard lock(mutex);
      if (open.erase(std::string(label)) == 0) return std::unexpected(ShellError{"no such window"});
      log.push_back("destroy " + std::string(label));
    }
    for (const auto& listener : listeners) listener(std::string(label));
    return {};
  }
  void add_destroy_listener(std::function<void(const std::string&)> listener) override {
    listeners.push_back(std::move(listener));
  }
  void end_for_restart() override {
    std::lock_guard lock(mutex);
    log.emplace_back("end for restart");
  }

  std::mutex mutex;
  std::set<std::string> open{"main"};
  std::vector<WindowRequest> requests;
  std::vector<std::string> log;
  std::optional<std::string> fail_create;
  std::optional<std::string> fail_show;
  std::vector<std::function<void(const std::string&)>> listeners;

 private:
  std::expected<void, ShellError> note(const char* what, std::string_view label) {
    std::lock_guard lock(mutex);
    if (!open.contains(std::string(label))) return std::unexpected(ShellError{"no such window"});
    if (fail_show && std::string_view(what) == "show") return std::unexpected(ShellError{*fail_show});
    log.push_back(std::string(what) + " " + std::string(label));
    return {};
  }
};

class RecordingEvents final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    if (heard) heard(event);
    std::lock_guard lock(mutex);
    events.push_back(std::string(event) + " " + payload_json);
  }
  // Called on the emitting thread as each event goes out, as a listener
  // hears it; set before any work starts.
  std::function<void(std::string_view event)> heard;
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

class RecordingOpener final : public Opener {
 public:
  std::expected<void, ShellError> open_path(const std::string& path) override { return note("open " + path); }
  std::expected<void, ShellError> reveal_path(const std::string& path) override { return note("reveal " + path); }
  std::vector<std::string> requests;
  std::optional<std::string> failure;

 private:
  std::expected<void, ShellError> note(std::string request) {
    if (failure) return std::unexpected(ShellError{*failure});
    requests.push_back(std::move(request));
    return {};
  }
};

// The user at the dialogs: each dialog takes the next answer queued (a path,
// or nothing for cancel); with none queued the user cancels. Every dialog
// shown is remembered with what it was asked to show.
class ScriptedDialogs final : public FileDialogs {
 public:
  struct Shown {
    std::string kind;  // "open_file", "open_folder" or "save_file"
    DialogRequest request;
  };
  std::optional<std::string> open_file(const DialogRequest& request) override { return show("open_file", request); }
  std::optional<std::string> open_folder(const DialogRequest& request) override { return show("open_folder", request); }
  std::optional<std::string> save_file(const DialogRequest& request) override { return show("save_file", request); }

  void answer_next(std::optional<std::string> chosen) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(chosen));
  }
  // The dialogs stay open, the user still choosing, until let_go().
  void hold_open() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void let_go() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Whether `count` dialogs were shown within a generous deadline.
  bool wait_until_shown(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return shown_.size() >= count; });
  }
  void choose_next(const std::filesystem::path& chosen) { answer_next(chosen.string()); }
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  std::optional<std::string> show(const char* kind, const DialogRequest& request) {
    std::unique_lock lock(mutex_);
    shown_.push_back({kind, request});
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    if (answers_.empty()) return std::nullopt;
    auto chosen = std::move(answers_.front());
    answers_.pop_front();
    return chosen;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::deque<std::optional<std::string>> answers_;
  std::vector<Shown> shown_;
};

// Answers as they arrive, from any thread.
class AnswerLog final : public ReplyChannel {
 public:
  void deliver(Answer answer) override {
    {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(answer));
    }
    arrived_.notify_all();
  }
  // The n-th answer (from 0). The wait is generous: drawing a page 4096
  // pixels wide under a sanitizer on a busy machine takes tens of seconds.
  std::optional<Answer> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, std::chrono::seconds(120), [&] { return answers_.size() > n; })) return std::nullopt;
    return answers_[n];
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Answer> answers_;
};

// An answer as one line: "ok VALUE", "err VALUE" or "bytes N".
inline std::string answer_line(const Answer& answer) {
  if (const auto* v = std::get_if<AnswerValue>(&answer)) return "ok " + v->json;
  if (const auto* e = std::get_if<AnswerError>(&answer)) return "err " + e->json;
  return "bytes " + std::to_string(std::get<AnswerBytes>(answer).bytes.size());
}

struct ShellFixture {
  TempFolder folder;
  std::filesystem::path config_path = folder / "conf" / "config.toml";
  client::testing::MemoryKeychain keychain;
  std::shared_ptr<client::testing::FakePresencePrompt> prompt = std::make_shared<client::testing::FakePresencePrompt>();
  client::Environment env = [home = (folder / "home").string()](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home;
    return std::nullopt;
  };
  std::unique_ptr<app::App> app;
  Pending pending;
  PendingUpdate pending_update;
  viewer::Views views;
  RecordingWindows windows;
  RecordingEvents events;
  RecordingOpener opener;
  ScriptedDialogs dialogs;
  TestContentProtection protection;
  LinuxContentProtection linux_protection;
  std::unique_ptr<CommandEnv> command_env;
  WorkerPool pool{2};
  AccessAuthority authority{build_permission_catalogue(), *build_access_list()};
  Dispatcher dispatcher;
  CommandRouter router{authority, dispatcher, {}};
  std::shared_ptr<AnswerLog> answers = std::make_shared<AnswerLog>();

  // `linux_desktop`: the protection layer of the installed program, which
  // can keep no window out of capture.
  explicit ShellFixture(std::optional<client::ClientConfig> config = std::nullopt, bool linux_desktop = false) {
    if (config) {
      auto saved = client::save_config(*config, config_path);
      EXPECT_TRUE(saved) << saved.error().message();
    }
    auto loaded = app::load_app_files(config_path, keychain.keychain, env);
    EXPECT_TRUE(loaded);
    app = app::new_app(std::move(*loaded), prompt);
    command_env = std::make_unique<CommandEnv>(
        CommandEnv{*app, pending, pending_update, views, windows, events, opener, dialogs,
                   linux_desktop ? static_cast<ContentProtection&>(linux_protection) : protection});
    dispatcher.attach(*command_env, pool);
    windows.add_destroy_listener([this](const std::string& label) { forget_label(label); });
  }
  void forget_label(const std::string& label) { forget_closed_view(views, label); }

  // The loaded client asks with the application's presence lock, as one
  // outside development mode does: a development configuration (the only
  // kind that reaches the loopback service) is built without the lock.
  void ask_presence_in_development() {
    app->client.write([&](app::SharedClient& held) {
      ASSERT_TRUE(held) << "no client loaded";
      held = std::make_shared<const client::ServiceClient>(client::client_with_presence(*held, app->presence_lock));
    });
  }

  // Routes one call as the shell does and gives its answer as one line.
  std::string call(std::string_view name, std::string_view window, CallPayload payload = JsonText{"{}"}) {
    CommandCall c;
    c.name = std::string(name);
    c.payload = std::move(payload);
    c.window_label = std::string(window);
    c.webview_label = std::string(window);
    c.origin = LocalOrigin{};
    const std::size_t n = answers->size();
    c.responder = Responder(answers, c.name);
    router.route(std::move(c));
    auto answer = answers->wait_for(n);
    return answer ? answer_line(*answer) : "no answer";
  }
  std::string call(std::string_view name, std::string_view window, std::string_view args) {
    return call(name, window, JsonText{std::string(args)});
  }
};

}  // namespace tuq::shell::testing

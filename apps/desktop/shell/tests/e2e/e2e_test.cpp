// The program end to end in a real window under a virtual display: the
// shell wired as tuq-desktop wires it (application object, dispatcher with
// the command bodies, worker pool, the program's own pages, scheme, content
// security policy and bridge), but with automation allowed, an in-memory
// keychain, a presence prompt that agrees and file dialogs that answer with
// the files the flow prepared. tuq-dev-service is the service, key agent and
// sign-in provider; WebKitWebDriver drives the window the way a person
// would: the welcome screen, the company setup verified and saved, the
// administrator's development sign-in, a file protected for an organisation
// (acme itself: the dev service runs acme's key agent) under its
// "finance-only" policy and recorded, opened as a user of that organisation
// whom the policy allows, refused to one it leaves out, then revoked by the
// administrator and refused when opened again. Each screen is saved in the light and the dark
// scheme.
//
// tuq-shell-e2e-test ARTIFACT-FOLDER DEV-SERVICE WEBDRIVER
#include <arpa/inet.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/memory_credential_store.hpp"
#include "tuq/app/app.hpp"
#include "tuq/shell/assets.hpp"
#include "tuq/shell/context.hpp"
#include "tuq/shell/dispatcher.hpp"
#include "tuq/shell/forwarding.hpp"
#include "tuq/shell/frame.hpp"
#include "tuq/shell/gtk/shell.hpp"
#include "tuq/shell/viewer_window.hpp"
#include "tuq/shell/worker_pool.hpp"
#include "tuq/viewer/views.hpp"
#include "webdriver.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tuq;
using namespace tuq::shell;
using e2e::Element;
using e2e::Result;
using e2e::WebDriver;
namespace fs = std::filesystem;

constexpr const char* application_id = "org.tuq.desktop.EndToEndTest";
// Generous: the machine may be busy with every other test at once.
constexpr auto step_limit = 90s;
constexpr int whole_run_seconds = 540;
// Any name signs in with the development provider; the e-mail is NAME@example.com.
const std::string admin_user = "acme-admin";
const std::string recipient_user = "alice";
// In the dev service's groups, bob is staff but not finance: the policy below leaves him out.
const std::string refused_user = "bob";
const std::string sent_policy = "finance-only";

// ---------------------------------------------------------------------------
// Processes and ports

// A free loopback port at the time of asking.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// True once something accepts connections on the loopback port.
bool listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

struct Child {
  GPid pid = 0;
  int out = -1;
};

// In the child before it starts: it ends with the thread that started it.
// Otherwise a test program that dies leaves its service and driver running,
// and they hold the test runner's output open until its timeout.
void end_with_parent(gpointer parent) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != static_cast<pid_t>(GPOINTER_TO_INT(parent))) _exit(1);  // already gone
}

// The environment but WEBKIT_INSPECTOR_SERVER, which is the program's own.
Result<Child> spawn(const std::vector<std::string>& args, bool read_output) {
  gchar** envp = g_environ_unsetenv(g_get_environ(), "WEBKIT_INSPECTOR_SERVER");
  std::vector<gchar*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<gchar*>(arg.c_str()));
  argv.push_back(nullptr);
  Child child;
  GError* error = nullptr;
  const gboolean spawned =
      g_spawn_async_with_pipes(nullptr, argv.data(), envp, G_SPAWN_DO_NOT_REAP_CHILD, end_with_parent,
                               GINT_TO_POINTER(getpid()), &child.pid, nullptr, read_output ? &child.out : nullptr, nullptr,
                               &error);
  g_strfreev(envp);
  if (!spawned) {
    std::string message = error->message;
    g_error_free(error);
    return std::unexpected("cannot start " + args.front() + ": " + message);
  }
  return child;
}

void stop(Child& child) {
  if (child.pid == 0) return;
  kill(child.pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100 && waitpid(child.pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  if (waitpid(child.pid, &status, WNOHANG) == 0) {
    kill(child.pid, SIGKILL);
    waitpid(child.pid, &status, 0);
  }
  g_spawn_close_pid(child.pid);
  child.pid = 0;
  if (child.out >= 0) close(child.out);
  child.out = -1;
}

// The dev service's "name=value" lines up to "ready".
Result<std::map<std::string, std::string>> read_settings(int fd, std::chrono::seconds limit) {
  std::map<std::string, std::string> settings;
  std::string buffer;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      const std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (line == "ready") return settings;
      if (const auto eq = line.find('='); eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::unexpected(std::string("tuq-dev-service did not say ready"));
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) return std::unexpected(std::string("tuq-dev-service ended before it was ready"));
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

// ---------------------------------------------------------------------------
// The desktop's services the flow stands in for

// File dialogs answer with what the flow put in line for them.
class PreparedDialogs final : public FileDialogs {
 public:
  void prepare(std::string path) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(path));
  }
  std::optional<std::string> open_file(const DialogRequest&) override { return next(); }
  std::optional<std::string> open_folder(const DialogRequest&) override { return next(); }
  std::optional<std::string> save_file(const DialogRequest&) override { return next(); }

 private:
  std::optional<std::string> next() {
    std::lock_guard lock(mutex_);
    if (answers_.empty()) return std::nullopt;
    std::string path = std::move(answers_.front());
    answers_.pop_front();
    return path;
  }
  std::mutex mutex_;
  std::deque<std::string> answers_;
};

class QuietOpener final : public Opener {
 public:
  std::expected<void, ShellError> open_path(const std::string&) override { return {}; }
  std::expected<void, ShellError> reveal_path(const std::string&) override { return {}; }
};

// Runs `work` on the main loop and waits for it.
void on_main_loop(std::function<void()> work) {
  struct Job {
    std::function<void()> work;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  };
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  auto* held = new std::shared_ptr<Job>(job);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& j = **static_cast<std::shared_ptr<Job>*>(data);
        j.work();
        std::lock_guard lock(j.mutex);
        j.done = true;
        j.done_cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
  std::unique_lock lock(job->mutex);
  job->done_cv.wait(lock, [&] { return job->done; });
}

// ---------------------------------------------------------------------------
// The page, as a person sees it

// Scripts that find what a person would look for: a control by its text, a
// field by its caption. Each returns null while it is not there.
constexpr const char* find_control = R"(
  const [selector, text] = arguments;
  return [...document.querySelectorAll(selector)]
    .find((e) => e.textContent.trim() === text && !e.disabled && e.offsetParent !== null) || null;)";
constexpr const char* find_field = R"(
  const [caption] = arguments;
  const label = [...document.querySelectorAll('.field label.field-label')]
    .find((l) => l.textContent.trim() === caption);
  return label ? document.getElementById(label.htmlFor) : null;)";
constexpr const char* find_checkbox = R"(
  const [caption] = arguments;
  const row = [...document.querySelectorAll('label.check')]
    .find((l) => l.querySelector('.check-label')?.textContent.trim() === caption);
  return row ? row.querySelector('input[type=checkbox]') : null;)";
// The screen's title once the page has drawn it.
constexpr const char* screen_title = R"(
  const title = document.querySelector('.screen h1');
  return title ? title.textContent.trim() : null;)";
// Errors and refusals of the content security policy from here on.
constexpr const char* watch_errors = R"(
  if (!window.e2eErrors) {
    window.e2eErrors = [];
    addEventListener('error', (e) => window.e2eErrors.push(String(e.message)));
    addEventListener('unhandledrejection', (e) => window.e2eErrors.push(String(e.reason?.message ?? e.reason)));
    addEventListener('securitypolicyviolation', (e) => window.e2eErrors.push('refused ' + e.blockedURI));
  }
  return window.e2eErrors;)";
constexpr const char* dark_now = "return matchMedia('(prefers-color-scheme: dark)').matches;";
// The value beside a caption of the facts list on the screen.
constexpr const char* find_fact = R"(
  const [caption] = arguments;
  const term = [...document.querySelectorAll('.screen dl.facts dt')]
    .find((t) => t.textContent.trim() === caption && t.offsetParent !== null);
  return term && term.nextElementSibling ? term.nextElementSibling.textContent.trim() : null;)";
// The title of a panel on the screen that shows `expected`, or the first panel's.
constexpr const char* panel_title = R"(
  const [expected] = arguments;
  const all = [...document.querySelectorAll('.screen .panel .panel-head :is(h1, h2, h3)')].map((e) => e.textContent.trim());
  return all.find((t) => t === expected) ?? all[0] ?? null;)";

struct Flow {
  WebDriver driver;
  PreparedDialogs& dialogs;
  fs::path artifacts;
  std::map<std::string, std::string> service;
  fs::path home;  // the program's user's home folder
  std::vector<std::string> failures;
  std::vector<std::string> shots;

  void log(const std::string& what) { std::fprintf(stderr, "     %s\n", what.c_str()); }

  Result<json::Value> run(std::string_view script, json::Array args = {}) { return driver.execute(script, std::move(args)); }

  Result<Element> find(std::string_view script, json::Array args, std::string_view what) {
    return e2e::wait_for<Element>(
        [&]() -> Result<std::optional<Element>> { return driver.element_from(script, args); }, step_limit, what);
  }
  Result<Element> control(std::string_view text, std::string_view selector = "button") {
    return find(find_control, {json::Value(selector), json::Value(text)}, "\"" + std::string(text) + "\"");
  }
  Result<Element> field(std::string_view caption) {
    return find(find_field, {json::Value(caption)}, "the field \"" + std::string(caption) + "\"");
  }

  // A screen may draw itself again between finding an element and acting on
  // it (an answer arriving meanwhile): the element is then looked for again.
  Result<void> on_fresh(const std::function<Result<Element>()>& look,
                        const std::function<Result<void>(const Element&)>& act) {
    for (int attempt = 1;; ++attempt) {
      auto found = look();
      if (!found) return std::unexpected(found.error());
      auto done = act(*found);
      if (done || attempt == 5 || done.error().find("stale element reference") == std::string::npos) return done;
    }
  }

  Result<void> press(std::string_view text, std::string_view selector = "button") {
    return on_fresh([&] { return control(text, selector); }, [&](const Element& e) { return driver.click(e); });
  }
  Result<void> fill(std::string_view caption, std::string_view text) {
    return on_fresh([&] { return field(caption); }, [&](const Element& e) -> Result<void> {
      if (auto cleared = driver.clear(e); !cleared) return cleared;
      return driver.type(e, text);
    });
  }
  Result<void> tick(std::string_view caption) {
    return on_fresh(
        [&] { return find(find_checkbox, {json::Value(caption)}, "the box \"" + std::string(caption) + "\""); },
        [&](const Element& e) -> Result<void> {
          auto checked = run("return arguments[0].checked;", {WebDriver::reference(e)});
          if (!checked) return std::unexpected(checked.error());
          if (checked->as_bool() != nullptr && *checked->as_bool()) return {};
          return driver.click(e);
        });
  }

  // Waits until `script` gives a text that contains `expected`; that text.
  Result<std::string> text_of(std::string_view script, std::string_view expected, std::string_view what,
                              json::Array args = {}) {
    std::string last;
    auto got = e2e::wait_for<std::string>(
        [&]() -> Result<std::optional<std::string>> {
          auto value = run(script, args);
          if (!value) return std::unexpected(value.error());
          const std::string* text = value->as_string();
          if (text == nullptr) return std::optional<std::string>{};
          last = *text;
          if (text->find(expected) == std::string::npos) return std::optional<std::string>{};
          return std::optional<std::string>{*text};
        },
        step_limit, what);
    if (!got && !last.empty()) return std::unexpected(got.error() + " (the page shows \"" + last + "\")");
    return got;
  }
  // Waits for a panel titled `title` (an error panel's title in the failure).
  Result<void> panel_is(std::string_view title) {
    auto got = text_of(panel_title, title, "the panel \"" + std::string(title) + "\"", {json::Value(title)});
    if (!got) return std::unexpected(got.error());
    if (*got != title) return std::unexpected("the panel is \"" + *got + "\", not \"" + std::string(title) + "\"");
    return {};
  }
  // The value of a fact the screen shows, once it is there.
  Result<std::string> fact(std::string_view caption) {
    return text_of(find_fact, "", "the fact \"" + std::string(caption) + "\"", {json::Value(caption)});
  }
  Result<void> nav(std::string_view label) { return press(label, "button.nav-item"); }
  Result<void> title_is(std::string_view title) {
    auto got = text_of(screen_title, title, "the screen \"" + std::string(title) + "\"");
    if (!got) return std::unexpected(got.error());
    if (*got != title) return std::unexpected("the screen is \"" + *got + "\", not \"" + std::string(title) + "\"");
    return {};
  }
  // The text of the first element matching `selector` that contains `expected`.
  Result<std::string> shown(std::string_view selector, std::string_view expected) {
    return text_of(R"(
      const [selector, expected] = arguments;
      const all = [...document.querySelectorAll(selector)].map((e) => e.textContent.trim());
      return all.find((t) => t.includes(expected)) ?? all[0] ?? null;)",
                   expected, "\"" + std::string(expected) + "\" in " + std::string(selector),
                   {json::Value(selector), json::Value(expected)});
  }

  Result<void> scheme(bool dark) {
    on_main_loop([dark] {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    });
    auto reached = e2e::wait_for<bool>(
        [&]() -> Result<std::optional<bool>> {
          auto value = run(dark_now);
          if (!value) return std::unexpected(value.error());
          if (value->as_bool() == nullptr || *value->as_bool() != dark) return std::optional<bool>{};
          return std::optional<bool>{true};
        },
        step_limit, dark ? "the dark scheme" : "the light scheme");
    if (!reached) return std::unexpected(reached.error());
    return {};
  }

  // The screen as it is now, in both schemes, then back to light.
  Result<void> picture(const std::string& name) {
    for (const bool dark : {false, true}) {
      if (auto set = scheme(dark); !set) return set;
      auto png = driver.screenshot();
      if (!png) return std::unexpected(png.error());
      static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
      if (png->size() < 1024 || !std::equal(std::begin(signature), std::end(signature), png->begin())) {
        return std::unexpected("the screenshot of " + name + " is not a picture");
      }
      fs::create_directories(artifacts);
      const fs::path path = artifacts / ("e2e-" + name + (dark ? "-dark.png" : "-light.png"));
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                                  static_cast<std::streamsize>(png->size()));
      shots.push_back(path.string());
    }
    return scheme(false);
  }

  // No script error or refused load on the page so far.
  Result<void> page_clean() {
    auto errors = run(watch_errors);
    if (!errors) return std::unexpected(errors.error());
    const json::Array* list = errors->as_array();
    if (list != nullptr && !list->empty()) return std::unexpected("the page reported " + e2e::json_text(*errors));
    return {};
  }

  // One step: its name, and whether it went as a person would expect.
  bool step(const std::string& name, const std::function<Result<void>()>& body) {
    if (!failures.empty()) return false;
    auto done = body();
    if (done) done = page_clean();
    std::fprintf(stderr, "%s %s%s\n", done ? "ok  " : "FAIL", name.c_str(), done ? "" : (": " + done.error()).c_str());
    if (!done) failures.push_back(name + ": " + done.error());
    return bool(done);
  }

  // -------------------------------------------------------------------------
  // The flow

  void steps() {
    step("the window's page starts on the welcome screen", [&]() -> Result<void> {
      if (auto watched = run(watch_errors); !watched) return std::unexpected(watched.error());
      auto hero = shown(".hero h1", "Quillora");
      if (!hero) return std::unexpected(hero.error());
      if (auto link = control("Company or test server setup"); !link) return std::unexpected(link.error());
      // The sign-in choices once the service has answered (or said why not).
      auto settled = text_of(R"(
        const area = document.querySelector('.providers');
        if (!area || area.textContent.includes('Connecting to the TUQ service')) return null;
        return 'settled';)",
                             "settled", "the welcome screen's sign-in choices");
      if (!settled) return std::unexpected(settled.error());
      return picture("welcome");
    });
    step("the setup screen takes the service's details", [&]() -> Result<void> {
      if (auto pressed = press("Company or test server setup"); !pressed) return pressed;
      if (auto title = title_is("Set up Quillora"); !title) return title;
      for (const auto& [caption, key] : std::vector<std::pair<std::string, std::string>>{
               {"TUQ service URL", "service_url"},
               {"Registry key fingerprint", "registry_fingerprint"},
               {"Your organization ID", "org_id"},
               {"Sign-in client ID", "idp_client_id"}}) {
        if (auto filled = fill(caption, service.at(key)); !filled) return filled;
      }
      if (auto ticked = tick("Development mode (local test stack only: allows http and test users)"); !ticked) {
        return ticked;
      }
      auto typed = run(R"(return [...document.querySelectorAll('.screen input:not([type=checkbox])')]
                             .map((i) => i.value).join(' ');)");
      if (!typed) return std::unexpected(typed.error());
      const std::string expected = service.at("service_url") + " " + service.at("registry_fingerprint") + " " +
                                   service.at("org_id") + " " + service.at("idp_client_id");
      if (typed->as_string() == nullptr || *typed->as_string() != expected) {
        return std::unexpected("the fields hold " + e2e::json_text(*typed));
      }
      return picture("setup");
    });
    step_setup_saved();
    step_send_and_open();
    step_policy_refusal();
    step("the audit trail shows who opened the file and who was refused", [&]() -> Result<void> {
      if (auto trail = open_audit_trail(); !trail) return trail;
      if (auto row = audit_row("decryption authorized", recipient_user); !row) return row;
      if (auto row = audit_row("authorization failure", refused_user); !row) return row;
      auto chain = shown(".screen .note-ok", "Tamper-evident hash chain verified for the records shown.");
      if (!chain) return std::unexpected(chain.error());
      return picture("audit");
    });
    step_revoke();
    step("the audit trail shows the revocation and the refused open", [&]() -> Result<void> {
      if (auto trail = open_audit_trail(); !trail) return trail;
      if (auto row = audit_row("artifact revoked", admin_user); !row) return row;
      if (auto row = audit_row("revoked artifact access", recipient_user); !row) return row;
      return picture("audit-revoked");
    });
  }

  // The sender organisation's audit trail, under Admin.
  Result<void> open_audit_trail() {
    if (auto went = nav("Admin"); !went) return went;
    if (auto title = title_is("Administration"); !title) return title;
    return press("Audit trail", "button[role=tab]");
  }

  // The trail's row of one event of the sent file (the file shown by the
  // first 12 digits of its id), naming who did it.
  Result<void> audit_row(std::string_view event, std::string_view who) {
    const std::string file = artifact_id.substr(0, 12) + "…";
    auto row = text_of(R"(
      const [event, file] = arguments;
      const row = [...document.querySelectorAll('.screen tbody tr')]
        .filter((r) => r.offsetParent !== null)
        .map((r) => [...r.cells].map((c) => c.textContent.trim()))
        .find((cells) => cells[2] === event && cells[4] === file);
      return row ? row.slice(2, 5).join(' | ') : null;)",
                       event, "the audit trail's \"" + std::string(event) + "\" row",
                       {json::Value(event), json::Value(file)});
    if (!row) return std::unexpected(row.error());
    const std::string expected = std::string(event) + " | " + std::string(who) + " | " + file;
    if (*row != expected) return std::unexpected("the audit trail shows \"" + *row + "\", not \"" + expected + "\"");
    return {};
  }

  // Verify and save, then the administrator's development sign-in.
  void step_setup_saved() {
    step("Verify checks the details with the registry key", [&]() -> Result<void> {
      if (auto pressed = press("Verify"); !pressed) return pressed;
      if (auto verified = panel_is("Verified with the registry key"); !verified) return verified;
      auto org = fact("Your organization");
      if (!org) return std::unexpected(org.error());
      if (org->find("(" + service.at("org_id") + ")") == std::string::npos) {
        return std::unexpected("the organisation shown is \"" + *org + "\"");
      }
      auto receive = fact("Can receive files");
      if (!receive) return std::unexpected(receive.error());
      if (*receive != "Yes") return std::unexpected("\"Can receive files\" says \"" + *receive + "\"");
      return picture("setup-verified");
    });
    step("Save and continue opens the company's Open screen", [&]() -> Result<void> {
      if (auto pressed = press("Save and continue"); !pressed) return pressed;
      if (auto title = title_is("Open a secure file"); !title) return title;
      auto org = shown(".sidebar-foot", service.at("org_id"));
      if (!org) return std::unexpected(org.error());
      return picture("open");
    });
    step("the administrator signs in with the development sign-in", [&]() -> Result<void> {
      if (auto went = nav("Admin"); !went) return went;
      if (auto title = title_is("Administration"); !title) return title;
      if (auto filled = fill("Test user", admin_user); !filled) return filled;
      if (auto pressed = press("Sign in"); !pressed) return pressed;
      auto signed_in = shown(".screen .note-ok", "Signed in as " + admin_user + "@example.com");
      if (!signed_in) return std::unexpected(signed_in.error());
      return picture("admin-signed-in");
    });
  }

  // What the flow sends, and what came of it.
  const std::string sent_text = "Quarterly figures, for acme's eyes only.\n";
  fs::path protected_file{};
  std::string artifact_id{};

  // The company sends a file to an organisation (its own: the dev service's
  // key agent is acme's), and a user of that organisation opens it.
  void step_send_and_open() {
    step("Protect & send takes the file, the recipient, the policy and the signing key", [&]() -> Result<void> {
      if (auto went = nav("Protect & send"); !went) return went;
      if (auto title = title_is("Protect & send"); !title) return title;
      const fs::path input = home / "figures.txt";
      std::ofstream(input) << sent_text;
      dialogs.prepare(input.string());
      if (auto pressed = press("Choose file…"); !pressed) return pressed;
      if (auto chosen = shown(".screen .note-ok", "Selected: figures.txt"); !chosen) return std::unexpected(chosen.error());
      if (auto filled = fill("Organization ID", service.at("org_id")); !filled) return filled;
      if (auto pressed = press("Check"); !pressed) return pressed;
      if (auto checked = shown(".screen .note-ok", "verified by the registry"); !checked) {
        return std::unexpected(checked.error());
      }
      if (auto filled = fill("Recipient policy", sent_policy); !filled) return filled;
      // Recorded, so that the sender's organisation can revoke it later.
      if (auto ticked = tick("Record this file with the TUQ service (needs administrator sign-in on the Admin page)");
          !ticked) {
        return ticked;
      }
      dialogs.prepare(service.at("signing_key_file"));
      if (auto pressed = press("Choose…"); !pressed) return pressed;
      if (auto key = shown(".screen span.mono", service.at("signing_key_file")); !key) return std::unexpected(key.error());
      return picture("send");
    });
    step("Protect file writes the protected file", [&]() -> Result<void> {
      if (auto pressed = press("Protect file"); !pressed) return pressed;
      if (auto ready = panel_is("Protected and ready to send"); !ready) return ready;
      auto file = fact("File");
      auto id = fact("Artifact ID");
      auto policy = fact("Policy");
      if (!file || !id || !policy) return std::unexpected(!file ? file.error() : !id ? id.error() : policy.error());
      if (*policy != sent_policy) return std::unexpected("the policy shown is \"" + *policy + "\"");
      auto recorded = fact("Recorded with service");
      if (!recorded) return std::unexpected(recorded.error());
      if (*recorded != "Yes") return std::unexpected("\"Recorded with service\" says \"" + *recorded + "\"");
      if (id->size() != 32) return std::unexpected("the artifact id shown is \"" + *id + "\"");
      protected_file = home / *file;
      artifact_id = *id;
      if (!fs::is_regular_file(protected_file)) return std::unexpected(protected_file.string() + " was not written");
      return picture("send-ready");
    });
    step("the recipient opens it with the development sign-in", [&]() -> Result<void> {
      if (auto went = nav("Open"); !went) return went;
      if (auto title = title_is("Open a secure file"); !title) return title;
      dialogs.prepare(protected_file.string());
      if (auto pressed = press("Choose file…"); !pressed) return pressed;
      auto from = fact("From");
      if (!from) return std::unexpected(from.error());
      if (!from->starts_with(service.at("org_id"))) return std::unexpected("the file is from \"" + *from + "\"");
      if (auto filled = fill("Test user", recipient_user); !filled) return filled;
      if (auto shot = picture("open-confirm"); !shot) return shot;
      if (auto pressed = press("Open securely"); !pressed) return pressed;
      if (auto opened = panel_is("File opened"); !opened) return opened;
      auto saved = fact("Saved to");
      if (!saved) return std::unexpected(saved.error());
      gchar* bytes = nullptr;
      gsize size = 0;
      if (!g_file_get_contents(saved->c_str(), &bytes, &size, nullptr)) return std::unexpected(*saved + " cannot be read");
      const std::string content(bytes, size);
      g_free(bytes);
      if (content != sent_text) return std::unexpected(*saved + " holds \"" + content + "\"");
      return picture("opened");
    });
  }

  // Opens the protected file as a user of the recipient organisation, up to the answer.
  Result<void> open_as_recipient(const std::string& user = recipient_user) {
    if (auto went = nav("Open"); !went) return went;
    if (auto title = title_is("Open a secure file"); !title) return title;
    dialogs.prepare(protected_file.string());
    if (auto pressed = press("Choose file…"); !pressed) return pressed;
    if (auto filled = fill("Test user", user); !filled) return filled;
    return press("Open securely");
  }

  // A user whom the file's policy does not allow signs in and is refused.
  void step_policy_refusal() {
    step("a user the policy leaves out is refused", [&]() -> Result<void> {
      if (auto opened = open_as_recipient(refused_user); !opened) return opened;
      if (auto refused = panel_is("You're not allowed to open this file"); !refused) return refused;
      auto body = shown(".screen .panel .panel-body", "policy doesn't allow your account");
      if (!body) return std::unexpected(body.error());
      if (*body != "You signed in, but your organization's policy doesn't allow your account to open this file. "
                   "Nothing was decrypted. If you think you should have access, contact your administrator.") {
        return std::unexpected("the panel says \"" + *body + "\"");
      }
      return picture("open-not-allowed");
    });
  }

  // The sender's administrator revokes the file; the recipient can no longer open it.
  void step_revoke() {
    step("the administrator revokes the file", [&]() -> Result<void> {
      if (auto went = nav("Admin"); !went) return went;
      if (auto title = title_is("Administration"); !title) return title;
      auto signed_in = shown(".screen .note-ok", "Signed in as " + admin_user + "@example.com");
      if (!signed_in) return std::unexpected(signed_in.error());
      if (auto tab = press("Revoke a file", "button[role=tab]"); !tab) return tab;
      dialogs.prepare(protected_file.string());
      if (auto pressed = press("Choose .tuq…"); !pressed) return pressed;
      auto target = text_of("return document.querySelector('.screen input.mono')?.value || null;",
                            protected_file.string(), "the file to revoke");
      if (!target) return std::unexpected(target.error());
      if (auto pressed = press("Revoke…"); !pressed) return pressed;
      if (auto asked = panel_is("Revoke this file?"); !asked) return asked;
      if (auto pressed = press("Revoke"); !pressed) return pressed;
      auto revoked = shown(".screen .note-ok", "Revoked ");
      if (!revoked) return std::unexpected(revoked.error());
      if (!revoked->ends_with("Revoked " + artifact_id + ".")) return std::unexpected("the page says \"" + *revoked + "\"");
      return picture("revoked");
    });
    step("the revoked file no longer opens", [&]() -> Result<void> {
      if (auto opened = open_as_recipient(); !opened) return opened;
      if (auto refused = panel_is("Access to this file has ended"); !refused) return refused;
      // The step that failed is marked on the timeline.
      auto failed = run("return document.querySelectorAll('.timeline li.is-failed').length;");
      if (!failed) return std::unexpected(failed.error());
      if (failed->as_number() == nullptr || failed->as_number()->as_u64() != 1u) {
        return std::unexpected("failed steps on the timeline: " + e2e::json_text(*failed));
      }
      return picture("open-revoked");
    });
  }

};

// ---------------------------------------------------------------------------

struct Run {
  gtk::GtkShell* shell = nullptr;
  std::atomic<bool> finished{false};
  std::atomic<bool> timed_out{false};
  std::mutex mutex;
  std::vector<std::string> failures;
};

Run run;

gboolean on_timeout(gpointer) {
  std::fprintf(stderr, "FAIL the flow did not finish within %d seconds\n", whole_run_seconds);
  run.timed_out = true;
  run.shell->quit();
  return G_SOURCE_REMOVE;
}

// The driver's side of the run, on a thread of its own: the main loop must
// keep serving the window meanwhile.
void drive(int inspector_port, const std::function<Result<std::string>()>& start_driver, PreparedDialogs& dialogs,
           const fs::path& artifacts, const std::map<std::string, std::string>& service, const fs::path& home) {
  std::vector<std::string> failures;
  // WebKitWebDriver connects to the program's inspector server as it starts.
  auto inspector = e2e::wait_for<bool>(
      [&]() -> Result<std::optional<bool>> {
        return listening(inspector_port) ? std::optional<bool>{true} : std::optional<bool>{};
      },
      step_limit, "the program's inspector server");
  auto driver_url = inspector ? start_driver() : Result<std::string>(std::unexpected(inspector.error()));
  auto driver = driver_url ? WebDriver::connect(*driver_url) : Result<WebDriver>(std::unexpected(driver_url.error()));
  if (!driver) failures.push_back("driver: " + driver.error());
  if (driver) {
    auto ready = e2e::wait_for<bool>(
        [&]() -> Result<std::optional<bool>> {
          auto answer = driver->ready();
          if (!answer) return std::unexpected(answer.error());
          return *answer ? std::optional<bool>{true} : std::optional<bool>{};
        },
        step_limit, "WebKitWebDriver to answer");
    // The program's inspector server may still be starting: ask again.
    auto session = ready ? e2e::wait_for<bool>(
                               [&]() -> Result<std::optional<bool>> {
                                 auto made = driver->new_session();
                                 if (!made) return std::unexpected(made.error());
                                 return std::optional<bool>{true};
                               },
                               step_limit, "a session with the program")
                         : ready;
    if (!session) {
      failures.push_back(session.error());
    } else {
      std::fprintf(stderr, "ok   a WebDriver session drives the program's window\n");
      Flow flow{std::move(*driver), dialogs, artifacts, service, home, {}, {}};
      flow.steps();
      failures = flow.failures;
      for (const auto& shot : flow.shots) std::fprintf(stderr, "     saved %s\n", shot.c_str());
      if (auto ended = flow.driver.end_session(); !ended) std::fprintf(stderr, "     %s\n", ended.error().c_str());
    }
  }
  for (const auto& failure : failures) std::fprintf(stderr, "FAIL %s\n", failure.c_str());
  {
    std::lock_guard lock(run.mutex);
    run.failures = std::move(failures);
  }
  run.finished = true;
  run.shell->quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tuq-shell-e2e-test ARTIFACT-FOLDER DEV-SERVICE WEBDRIVER\n");
    return 2;
  }
  const fs::path artifacts = argv[1];
  gchar* made = g_dir_make_tmp("tuq-e2e-XXXXXX", nullptr);
  const fs::path folder = made;
  g_free(made);
  fs::create_directories(folder / "home");
  fs::create_directories(folder / "program");
  fs::create_directories(folder / "service");
  // Nothing of the person running the test is read or written.
  setenv("HOME", (folder / "home").c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("TUQ_CONFIG");
  unsetenv("TUQ_DEV");

  Child service = {};
  Child driver = {};
  auto cleanup = [&] {
    stop(driver);
    stop(service);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  };

  auto started = spawn({argv[2], "--config", (folder / "service" / "config.toml").string()}, true);
  if (!started) {
    std::fprintf(stderr, "FAIL %s\n", started.error().c_str());
    cleanup();
    return 1;
  }
  service = *started;
  auto settings = read_settings(service.out, 60s);
  if (!settings) {
    std::fprintf(stderr, "FAIL %s\n", settings.error().c_str());
    cleanup();
    return 1;
  }
  std::fprintf(stderr, "ok   tuq-dev-service at %s\n", (*settings)["service_url"].c_str());

  // The program as a person installs it: no configuration yet, and no update
  // check that would leave this computer.
  const fs::path config = folder / "program" / "config.toml";
  std::ofstream(folder / "program" / "desktop.json") << "{\"check_updates\": false}\n";

  const int inspector_port = free_port();
  const int driver_port = free_port();
  const std::string inspector = "127.0.0.1:" + std::to_string(inspector_port);
  setenv("WEBKIT_INSPECTOR_SERVER", inspector.c_str(), 1);

  client::testing::MemoryKeychain keychain;
  auto loaded = app::load_app_files(config, keychain.keychain);
  if (!loaded) {
    std::fprintf(stderr, "FAIL loading the program's state: %s\n", loaded.error().message.c_str());
    cleanup();
    return 1;
  }
  auto prompt = std::make_shared<ShellPresencePrompt>(
      [](std::string_view) -> std::expected<void, client::ClientError> { return {}; });
  std::unique_ptr<app::App> application = app::new_app(std::move(*loaded), prompt);
  Pending pending;
  PendingUpdate pending_update;
  viewer::Views views;

  auto built = build_shell_context_on_thread(embedded_assets(), nullptr, 32, nullptr);
  if (!built) {
    cleanup();
    return 101;
  }
  auto context = std::make_shared<const ShellContext>(std::move(*built));
  Dispatcher dispatcher;
  gtk::ShellOptions options;
  options.application_id = application_id;
  options.single_instance = false;
  options.allow_automation = true;
  gtk::GtkShell* shell_ptr = nullptr;
  options.on_command_line = [&](std::vector<std::string> args, std::string cwd, bool remote) {
    if (!remote) prompt->attach(*shell_ptr);
    forward_open_files(pending, *shell_ptr, *shell_ptr, args, cwd);
  };
  gtk::GtkShell shell(context, dispatcher, std::move(options));
  shell_ptr = &shell;
  run.shell = &shell;
  PreparedDialogs dialogs;
  QuietOpener opener;
  TestContentProtection protection;
  WorkerPool pool;
  CommandEnv env{*application, pending, pending_update, views, shell, shell, opener, dialogs, protection};
  dispatcher.attach(env, pool);
  shell.add_destroy_listener([&views](const std::string& label) { forget_closed_view(views, label); });

  std::mutex driver_mutex;
  const std::string webdriver = argv[3];
  const std::function<Result<std::string>()> start_driver = [&]() -> Result<std::string> {
    auto launched = spawn({webdriver, "--port=" + std::to_string(driver_port), "--target=" + inspector}, false);
    if (!launched) return std::unexpected(launched.error());
    std::lock_guard lock(driver_mutex);
    driver = *launched;
    return "http://127.0.0.1:" + std::to_string(driver_port);
  };

  std::thread flow(drive, inspector_port, std::cref(start_driver), std::ref(dialogs), artifacts, *settings,
                   folder / "home");
  g_timeout_add_seconds(whole_run_seconds, on_timeout, nullptr);
  shell.run(1, argv);
  if (!run.finished) {
    // The driver's thread is still waiting somewhere: its calls end with the
    // driver, and what it asks of the main loop is still served.
    {
      std::lock_guard lock(driver_mutex);
      stop(driver);
    }
    while (!run.finished) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(10ms);
    }
  }
  flow.join();
  cleanup();
  std::lock_guard lock(run.mutex);
  const bool passed = !run.timed_out && run.failures.empty();
  std::fprintf(stderr, "%s\n", passed ? "end-to-end test passed" : "end-to-end test FAILED");
  std::fflush(nullptr);
  // Commands may still be running on the worker pool; nothing is left to write.
  std::_Exit(passed ? 0 : 1);
}

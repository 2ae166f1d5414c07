/*
 * Drives one running copy of the program for the end-to-end tests over two channels: text commands
 * written to its input and acknowledged on its output, and a WebDriver session on its page.
 * Instance::start brings up the program, then the WebDriver server, then the session, and the
 * destructor takes them down in the reverse order. Page works through that session: scripts look
 * for elements or texts, waiting helpers repeat them until the page shows what is expected or the
 * time limit passes, and actions look an element up again if it went stale. Page::step records a
 * failure in the Report its Page was given, so pages that share a Report all skip their steps
 * after the first failure.
 */
#include "page.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tuq::e2e {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The instance

Result<std::unique_ptr<Instance>> Instance::start(const InstanceSetup& setup) {
  // Each process goes into this object as soon as it is spawned, so an error return further down
  // destroys the object and its destructor stops what was already running.
  std::unique_ptr<Instance> made(new Instance());
  made->name_ = setup.name;
  made->home_ = setup.home;
  fs::create_directories(setup.home);
  // The first port is where the program's inspector server listens and where WebKitWebDriver
  // connects; the second is where this test talks to WebKitWebDriver.
  const int inspector_port = free_port();
  const int driver_port = free_port();
  const std::string inspector = "127.0.0.1:" + std::to_string(inspector_port);

  // Nothing of the person running the test is read or written, and nothing
  // of another instance: each has a home, a configuration and a keychain of its own.
  SpawnOptions program{{{"HOME", setup.home.string()},
                        {"WEBKIT_INSPECTOR_SERVER", inspector},
                        {"XDG_CONFIG_HOME", std::nullopt},
                        {"XDG_DATA_HOME", std::nullopt},
                        {"XDG_CACHE_HOME", std::nullopt},
                        {"TUQ_CONFIG", std::nullopt},
                        {"TUQ_DEV", std::nullopt},
                        {"TUQ_SERVICE_URL", std::nullopt},
                        {"TUQ_REGISTRY_FINGERPRINT", std::nullopt}},
                       true,
                       true,
                       setup.home.string()};
  for (const auto& setting : setup.environment) program.environment.push_back(setting);
  // Only the presence of the variable counts, not its value: set to "0" or to nothing, it still
  // turns native dialogs on. The program is then told with "1", whichever of the two sources asked
  // for them.
  made->native_dialogs_ = setup.native_dialogs || g_getenv("TUQ_E2E_NATIVE_DIALOGS") != nullptr;
  if (made->native_dialogs_) program.environment.emplace_back("TUQ_E2E_NATIVE_DIALOGS", "1");
  std::vector<std::string> command{setup.self.string(), "--instance", setup.config.string()};
  command.insert(command.end(), setup.arguments.begin(), setup.arguments.end());
  auto started = spawn(command, program);
  if (!started) return std::unexpected(started.error());
  made->program_ = *started;
  made->output_ = std::make_unique<ChildLines>(made->program_.out);

  // WebKitWebDriver connects to the program's inspector server as it starts.
  auto up = wait_for<bool>(
      [&]() -> Result<std::optional<bool>> {
        // An empty optional means "not yet". The WebDriver server is given this address as its
        // target, so it is not spawned until something listens there.
        return listening(inspector_port) ? std::optional<bool>{true} : std::optional<bool>{};
      },
      step_limit, setup.name + "'s inspector server");
  if (!up) return std::unexpected(up.error());
  auto server = spawn({setup.webdriver.string(), "--port=" + std::to_string(driver_port), "--target=" + inspector},
                      SpawnOptions{{{"WEBKIT_INSPECTOR_SERVER", std::nullopt}}});
  if (!server) return std::unexpected(server.error());
  made->server_ = *server;
  auto driver = WebDriver::connect("http://127.0.0.1:" + std::to_string(driver_port));
  if (!driver) return std::unexpected(driver.error());
  auto ready = wait_for<bool>(
      [&]() -> Result<std::optional<bool>> {
        // Having a client object does not mean that the server takes sessions yet, so its
        // readiness is polled before a session is asked for.
        auto answer = driver->ready();
        if (!answer) return std::unexpected(answer.error());
        return *answer ? std::optional<bool>{true} : std::optional<bool>{};
      },
      step_limit, "WebKitWebDriver to answer for " + setup.name);
  if (!ready) return std::unexpected(ready.error());
  // The program's inspector server may still be starting: ask again.
  auto session = wait_for<bool>(
      [&]() -> Result<std::optional<bool>> {
        // This attempt gives either true or the driver's error, with no "not yet" of its own: a
        // refused session reaches wait_for as an error, whose text is then at hand for the failure
        // message.
        auto opened = driver->new_session();
        if (!opened) return std::unexpected(opened.error());
        return std::optional<bool>{true};
      },
      step_limit, "a session with " + setup.name);
  if (!session) return std::unexpected(session.error());
  // Set only once a session is open. The destructor therefore ends a session only where there was
  // one, and driver(), which dereferences this optional unchecked, is valid on an instance that
  // start returned.
  made->driver_ = std::move(*driver);
  std::fprintf(stderr, "ok   a WebDriver session drives %s's window\n", setup.name.c_str());
  return made;
}

// The session ends while its server still runs, and the server stops before the program it is
// connected to. Errors can only be printed here, since a destructor has no result to give.
Instance::~Instance() {
  if (driver_) {
    if (auto ended = driver_->end_session(); !ended) std::fprintf(stderr, "     %s\n", ended.error().c_str());
  }
  stop(server_);
  // Its input closes first, and it quits. A signal that is not the last
  // resort's SIGKILL ended a program that crashed.
  const std::optional<int> ended = stop(program_);
  // A normal exit, whatever its code, passes silently. For example, an end by SIGSEGV is printed
  // as a crash, while SIGKILL is left out because stop itself may have sent it.
  if (ended && WIFSIGNALED(*ended) && WTERMSIG(*ended) != SIGKILL) {
    std::fprintf(stderr, "CRASH %s's program ended by signal %d (%s)%s\n", name_.c_str(), WTERMSIG(*ended),
                 strsignal(WTERMSIG(*ended)), WCOREDUMP(*ended) ? ", core dumped" : "");
  }
  // The reader goes last, so it is still there for what the program prints while it quits.
  output_.reset();
}

// Sends one command and waits until the program acknowledges it by number. The line must hold no
// line break, which would make it two commands. An acknowledgement says that the command was
// answered, not that the page shows its effect: callers that need the effect, such as scheme and
// page_back, wait for it separately.
Result<void> Instance::tell(const std::string& line) {
  const std::string text = line + "\n";
  // A partial write counts as a failure too, and the counter below then stays as it was.
  if (write(program_.in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return std::unexpected(name_ + " no longer reads its input");
  }
  // The first command waits for "e2e-ack 1", the second for "e2e-ack 2". As no number is used
  // twice, the output can be searched from its start without taking an older answer for this one.
  const std::string ack = "e2e-ack " + std::to_string(++told_);
  auto answered = output_->wait_for_line([&](const std::string& l) { return l == ack; }, 0, step_limit,
                                         name_ + "'s answer to \"" + line + "\"");
  if (!answered) return std::unexpected(answered.error());
  return {};
}

// The answer has to be given before the dialog opens, so call this ahead of the press that opens
// it, as Page::choose does.
Result<void> Instance::answer_dialog(const fs::path& path) { return tell("dialog " + path.string()); }

Result<void> Instance::hand_over(const fs::path& path) { return tell("hand " + path.string()); }

// Compares whole lines and searches from the start of the output, so a line printed before this
// call satisfies it at once. Nothing is missed between causing an event and waiting for it, but
// the text cannot tell a second occurrence from the first.
Result<void> Instance::printed(std::string_view line, std::chrono::seconds limit) {
  auto seen = output_->wait_for_line([&](const std::string& l) { return l == line; }, 0, limit,
                                     name_ + " to print \"" + std::string(line) + "\"");
  if (!seen) return std::unexpected(seen.error());
  return {};
}

// The old session is of no use once the page's process is gone, so the driver is usable again only
// when this returns without an error. Elements found earlier belong to the old page.
Result<void> Instance::kill_page() {
  if (auto killed = tell("kill page"); !killed) return killed;
  return new_session_after_kill();
}

// Returns with the page dead and no new session made, so nothing may be run on the page until
// page_back has succeeded.
Result<void> Instance::kill_page_until_opens(std::size_t opens) {
  return tell("kill page until opens " + std::to_string(opens));
}

// Two waits in a row: the acknowledgement shows that the request was taken, the printed line that
// the page is back. Only then is a session asked for.
Result<void> Instance::page_back() {
  if (auto back = tell("held page back"); !back) return back;
  if (auto back = printed("e2e-held-page-back"); !back) return back;
  return new_session_after_kill();
}

Result<void> Instance::new_session_after_kill() {
  // The driver may well have ended it with the page.
  (void)driver_->end_session();
  auto session = wait_for<bool>(
      [&]() -> Result<std::optional<bool>> {
        // The page may still be loading, so a refusal is passed to wait_for as an error, as for
        // the first session in start.
        auto opened = driver_->new_session();
        if (!opened) return std::unexpected(opened.error());
        return std::optional<bool>{true};
      },
      step_limit, "a new session with " + name_ + " once its page was killed");
  if (!session) return std::unexpected(session.error());
  return {};
}

Result<void> Instance::prefer_dark(bool dark) { return tell(dark ? "scheme dark" : "scheme light"); }

Result<void> Instance::press_tab(bool shift) { return tell(shift ? "key shift-tab" : "key tab"); }

// The whole text is checked before anything is sent, so a refused text leaves no keys half typed.
// Bytes outside ASCII fail the range test whether char is signed or not, and a tab is refused as
// well: press_tab is for that.
Result<void> Instance::type_keys(std::string_view text) {
  for (const char c : text) {
    if (c != '\n' && (c < ' ' || c > '~'))
      return std::unexpected("the test keyboard has no key for a character of \"" + std::string(text) + "\"");
  }
  // A line of the program's input holds no line break: it goes as "\n".
  std::string escaped;
  // Backslashes are doubled so that a typed backslash followed by the letter n stays distinct from
  // a line break. The text "12" with a Return after it is sent as "type 12\n", with the break
  // spelled as two characters.
  for (const char c : text)
    escaped += c == '\n' ? std::string("\\n") : c == '\\' ? std::string("\\\\") : std::string(1, c);
  return tell("type " + escaped);
}

// ---------------------------------------------------------------------------
// The page

namespace {

// Scripts that find what a person would look for: a control by its text, a
// field by its caption. Each returns null while it is not there.
constexpr const char* find_control = R"(
  const [selector, text] = arguments;
  return [...document.querySelectorAll(selector)]
    .find((e) => e.textContent.trim() === text && !e.disabled && e.offsetParent !== null) || null;)";
// The caption must match in full and its label must be visible; the field is then reached through
// the label's "for" id. The field's own visibility and state are not looked at.
constexpr const char* find_field = R"(
  const [caption] = arguments;
  const label = [...document.querySelectorAll('.field label.field-label')]
    .find((l) => l.textContent.trim() === caption && l.offsetParent !== null);
  return label ? document.getElementById(label.htmlFor) : null;)";
// The caption is compared with the .check-label part alone, because the row may also hold other
// text, such as a hint, that would spoil an exact match with the whole label.
constexpr const char* find_checkbox = R"(
  const [caption] = arguments;
  const row = [...document.querySelectorAll('label.check')]
    .find((l) => l.querySelector('.check-label')?.textContent.trim() === caption && l.offsetParent !== null);
  return row ? row.querySelector('input[type=checkbox]') : null;)";
// The screen's title once the page has drawn it.
constexpr const char* screen_title = R"(
  const title = document.querySelector('.screen h1');
  return title ? title.textContent.trim() : null;)";
// Errors and refusals of the content security policy from here on.
constexpr const char* error_watch = R"(
  if (!window.e2eErrors) {
    window.e2eErrors = [];
    addEventListener('error', (e) => window.e2eErrors.push(String(e.message)));
    addEventListener('unhandledrejection', (e) => window.e2eErrors.push(String(e.reason?.message ?? e.reason)));
    addEventListener('securitypolicyviolation', (e) => window.e2eErrors.push('refused ' + e.blockedURI));
  }
  return window.e2eErrors;)";
// Asked of the page itself, so it shows whether a change of scheme has arrived there and not
// merely that the program was told of it.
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

}  // namespace

void Page::log(const std::string& what) const { std::fprintf(stderr, "     %s\n", what.c_str()); }

// The page's recorded errors are checked after a body that succeeded, so a step whose actions all
// worked still fails if a script error or a refused load was recorded. A failed body keeps its own
// error, which is the more telling one.
bool Page::step(const std::string& name, const std::function<Result<void>()>& body) {
  if (failed()) return false;
  auto done = body();
  if (done) done = page_clean();
  const std::string full = instance_.name() + ": " + name;
  // The joined error text is a temporary that lives until the end of this call, which is why its
  // c_str() can be passed on here.
  std::fprintf(stderr, "%s %s%s\n", done ? "ok  " : "FAIL", full.c_str(), done ? "" : (": " + done.error()).c_str());
  if (!done) report_.failures.push_back(full + ": " + done.error());
  return bool(done);
}

Result<json::Value> Page::run(std::string_view script, json::Array args) {
  return instance_.driver().execute(script, std::move(args));
}

Result<Element> Page::find(std::string_view script, json::Array args, std::string_view what) {
  // The arguments are passed by copy on each attempt, not moved, because the same script may run
  // many times before the element is there.
  return wait_for<Element>(
      [&]() -> Result<std::optional<Element>> { return instance_.driver().element_from(script, args); }, step_limit,
      what);
}

// Disabled and hidden controls count as absent, so this also waits for a button that is shown but
// not yet enabled. The text must match in full once trimmed: "Continue" does not find "Continue
// anyway".
Result<Element> Page::control(std::string_view text, std::string_view selector) {
  return find(find_control, {json::Value(selector), json::Value(text)}, "\"" + std::string(text) + "\"");
}

Result<Element> Page::field(std::string_view caption) {
  return find(find_field, {json::Value(caption)}, "the field \"" + std::string(caption) + "\"");
}

// A screen may draw itself again between finding an element and acting on
// it (an answer arriving meanwhile): the element is then looked for again.
Result<void> Page::on_fresh(const std::function<Result<Element>()>& look,
                            const std::function<Result<void>(const Element&)>& act) {
  // At most five rounds, each with a new lookup. Since act may run more than once, it has to be
  // repeatable from its beginning: fill clears the field first, and tick reads the box again.
  for (int attempt = 1;; ++attempt) {
    auto found = look();
    if (!found) return std::unexpected(found.error());
    auto done = act(*found);
    // Success, or an error other than a stale element, ends the loop at once; the fifth stale
    // answer is returned as the failure.
    if (done || attempt == 5 || done.error().find("stale element reference") == std::string::npos) return done;
  }
}

Result<void> Page::press(std::string_view text, std::string_view selector) {
  return on_fresh([&] { return control(text, selector); },
                  [&](const Element& e) { return instance_.driver().click(e); });
}

Result<void> Page::fill(std::string_view caption, std::string_view text) {
  return on_fresh([&] { return field(caption); },
                  [&](const Element& e) -> Result<void> {
                    // Clearing replaces what the field held, and keeps a repeated attempt from
                    // adding the text to what an earlier one left.
                    if (auto cleared = instance_.driver().clear(e); !cleared) return cleared;
                    return instance_.driver().type(e, text);
                  });
}

// Only ever sets the box: clicking one that is already ticked would untick it, so its state is
// read first. An answer that is not a boolean is treated as unticked.
Result<void> Page::tick(std::string_view caption) {
  return on_fresh(
      [&] { return find(find_checkbox, {json::Value(caption)}, "the box \"" + std::string(caption) + "\""); },
      [&](const Element& e) -> Result<void> {
        auto checked = run("return arguments[0].checked;", {WebDriver::reference(e)});
        if (!checked) return std::unexpected(checked.error());
        if (checked->as_bool() != nullptr && *checked->as_bool()) return {};
        return instance_.driver().click(e);
      });
}

namespace {

// What the page moves its focus to while its window is behind a native
// chooser: the screen reader follows only the window that has the keyboard.
constexpr const char* watch_away = R"(
  const away = { behind: false, moved: [] };
  window.e2eAway = away;
  addEventListener('blur', (e) => { if (e.target === window) away.behind = true; });
  addEventListener('focus', (e) => { if (e.target === window) away.behind = false; });
  document.addEventListener('focusin', (e) => {
    if (away.behind) away.moved.push((e.target.getAttribute('aria-label') || e.target.textContent).trim());
  }, true);
  return document.hasFocus();)";
// Null until the window is back from behind the chooser; then what the
// focus went to meanwhile.
constexpr const char* back_from_away = R"(
  const away = window.e2eAway;
  if (!away || away.behind || !document.hasFocus()) return null;
  window.e2eAway = null;
  return away.moved.join(' | ');)";

}  // namespace

Result<void> Page::choose(std::string_view text, const fs::path& path) {
  if (auto told = instance_.answer_dialog(path); !told) return told;
  // A native chooser takes the keyboard from a window that has it: what the
  // choice brings is shown and focused once the window has it back.
  bool watched = false;
  if (instance_.native_dialogs()) {
    // The listeners must be in place before the press, or the window's loss of focus could go
    // unseen. The script also returns whether the window has the focus now; without it there is no
    // loss and return to wait for, and the check is skipped.
    auto had = run(watch_away);
    if (!had) return std::unexpected(had.error());
    watched = had->as_bool() != nullptr && *had->as_bool();
  }
  if (auto pressed = press(text); !pressed) return pressed;
  if (!watched) return {};
  auto moved = wait_for<std::string>(
      [&]() -> Result<std::optional<std::string>> {
        auto value = run(back_from_away);
        if (!value) return std::unexpected(value.error());
        // Null and an empty text differ here: null means keep waiting, while an empty text is the
        // good answer, that the focus went nowhere behind the chooser.
        if (value->as_string() == nullptr) return std::optional<std::string>{};
        return std::optional<std::string>{*value->as_string()};
      },
      step_limit, "the window back from the chooser of \"" + std::string(text) + "\"");
  if (!moved) return std::unexpected(moved.error());
  if (!moved->empty()) return std::unexpected("the focus moved behind the chooser, to \"" + *moved + "\"");
  return {};
}

// Polls a script until it gives a string containing `expected`, and returns that whole string.
// Anything that is not a string counts as not there yet. With an empty `expected` the first string
// is accepted, even an empty one, which is how fact reads a value it does not know beforehand.
Result<std::string> Page::text_of(std::string_view script, std::string_view expected, std::string_view what,
                                  json::Array args) {
  std::string last;
  auto got = wait_for<std::string>(
      [&]() -> Result<std::optional<std::string>> {
        auto value = run(script, args);
        if (!value) return std::unexpected(value.error());
        const std::string* text = value->as_string();
        if (text == nullptr) return std::optional<std::string>{};
        // Kept from one attempt to the next, so that a timeout can report what the page showed
        // instead, such as the title of an error panel.
        last = *text;
        if (text->find(expected) == std::string::npos) return std::optional<std::string>{};
        return std::optional<std::string>{*text};
      },
      step_limit, what);
  if (!got && !last.empty()) return std::unexpected(got.error() + " (the page shows \"" + last + "\")");
  return got;
}

// The wait ends on a title that merely contains the wanted one, so equality is checked afterwards:
// waiting for "File opened" would stop at "File opened before", which is then refused by name. The
// script prefers an exact match among several panels, and otherwise gives the first panel's title
// for the message.
Result<void> Page::panel_is(std::string_view title) {
  auto got = text_of(panel_title, title, "the panel \"" + std::string(title) + "\"", {json::Value(title)});
  if (!got) return std::unexpected(got.error());
  if (*got != title) return std::unexpected("the panel is \"" + *got + "\", not \"" + std::string(title) + "\"");
  return {};
}

Result<std::string> Page::fact(std::string_view caption) {
  return text_of(find_fact, "", "the fact \"" + std::string(caption) + "\"", {json::Value(caption)});
}

// A sidebar item by its label, whatever count it shows beside it ("Requests 1").
constexpr const char* find_nav_item = R"(
  const [label] = arguments;
  return [...document.querySelectorAll('button.nav-item')]
    .find((e) => e.firstElementChild?.textContent.trim() === label && e.offsetParent !== null) || null;)";

// Returns once the item is clicked, without waiting for the new screen; follow it with title_is
// before using what that screen holds.
Result<void> Page::nav(std::string_view label) {
  return on_fresh(
      [&] { return find(find_nav_item, {json::Value(label)}, "the sidebar's \"" + std::string(label) + "\""); },
      [&](const Element& e) { return instance_.driver().click(e); });
}

Result<void> Page::title_is(std::string_view title) {
  auto got = text_of(screen_title, title, "the screen \"" + std::string(title) + "\"");
  if (!got) return std::unexpected(got.error());
  if (*got != title) return std::unexpected("the screen is \"" + *got + "\", not \"" + std::string(title) + "\"");
  return {};
}

// When no element contains the text, the script gives the first element's text instead. That does
// not satisfy the wait, but it appears in the timeout message. The match is by part, so a caller
// that needs the exact text must compare the result.
Result<std::string> Page::shown(std::string_view selector, std::string_view expected) {
  return text_of(R"(
      const [selector, expected] = arguments;
      const all = [...document.querySelectorAll(selector)].map((e) => e.textContent.trim());
      return all.find((t) => t.includes(expected)) ?? all[0] ?? null;)",
                 expected, "\"" + std::string(expected) + "\" in " + std::string(selector),
                 {json::Value(selector), json::Value(expected)});
}

// Three stages, each needed for the next: the program is told, the page's media query turns to the
// wanted value, and the page then draws itself in the new colours.
Result<void> Page::scheme(bool dark) {
  if (auto told = instance_.prefer_dark(dark); !told) return told;
  auto reached = wait_for<bool>(
      [&]() -> Result<std::optional<bool>> {
        auto value = run(dark_now);
        if (!value) return std::unexpected(value.error());
        if (value->as_bool() == nullptr || *value->as_bool() != dark) return std::optional<bool>{};
        return std::optional<bool>{true};
      },
      step_limit, dark ? "the dark scheme" : "the light scheme");
  if (!reached) return std::unexpected(reached.error());
  return drawn(dark ? "the page drawn dark" : "the page drawn light");
}

Result<void> Page::reveal(std::string_view selector, std::string_view text) {
  // Looks once and does not wait, so the element must already be shown, for example by an earlier
  // call of shown or panel_is.
  auto done = run(R"(
      const [selector, text] = arguments;
      const found = [...document.querySelectorAll(selector)].find((e) => e.textContent.includes(text));
      if (!found) return false;
      found.scrollIntoView({ block: 'center' });
      return true;)",
                  {json::Value(selector), json::Value(text)});
  if (!done) return std::unexpected(done.error());
  if (done->as_bool() == nullptr || !*done->as_bool()) {
    return std::unexpected("nothing in " + std::string(selector) + " shows \"" + std::string(text) + "\"");
  }
  return drawn("the page drawn scrolled");
}

// A screenshot shows what the window last drew, which may be older than what
// the page's scripts see: two animation frames later it has drawn the change.
Result<void> Page::drawn(std::string_view what) {
  // The flag is cleared first, or a true left by an earlier call would end the wait before
  // anything new was drawn. The script returns at once and the flag is set later, so it is polled
  // below.
  if (auto asked = run(R"(
      window.e2eDrawn = false;
      requestAnimationFrame(() => requestAnimationFrame(() => { window.e2eDrawn = true; }));
      return true;)");
      !asked) {
    return std::unexpected(asked.error());
  }
  auto seen = text_of("return window.e2eDrawn ? 'drawn' : null;", "drawn", what);
  if (!seen) return std::unexpected(seen.error());
  return {};
}

Result<void> Page::picture(const std::string& name) {
  for (const bool dark : {false, true}) {
    if (auto set = scheme(dark); !set) return set;
    auto png = instance_.driver().screenshot();
    if (!png) return std::unexpected(png.error());
    static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The size is tested first, which guarantees the eight bytes that the comparison with the PNG
    // signature reads.
    if (png->size() < 1024 || !std::equal(std::begin(signature), std::end(signature), png->begin())) {
      return std::unexpected("the screenshot of " + name + " is not a picture");
    }
    fs::create_directories(report_.artifacts);
    const fs::path path =
        report_.artifacts / ("e2e-" + instance_.name() + "-" + name + (dark ? "-dark.png" : "-light.png"));
    // The stream is a temporary, closed at the end of this statement, so the data has left its
    // buffer before the path is added to the report.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    report_.shots.push_back(path.string());
  }
  return scheme(false);
}

// The record lives on the page's window object and is lost when the page loads again. Call this
// after a reload as well, so that errors are caught from then on and not just from the end of the
// next step.
Result<void> Page::watch_errors() {
  auto watched = run(error_watch);
  if (!watched) return std::unexpected(watched.error());
  return {};
}

Result<void> Page::page_clean() {
  // The same script reads the record and starts it if it is missing, so a page without one reports
  // nothing yet. The list is not emptied after reading.
  auto errors = run(error_watch);
  if (!errors) return std::unexpected(errors.error());
  const json::Array* list = errors->as_array();
  if (list != nullptr && !list->empty()) return std::unexpected("the page reported " + json_text(*errors));
  return {};
}

// An empty file gives an empty string, not nullopt: inserting an empty buffer marks the string
// stream as failed, but its str() still returns the empty content. Only a file that cannot be
// opened gives nullopt.
std::optional<std::string> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace tuq::e2e

// The personal flow of the end-to-end test: two people, each on a computer
// (program instance) of their own, make accounts by e-mail with the codes
// the development service prints; Ann sends Ben a file that asks her before
// each open, Ben opens it, Ann approves the request, and what Ben's program
// saved is compared byte for byte with what Ann sent; both Histories show
// it. A second send of the same file finds the first protected file in the
// way, says so before anything of the file is read, and goes to another
// folder; Ann's History holds nothing of the refused send. Ben's backup,
// saved at sign-up, brings his keys to a third computer through "Sign in with
// email", which then opens the second file. There, with two more files
// Ann sends, the first open waits for her while a second started then shows
// its own steps, and each one's outcome is shown where it belongs; with both
// outcomes shown, the page's process is killed while two more opens wait:
// the page comes back showing those two, not the outcomes it showed, and
// shows the end of each once. Ann then revokes the first file for everyone,
// and Ben's new computer is refused it; his access to a file whose request
// still waits revoked, the request leaves her Requests. Along the way, what
// a screen reader is told is heard once where the person is: the backup's
// passwords that differ from the repeat field, which takes the rest of the
// password typed on the keyboard; the chosen file from its button, from
// which Tab reaches the addresses typed key by key; a new request at Ann's
// focus, which stays; an open that ends behind a reload at Ben's, which
// stays too.
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "flows.hpp"

namespace tuq::e2e {

namespace {

namespace fs = std::filesystem;

struct Person {
  std::string first;
  std::string last;
  std::string email;
};

const Person ann{"Ann", "Archer", "ann@example.org"};
const Person ben{"Ben", "Baker", "ben@example.org"};
// An address with no account.
const std::string nobody = "nobody@example.org";

// The addresses of the send screen's chips, each in brackets.
constexpr const char* chip_addresses = R"(
  return [...document.querySelectorAll('.screen .chip .chip-text')]
    .map((t) => `[${t.firstChild.textContent}]`).join('');)";
// Strong enough for the sign-up's password meter.
const std::string password = "quiet-harbour-lantern-7319";
const std::string recovery_password = "mossy copper kettle sings";
// Not text only: every byte value, so that nothing is taken for a line or a character.
std::string sent_bytes() {
  std::string bytes = "Minutes of the tenants' meeting\n";
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

// What any process does in a folder from now on: a file in it opened, read,
// changed, made or moved there (inotify). The kernel notes each event as it
// happens, so once a command has answered, what it did is all there.
class FolderWatch {
 public:
  static Result<FolderWatch> start(const fs::path& folder) {
    FolderWatch watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watch.fd_ < 0) return std::unexpected(std::string("inotify: ") + std::strerror(errno));
    constexpr std::uint32_t events = IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CREATE | IN_MOVED_TO;
    if (::inotify_add_watch(watch.fd_, folder.c_str(), events) < 0)
      return std::unexpected("watching " + folder.string() + ": " + std::strerror(errno));
    return watch;
  }
  FolderWatch(FolderWatch&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderWatch& operator=(FolderWatch&&) = delete;
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Each event on an entry of the folder so far, as "opened NAME" and the
  // like; the folder's own (a listing) are left out.
  std::vector<std::string> seen() const {
    static constexpr std::array<std::pair<std::uint32_t, const char*>, 5> kinds = {{
        {IN_OPEN, "opened"},
        {IN_ACCESS, "read"},
        {IN_MODIFY, "written"},
        {IN_CREATE, "made"},
        {IN_MOVED_TO, "moved in"},
    }};
    std::vector<std::string> said;
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    for (ssize_t got; (got = ::read(fd_, buffer.data(), buffer.size())) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0) continue;
        for (const auto& [mask, word] : kinds)
          if ((event->mask & mask) != 0) said.push_back(std::string(word) + " " + event->name);
      }
    }
    return said;
  }

 private:
  explicit FolderWatch(int fd) : fd_(fd) {}
  int fd_;
};

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// The hint of the "View only" box once the check of the chosen file has
// answered, so that nothing of that check is still on its way.
constexpr const char* settled_view_hint = R"(
  const row = [...document.querySelectorAll('label.check')]
    .find((l) => l.querySelector('.check-label')?.textContent.trim() === 'View only');
  const hint = row?.querySelector('.check-hint')?.textContent.trim();
  return hint && hint !== 'Checking…' ? hint : null;)";

// How many files the History's tab on show lists.
constexpr const char* history_rows = "return document.querySelectorAll('.screen .list-row').length;";

class PersonalFlow {
 public:
  explicit PersonalFlow(Stack& stack) : stack_(stack) {}

  void run() {
    auto ann_instance = start("ann");
    auto ben_instance = ann_instance ? start("ben") : nullptr;
    if (!ben_instance) return;
    Page ann_page(*ann_instance, stack_.report);
    Page ben_page(*ben_instance, stack_.report);
    sign_up(ann_page, ann, false);
    sign_up(ben_page, ben, true);
    send(ann_page);
    open_with_approval(ben_page, ann_page, protected_file_, "opened", "requests", Meanwhile::reload_and_hand_over);
    histories(ann_page, ben_page);
    send_again(ann_page);
    if (ann_page.failed()) return;
    auto ben_again = start("ben-new-computer");
    if (!ben_again) return;
    Page new_page(*ben_again, stack_.report);
    restore(new_page);
    open_with_approval(new_page, ann_page, second_file_, "opened-after-restore", "requests-again");
    two_opens_then_a_killed_page(new_page, ann_page);
    revoke_and_refuse(ann_page, new_page);
    an_ended_request_leaves_requests(ann_page, "lunch.txt");
  }

 private:
  std::unique_ptr<Instance> start(const std::string& name) {
    auto instance = stack_.start(name, true, {}, false);
    if (!instance) {
      stack_.report.failures.push_back(name + ": " + instance.error());
      return nullptr;
    }
    return std::move(*instance);
  }

  // The code the service "e-mailed" to `email` after the line at `from`.
  Result<std::string> code_for(const std::string& email, std::size_t from) {
    const std::string prefix = "email_code " + email + " ";
    auto line = stack_.service_output.wait_for_line([&](const std::string& l) { return l.starts_with(prefix); }, from,
                                                    step_limit, "the code e-mailed to " + email);
    if (!line) return std::unexpected(line.error());
    return line->second.substr(prefix.size());
  }

  // Types the code e-mailed after `from` and presses `final`.
  Result<void> enter_code(Page& page, const std::string& email, std::size_t from, const std::string& final) {
    auto code = code_for(email, from);
    if (!code) return std::unexpected(code.error());
    if (auto filled = page.fill("Code", *code); !filled) return filled;
    return page.press(final);
  }

  // The welcome screen, an account made with e-mail, and (for Ben) a backup
  // saved from the screen that follows.
  void sign_up(Page& page, const Person& person, bool save_backup) {
    page.step("the welcome screen offers an account by e-mail", [&]() -> Result<void> {
      if (auto watched = page.watch_errors(); !watched) return watched;
      if (auto hero = page.shown(".hero h1", "Quillora"); !hero) return std::unexpected(hero.error());
      if (auto email = page.control("Create account with email"); !email) return std::unexpected(email.error());
      return page.picture("welcome");
    });
    std::size_t mailed = 0;
    page.step("the sign-up form sends a code to the address", [&]() -> Result<void> {
      const auto opened = mark(stack_);
      if (auto pressed = page.press("Create account with email"); !pressed) return pressed;
      // The form takes the focus at its first field.
      if (auto said = heard(stack_, page, opened, {"entry", "First name", ""}); !said) return said;
      for (const auto& [caption, text] : {std::pair{"First name", person.first}, std::pair{"Last name", person.last},
                                          std::pair{"Email address", person.email}, std::pair{"Password", password},
                                          std::pair{"Confirm password", password}}) {
        if (auto filled = page.fill(caption, text); !filled) return filled;
      }
      if (auto shot = page.picture("sign-up"); !shot) return shot;
      mailed = stack_.service_output.count();
      if (auto pressed = page.press("Continue"); !pressed) return pressed;
      if (auto sent = page.shown(".screen p", "We sent a 6-digit code to " + person.email); !sent) {
        return std::unexpected(sent.error());
      }
      return page.picture("sign-up-code");
    });
    page.step("a wrong code is said from its field, and the right one typed at once is all there",
              [&]() -> Result<void> {
                auto code = code_for(person.email, mailed);
                if (!code) return std::unexpected(code.error());
                std::string wrong = *code;
                for (char& digit : wrong) digit = static_cast<char>('0' + (digit - '0' + 1) % 10);
                // The code field has the focus; the keys go where the person types.
                const auto since = mark(stack_);
                if (auto typed = page.instance().type_keys(wrong + "\n"); !typed) return typed;
                if (auto said = heard(stack_, page, since, {"entry", "Code", "wrong or has expired"}); !said)
                  return said;
                if (auto typed = page.instance().type_keys(*code); !typed) return typed;
                auto kept = page.text_of(field_value, "[" + *code + "]",
                                         "every digit of the code typed after the wrong one", {json::Value("Code")});
                if (!kept) return std::unexpected(kept.error());
                return {};
              });
    page.step("the e-mailed code creates the account and its keys", [&]() -> Result<void> {
      const auto since = mark(stack_);
      if (auto entered = enter_code(page, person.email, mailed, "Create account"); !entered) return entered;
      if (auto signed_in = page.panel_is("Signed in as " + person.email); !signed_in) return signed_in;
      if (auto said = heard(stack_, page, since, {"landmark", "Signed in as " + person.email, "keys are ready"});
          !said) {
        return said;
      }
      return page.picture("signed-in");
    });
    if (save_backup) {
      // Repeated only in part, the password is refused from the field that
      // holds it: the rest typed then goes there, and the backup is saved.
      page.step("passwords that differ are said from the repeat, which takes the rest typed", [&]() -> Result<void> {
        const std::string repeat = "Repeat password";
        const std::string rest = " kettle sings";
        if (!recovery_password.ends_with(rest)) return std::unexpected("the recovery password has changed");
        if (auto filled = page.fill("Recovery password", recovery_password); !filled) return filled;
        const std::string start = recovery_password.substr(0, recovery_password.size() - rest.size());
        if (auto filled = page.fill(repeat, start); !filled) return filled;
        const auto since = mark(stack_);
        if (auto pressed = page.press("Save backup…"); !pressed) return pressed;
        const std::string differ = "The two passwords don't match.";
        if (auto told = page.shown(".screen .note-warn", differ); !told) return std::unexpected(told.error());
        if (auto said = heard(stack_, page, since, {"password text", repeat, differ}); !said) return said;
        if (auto typed = type_into(stack_, page, repeat, rest); !typed) return typed;
        auto kept = page.text_of(field_value, "[" + recovery_password + "]", "every letter typed after the refusal",
                                 {json::Value(repeat)});
        if (!kept) return std::unexpected(kept.error());
        return said_once(stack_, page, since, differ);
      });
      page.step("a backup of the keys is saved with a recovery password", [&]() -> Result<void> {
        backup_ = page.instance().home() / "ben.tuqbackup";
        if (auto pressed = page.choose("Save backup…", backup_); !pressed) return pressed;
        if (auto saved = page.shown(".screen .note-ok", "Backup saved."); !saved) return std::unexpected(saved.error());
        if (!fs::is_regular_file(backup_)) return std::unexpected(backup_.string() + " was not written");
        if (auto shown = page.reveal(".note-ok", "Backup saved."); !shown) return shown;
        return page.picture("backup-saved");
      });
    }
    page.step("the account's program starts on Send", [&]() -> Result<void> {
      const auto since = mark(stack_);
      if (auto pressed = page.press(save_backup ? "Continue" : "Later"); !pressed) return pressed;
      if (auto title = page.title_is("Send securely"); !title) return title;
      if (auto said = heard(stack_, page, since, {"landmark", "Send securely", "Encrypt a file or folder"}); !said) {
        return said;
      }
      // Names were given at sign-up: they are not asked for again.
      if (auto name = page.shown(".sidebar-foot", person.email); !name) return std::unexpected(name.error());
      return page.picture("send-empty");
    });
  }

  // Fills the send screen for Ben with `input`, asking before each open;
  // with `by_keyboard`, the address is reached by Tab from the chooser's
  // button and typed on the keyboard.
  Result<void> fill_send(Page& page, const fs::path& input, bool by_keyboard = false) {
    if (auto went = page.nav("Send"); !went) return went;
    if (auto title = page.title_is("Send securely"); !title) return title;
    const auto chosen_at = mark(stack_);
    if (auto pressed = choose_by_keyboard(stack_, page, "Choose file…", input); !pressed) return pressed;
    if (auto chosen = page.shown(".screen .note-ok", "Selected: " + input.filename().string()); !chosen) {
      return std::unexpected(chosen.error());
    }
    // The chosen file is said by its name from the button that chose it,
    // which keeps the focus.
    if (auto said =
            heard(stack_, page, chosen_at, {"push button", "Choose file…", "Selected: " + input.filename().string()});
        !said) {
      return said;
    }
    if (auto once = said_once(stack_, page, chosen_at, "Selected: " + input.filename().string()); !once) return once;
    const auto typed_at = mark(stack_);
    if (by_keyboard) {
      // From the button, Tab goes on to the field, said as it is reached,
      // and every letter typed there lands in it.
      if (auto next = tab_to(stack_, page, false, "Choose folder…"); !next) return next;
      const auto tabbed = mark(stack_);
      if (auto pressed = page.instance().press_tab(false); !pressed) return pressed;
      if (auto said = heard(stack_, page, tabbed, {"entry", "Email addresses", "", true}); !said) return said;
      if (auto typed = type_into(stack_, page, "Email addresses", ben.email); !typed) return typed;
      // The space ends the address, which becomes a chip: the field takes no space.
      if (auto typed = page.instance().type_keys(" "); !typed) return typed;
      if (auto whole = page.text_of(chip_addresses, "[" + ben.email + "]", "the typed address, whole"); !whole)
        return std::unexpected(whole.error());
    } else if (auto filled = page.fill("Email addresses", ben.email + " "); !filled) {
      return filled;
    }
    if (auto found = page.shown(".screen .chip", "Verified account"); !found) return std::unexpected(found.error());
    // The field where the addresses are typed keeps the focus and is said
    // again, described by what the check found.
    if (auto said = heard(stack_, page, typed_at, {"entry", "Email addresses", ben.email + " (Verified account)"});
        !said) {
      return said;
    }
    return page.tick("Ask me before each open");
  }

  // The result panel of a send: the protected file, in `folder`.
  Result<fs::path> sent_file(Page& page, const fs::path& folder) {
    if (auto ready = page.panel_is("Encrypted and ready to share"); !ready) return std::unexpected(ready.error());
    auto file = page.fact("File");
    auto to = page.fact("For");
    auto asks = page.fact("Ask me before each open");
    if (!file || !to || !asks) return std::unexpected(!file ? file.error() : !to ? to.error() : asks.error());
    if (*to != ben.email) return std::unexpected("the file is for \"" + *to + "\"");
    if (*asks != "Yes") return std::unexpected("\"Ask me before each open\" says \"" + *asks + "\"");
    const fs::path path = folder / *file;
    if (!fs::is_regular_file(path)) return std::unexpected(path.string() + " was not written");
    return path;
  }

  void send(Page& page) {
    page.step("an address with no account is marked, and the send waits until it is removed", [&]() -> Result<void> {
      // In a folder of its own, so that a watch of the folder sees the send alone.
      input_ = page.instance().home() / "outbox" / "minutes.bin";
      fs::create_directories(input_.parent_path());
      std::ofstream(input_, std::ios::binary) << sent_bytes();
      if (auto filled = fill_send(page, input_, true); !filled) return filled;
      // Typed on the keyboard right after the last check was said, in the
      // field that kept the focus: every letter lands there.
      const auto typed_at = mark(stack_);
      if (auto typed = page.instance().type_keys(nobody + " "); !typed) return typed;
      auto chip = page.text_of(chip_addresses, "[" + ben.email + "][" + nobody + "]", "the typed address, whole");
      if (!chip) return std::unexpected(chip.error());
      if (auto marked = page.shown(".screen .chip.is-bad", nobody); !marked) return std::unexpected(marked.error());
      if (auto said =
              heard(stack_, page, typed_at, {"entry", "Email addresses", nobody + " doesn't have a TUQ account yet"});
          !said) {
        return said;
      }
      // The address and what was found are one item of a list, not text a
      // screen reader skips.
      if (stack_.reader != nullptr) {
        auto item = stack_.reader->find(page.instance().pid(), "list item", nobody);
        if (!item) return std::unexpected(item.error());
        if (item->name.find("doesn't have a TUQ account yet") == std::string::npos) {
          return std::unexpected("the address's list item is named \"" + item->name + "\"");
        }
      }
      if (auto shot = page.picture("send-not-found"); !shot) return shot;
      const auto since = mark(stack_);
      if (auto pressed = page.press("Encrypt and send"); !pressed) return pressed;
      if (auto said = heard(
              stack_, page, since,
              {"notification", "remove the addresses with a problem", nobody + " doesn't have a TUQ account yet."});
          !said) {
        return said;
      }
      auto removed = page.run(R"(
          const button = document.querySelector(`.chip button[aria-label="Remove ${arguments[0]}"]`);
          if (!button) return false;
          button.click();
          return true;)",
                              {json::Value(nobody)});
      if (!removed) return std::unexpected(removed.error());
      if (removed->as_bool() == nullptr || !*removed->as_bool()) return std::unexpected("no button removes " + nobody);
      return {};
    });
    page.step("Ann sends Ben a file that asks her before each open", [&]() -> Result<void> {
      if (auto shot = page.picture("send"); !shot) return shot;
      const auto since = mark(stack_);
      if (auto pressed = page.press("Encrypt and send"); !pressed) return pressed;
      auto file = sent_file(page, input_.parent_path());
      if (!file) return std::unexpected(file.error());
      protected_file_ = *file;
      if (auto said =
              heard(stack_, page, since, {"landmark", "Encrypted and ready to share", file->filename().string()});
          !said) {
        return said;
      }
      return page.picture("sent");
    });
  }

  // Where the hearing of the last request to open a file starts.
  std::size_t requested = 0;

  // What happens to the opener's window while the open waits for the sender.
  enum class Meanwhile : std::uint8_t { nothing, reload_and_hand_over };

  // `opener` opens `file`, waits for the sender, `sender` approves the
  // request, and what was saved is compared with what was sent. Meanwhile
  // the opener's page may be loaded again and another file handed to its
  // window: the open then goes on above the new file's screen, with its
  // steps, its Stop and its outcome.
  void open_with_approval(Page& opener, Page& sender, const fs::path& file, const std::string& opened_shot,
                          const std::string& requests_shot, Meanwhile meanwhile = Meanwhile::nothing) {
    opener.step("the file waits for the sender's approval", [&]() -> Result<void> {
      if (auto went = opener.nav("Open"); !went) return went;
      if (auto title = opener.title_is("Open a secure file"); !title) return title;
      if (auto pressed = opener.choose("Choose file…", file); !pressed) return pressed;
      auto from = opener.fact("From");
      if (!from) return std::unexpected(from.error());
      if (from->find(ann.email) == std::string::npos) return std::unexpected("the file is from \"" + *from + "\"");
      if (auto shot = opener.picture(opened_shot + "-confirm"); !shot) return shot;
      const auto since = mark(stack_);
      // Where the sender is as the request reaches her.
      requested = since;
      if (auto place = sender.run(keep_place); !place) return std::unexpected(place.error());
      if (auto pressed = opener.press("Open securely"); !pressed) return pressed;
      // Named as the sender's signature names her.
      auto waiting = opener.shown(".timeline", " to approve");
      if (!waiting) return std::unexpected(waiting.error());
      if (auto said = heard(stack_, opener, since, {"status bar", " to approve", "They've been notified"}); !said) {
        return said;
      }
      // Its hint is on a line of its own, within the step.
      if (auto whole = step_is_whole(stack_, opener, " to approve"); !whole) return whole;
      return opener.picture(opened_shot + "-waiting");
    });
    const bool handed = meanwhile == Meanwhile::reload_and_hand_over;
    if (handed) wait_through_reload_and_hand_over(opener, file, opened_shot);
    // The request is said where the sender is, once, and leaves her there.
    if (handed) {
      sender.step(
          "a new request is said where the sender is, whose focus stays on her send's result", [&]() -> Result<void> {
            const std::string news = "New request under Requests: " + ben.email;
            if (auto shown = sender.shown(".requests-news .note", news); !shown) return std::unexpected(shown.error());
            // Told from the result, the news is said after its title alone.
            if (auto said = heard(stack_, sender, requested, {"landmark", "Encrypted and ready to share", news}); !said)
              return said;
            if (auto stayed = sender.text_of(still_in_place, "here", "the sender's focus to stay"); !stayed)
              return std::unexpected(stayed.error());
            if (auto once = said_once(stack_, sender, requested, news); !once) return once;
            if (stack_.reader == nullptr) return {};
            auto again = stack_.reader->times_said(sender.instance().pid(), requested, "any way you like");
            if (!again) return std::unexpected(again.error());
            if (*again != 0) return std::unexpected("the send's result was read again with the news");
            return {};
          });
    }
    std::size_t approved = 0;
    sender.step("the sender approves the request", [&]() -> Result<void> {
      approved = mark(stack_);
      if (auto went = sender.nav("Requests"); !went) return went;
      if (auto title = sender.title_is("Requests"); !title) return title;
      if (auto asked = sender.shown(".screen .card", ben.email + " wants to open"); !asked) {
        return std::unexpected(asked.error());
      }
      if (auto shot = sender.picture(requests_shot); !shot) return shot;
      const std::string checked =
          "I checked with " + ben.email + " (by phone, in person or another channel) that it's really them.";
      // Approve before the tick asks for it at the box, which takes the focus.
      const auto asked_at = mark(stack_);
      if (auto pressed = sender.press("Approve"); !pressed) return pressed;
      if (auto said =
              heard(stack_, sender, asked_at, {"check box", checked, "Tick the box to confirm you checked it's them."});
          !said) {
        return said;
      }
      if (auto ticked = sender.tick(checked); !ticked) return ticked;
      if (auto pressed = sender.press("Approve"); !pressed) return pressed;
      auto none = sender.shown(".screen .note", "No requests waiting.");
      if (!none) return std::unexpected(none.error());
      return {};
    });
    if (handed) {
      opener.step("the approved open's outcome is shown above the other file's screen", [&]() -> Result<void> {
        if (auto opened = opener.shown(".work-slot .work", "File opened"); !opened)
          return std::unexpected(opened.error());
        // Said once where the person is, who stays there.
        if (auto said = heard(stack_, opener, approved, {"", "", "File opened"}); !said) return said;
        if (auto stayed = opener.text_of(still_in_place, "here", "the opener's focus to stay"); !stayed)
          return std::unexpected(stayed.error());
        if (auto once = said_once(stack_, opener, approved, "File opened"); !once) return once;
        auto saved = opener.text_of(R"(
            const caption = [...document.querySelectorAll('.work-slot .facts *')].find((e) => e.textContent === 'Saved to');
            return caption?.nextElementSibling?.textContent ?? null;)",
                                    "/", "where the approved file was saved");
        if (!saved) return std::unexpected(saved.error());
        const auto content = file_bytes(*saved);
        if (!content || *content != sent_bytes()) return std::unexpected(*saved + " is not what was sent");
        if (auto still = opener.shown(".screen .file-head h1", file.filename().string()); !still) {
          return std::unexpected(still.error());
        }
        if (auto shot = opener.picture(opened_shot + "-above"); !shot) return shot;
        return opener.press("Dismiss");
      });
      return;
    }
    opener.step("the approved file opens as it was sent", [&]() -> Result<void> {
      if (auto opened = opener.panel_is("File opened"); !opened) return opened;
      if (auto said = heard(stack_, opener, approved, {"landmark", "File opened", "minutes.bin"}); !said) return said;
      auto saved = opener.fact("Saved to");
      if (!saved) return std::unexpected(saved.error());
      const auto content = file_bytes(*saved);
      if (!content) return std::unexpected(*saved + " cannot be read");
      if (*content != sent_bytes()) return std::unexpected(*saved + " is not what was sent");
      return opener.picture(opened_shot);
    });
  }

  // The page loaded again while the open waits: it asks the shell what runs
  // and shows the open with its steps and Stop. A file handed to the window
  // then draws its own screen, and the open stays in sight above it.
  void wait_through_reload_and_hand_over(Page& opener, const fs::path& file, const std::string& shot) {
    opener.step("loaded again, the page still shows the open waiting, with its Stop", [&]() -> Result<void> {
      if (auto reloaded = opener.run("setTimeout(() => window.location.reload(), 0); return null;"); !reloaded) {
        return std::unexpected(reloaded.error());
      }
      if (auto waiting = opener.shown(".work-slot .work", " to approve"); !waiting) {
        return std::unexpected(waiting.error());
      }
      if (auto stop = opener.shown(".work-slot .work button", "Stop waiting"); !stop) {
        return std::unexpected(stop.error());
      }
      return opener.picture(shot + "-reloaded");
    });
    opener.step("a file handed over meanwhile keeps the open in sight", [&]() -> Result<void> {
      if (auto handed = opener.instance().hand_over(file); !handed) return handed;
      if (auto head = opener.shown(".screen .file-head h1", file.filename().string()); !head) {
        return std::unexpected(head.error());
      }
      if (auto confirm = opener.shown(".screen button", "Open securely"); !confirm) {
        return std::unexpected(confirm.error());
      }
      if (auto waiting = opener.shown(".work-slot .work", " to approve"); !waiting) {
        return std::unexpected(waiting.error());
      }
      // Where the person is when the open ends behind the reload.
      auto place = opener.run(keep_place);
      if (!place) return std::unexpected(place.error());
      opener.log("the focus is on " + e2e::json_text(*place));
      return opener.picture(shot + "-handed-over");
    });
  }

  // Files named and filled as `sent` says, sent to Ben in one step, each
  // asking before every open: the protected files, fewer where the step failed.
  std::vector<fs::path> send_files_that_ask(Page& sender, const std::string& step,
                                            const std::vector<std::pair<std::string, std::string>>& sent) {
    std::vector<fs::path> files;
    sender.step(step, [&]() -> Result<void> {
      for (const auto& [name, bytes] : sent) {
        const fs::path input = sender.instance().home() / "outbox" / name;
        std::ofstream(input, std::ios::binary) << bytes;
        if (auto filled = fill_send(sender, input); !filled) return filled;
        if (auto pressed = sender.press("Encrypt and send"); !pressed) return pressed;
        auto file = sent_file(sender, input.parent_path());
        if (!file) return std::unexpected(file.error());
        files.push_back(*file);
      }
      return {};
    });
    return files;
  }

  // The sender approves the request to open the file `name` among those waiting.
  static Result<void> approve_request(Page& sender, const std::string& name) {
    const json::Array args{json::Value(ben.email + " wants to open " + name)};
    constexpr const char* in_card = R"(
        const [asks, selector, text] = arguments;
        const card = [...document.querySelectorAll('.screen .card')].find((c) => c.textContent.includes(asks));
        return card ? [...card.querySelectorAll(selector)].find((e) => text === '' || e.textContent.trim() === text) ?? null
                    : null;)";
    const auto control = [&](const char* selector, const char* text, const std::string& what) {
      json::Array with = args;
      with.emplace_back(std::string_view(selector));
      with.emplace_back(std::string_view(text));
      return sender.find(in_card, with, what + " of the request for " + name);
    };
    auto box = control("input[type=checkbox]", "", "the box");
    if (!box) return std::unexpected(box.error());
    if (auto ticked = sender.instance().driver().click(*box); !ticked) return ticked;
    auto approve = control("button", "Approve", "Approve");
    if (!approve) return std::unexpected(approve.error());
    if (auto pressed = sender.instance().driver().click(*approve); !pressed) return pressed;
    // Said with the request it answered, whose card is gone.
    auto done = sender.text_of(R"(
        const [asks] = arguments;
        if ([...document.querySelectorAll('.screen .card')].some((c) => c.textContent.includes(asks))) return 'asked';
        const said = [...document.querySelectorAll('.screen .note-ok')].map((n) => n.parentElement.textContent);
        return said.some((t) => t.includes('Approved.') && t.includes(asks)) ? 'approved' : 'not said';)",
                               "approved", "the approval of the request for " + name, args);
    if (!done) return std::unexpected(done.error());
    return {};
  }

  // An open waits for the sender; a second open started from the Open
  // screen shows its own steps on its screen, the first its own above; the
  // first, approved, shows its outcome there while the second still waits,
  // until it too is approved on its screen. Then the page's process is
  // killed while two more opens wait (outcomes_shown_then_a_killed_page).
  void two_opens_then_a_killed_page(Page& opener, Page& sender) {
    // Files of their own: what this computer opened before is in the way of
    // another open of them.
    const std::vector<std::pair<std::string, std::string>> sent{{"agenda.txt", "Agenda of the next meeting\n"},
                                                                {"budget.txt", "Budget for the roof repairs\n"}};
    const std::vector<fs::path> files =
        send_files_that_ask(sender, "Ann sends Ben two more files that ask her before each open", sent);
    if (files.size() != sent.size()) return;
    const fs::path& first = files[0];
    const fs::path& later = files[1];
    opener.step("an open waits for the sender's approval on its screen", [&]() -> Result<void> {
      if (auto went = opener.nav("Open"); !went) return went;
      if (auto title = opener.title_is("Open a secure file"); !title) return title;
      if (auto pressed = opener.choose("Choose file…", first); !pressed) return pressed;
      if (auto pressed = opener.press("Open securely"); !pressed) return pressed;
      if (auto waiting = opener.shown(".screen .timeline", " to approve"); !waiting) {
        auto panel = opener.run("return document.querySelector('.screen .panel')?.innerText ?? null;");
        return std::unexpected(waiting.error() + "; " + (panel ? json_text(*panel) : panel.error()));
      }
      return {};
    });
    opener.step("a second open shows its own steps on its screen, the first its own above it", [&]() -> Result<void> {
      if (auto went = opener.nav("Open"); !went) return went;
      if (auto title = opener.title_is("Open a secure file"); !title) return title;
      if (auto pressed = opener.choose("Choose file…", later); !pressed) return pressed;
      if (auto head = opener.shown(".screen .file-head h1", later.filename().string()); !head)
        return std::unexpected(head.error());
      if (auto pressed = opener.press("Open securely"); !pressed) return pressed;
      if (auto waiting = opener.shown(".screen .timeline", " to approve"); !waiting)
        return std::unexpected(waiting.error());
      auto above = opener.shown(".work-slot .work", "Opening " + first.filename().string());
      if (!above) return std::unexpected(above.error());
      if (above->find(" to approve") == std::string::npos)
        return std::unexpected("the first open above the screen shows \"" + *above + "\"");
      return {};
    });
    sender.step("the sender approves the first file's request", [&]() -> Result<void> {
      if (auto went = sender.nav("Requests"); !went) return went;
      if (auto title = sender.title_is("Requests"); !title) return title;
      if (auto asked = sender.shown(".screen .card", ben.email + " wants to open " + sent[1].first); !asked) {
        return std::unexpected(asked.error());
      }
      return approve_request(sender, sent[0].first);
    });
    opener.step("the first open's outcome is shown above the screen, where the second still waits",
                [&]() -> Result<void> {
                  // Found by its file: the slot may show other work too.
                  auto saved =
                      opener.text_of(R"(
            const [name] = arguments;
            const shown = [...document.querySelectorAll('.work-slot .work')]
              .find((w) => w.querySelector('.panel-head')?.textContent.includes('File opened') && w.textContent.includes(name));
            const caption = [...(shown?.querySelectorAll('.facts *') ?? [])].find((e) => e.textContent === 'Saved to');
            return caption?.nextElementSibling?.textContent ?? null;)",
                                     "/", "the first open's outcome, where it was saved", {json::Value(sent[0].first)});
                  if (!saved) return std::unexpected(saved.error());
                  const auto content = file_bytes(*saved);
                  if (!content || *content != sent[0].second) return std::unexpected(*saved + " is not what was sent");
                  // Every step of the first came before its outcome: none of
                  // them moved the second's screen on.
                  auto second = opener.run(R"(
            const steps = [...document.querySelectorAll('.screen .timeline li')];
            const waiting = steps.find((li) => li.textContent.includes(' to approve'));
            const approved = steps.find((li) => li.textContent.includes('Access approved'));
            return `waiting ${waiting?.className ?? 'not shown'}, approved ${approved?.className ?? 'not shown'}`;)");
                  if (!second) return std::unexpected(second.error());
                  const std::string still = "waiting is-active, approved is-pending";
                  if (second->as_string() == nullptr || *second->as_string() != still)
                    return std::unexpected("the second open's steps are " + json_text(*second) + ", not " + still);
                  return opener.picture("first-opened-second-waits");
                });
    sender.step("the sender approves the second file's request",
                [&]() -> Result<void> { return approve_request(sender, sent[1].first); });
    opener.step("the second open's outcome is shown on its own screen", [&]() -> Result<void> {
      if (auto opened = opener.panel_is("File opened"); !opened) return opened;
      auto saved = opener.fact("Saved to");
      if (!saved) return std::unexpected(saved.error());
      const auto content = file_bytes(*saved);
      if (!content || *content != sent[1].second) return std::unexpected(*saved + " is not what was sent");
      return {};
    });
    outcomes_shown_then_a_killed_page(opener, sender);
  }

  // What the panels above the screen are titled, in order, as one text.
  static constexpr const char* titles_above = R"(
      return [...document.querySelectorAll('.work-slot .work .panel-head h3')].map((h) => h.textContent).join(' | ');)";

  // Two outcomes have been shown, one above the screen and one on its own,
  // when the page's process is killed while two more opens wait: the page
  // loaded again shows the two that wait and neither outcome already seen.
  // Killed once more and kept dead while one of them is approved and ends,
  // the page loaded again shows that outcome, with the other still waiting.
  void outcomes_shown_then_a_killed_page(Page& opener, Page& sender) {
    const std::vector<std::pair<std::string, std::string>> sent{{"lunch.txt", "Lunch orders for Friday\n"},
                                                                {"parking.txt", "Parking spaces for visitors\n"}};
    const std::vector<fs::path> files =
        send_files_that_ask(sender, "Ann sends Ben two files more that ask her before each open", sent);
    if (files.size() != sent.size()) return;
    const std::string waiting =
        "Opening " + files[0].filename().string() + " | Opening " + files[1].filename().string();
    opener.step("two opens wait, one above the screen and one on it", [&]() -> Result<void> {
      for (const fs::path& file : files) {
        if (auto went = opener.nav("Open"); !went) return went;
        if (auto title = opener.title_is("Open a secure file"); !title) return title;
        if (auto pressed = opener.choose("Choose file…", file); !pressed) return pressed;
        if (auto head = opener.shown(".screen .file-head h1", file.filename().string()); !head)
          return std::unexpected(head.error());
        if (auto pressed = opener.press("Open securely"); !pressed) return pressed;
        if (auto waits = opener.shown(".screen .timeline", " to approve"); !waits)
          return std::unexpected(waits.error());
      }
      if (auto above = opener.shown(".work-slot .work", "Opening " + files[0].filename().string()); !above)
        return std::unexpected(above.error());
      return {};
    });
    opener.step("the page's process killed again: only the two opens that wait come back", [&]() -> Result<void> {
      if (auto killed = opener.instance().kill_page(); !killed) return killed;
      if (auto notice = opener.shown(".restored-notice", "This window was reloaded"); !notice)
        return std::unexpected(notice.error());
      if (auto watched = opener.watch_errors(); !watched) return watched;
      auto above = opener.text_of(titles_above, waiting, "the two opens that wait, above the screen");
      if (!above) return std::unexpected(above.error());
      if (*above != waiting) return std::unexpected("above the screen: \"" + *above + "\", not \"" + waiting + "\"");
      auto stops = opener.text_of(R"(
          return [...document.querySelectorAll('.work-slot .work button')].filter((b) => b.textContent === 'Stop waiting')
            .length === 2 ? 'each with its Stop' : null;)",
                                  "each with its Stop", "the Stop of each open that waits");
      if (!stops) return std::unexpected(stops.error());
      return opener.picture("only-the-waiting-opens-back");
    });
    // The recipient's page killed once more, and kept dead while the sender
    // approves: the open ends with no page to hear of it.
    sender.step("the sender approves the later file's request while the recipient's page is dead",
                [&]() -> Result<void> {
                  if (auto killed = opener.instance().kill_page_until_opens(1); !killed) return killed;
                  if (auto went = sender.nav("Requests"); !went) return went;
                  if (auto title = sender.title_is("Requests"); !title) return title;
                  return approve_request(sender, sent[1].first);
                });
    opener.step("the open that ended while the page was dead is shown above the screen, the other still waits",
                [&]() -> Result<void> {
                  if (auto back = opener.instance().page_back(); !back) return back;
                  if (auto notice = opener.shown(".restored-notice", "This window was reloaded"); !notice)
                    return std::unexpected(notice.error());
                  if (auto watched = opener.watch_errors(); !watched) return watched;
                  const std::string ended = "Opening " + files[0].filename().string() + " | File opened";
                  auto above = opener.text_of(titles_above, ended, "the approved open's outcome above the screen");
                  if (!above) return std::unexpected(above.error());
                  if (*above != ended)
                    return std::unexpected("above the screen: \"" + *above + "\", not \"" + ended + "\"");
                  return {};
                });
    opener.step("the open still waiting is stopped from above the screen", [&]() -> Result<void> {
      if (auto pressed = opener.press("Stop waiting", ".work-slot button"); !pressed) return pressed;
      auto above = opener.text_of(titles_above, "Stopped", "the stopped open above the screen");
      if (!above) return std::unexpected(above.error());
      return {};
    });
  }

  // The sender revokes the first file for everyone on its page; the
  // recipient's new computer, which never opened it, is refused it.
  void revoke_and_refuse(Page& sender, Page& opener) {
    sender.step("the sender revokes the first file for everyone", [&]() -> Result<void> {
      if (auto went = sender.nav("History"); !went) return went;
      if (auto title = sender.title_is("History"); !title) return title;
      if (auto row = sender.shown(".screen .list-row", "Opened by 1 of 1"); !row) return std::unexpected(row.error());
      // Newest first: the first file sent is the last row.
      auto opened = sender.run(R"(
          const rows = document.querySelectorAll('.screen .list-row');
          rows[rows.length - 1].click();
          return rows.length;)");
      if (!opened) return std::unexpected(opened.error());
      if (auto ticked = sender.tick("Revoke this file for everyone"); !ticked) return ticked;
      if (auto pressed = sender.press("Revoke for everyone"); !pressed) return pressed;
      if (auto note = sender.shown(".screen", "This file is revoked: nobody can open it any more."); !note) {
        return std::unexpected(note.error());
      }
      return sender.picture("revoked-for-everyone");
    });
    opener.step("the revoked file is refused, and the refusal is said", [&]() -> Result<void> {
      if (auto went = opener.nav("Open"); !went) return went;
      if (auto title = opener.title_is("Open a secure file"); !title) return title;
      if (auto pressed = opener.choose("Choose file…", protected_file_); !pressed) return pressed;
      const auto since = mark(stack_);
      if (auto pressed = opener.press("Open securely"); !pressed) return pressed;
      if (auto refused = opener.panel_is("Access to this file has ended"); !refused) return refused;
      if (auto said = heard(stack_, opener, since,
                            {"notification", "Access to this file has ended", "has been revoked or has expired"});
          !said) {
        return said;
      }
      return opener.picture("open-revoked-personal");
    });
  }

  // Ben stopped waiting for his open of `name`, whose request still waits
  // for the sender; once she revokes his access on the file's page nothing
  // can let him in, and the request leaves her Requests.
  void an_ended_request_leaves_requests(Page& sender, const std::string& name) {
    sender.step("a request whose recipient's access was revoked leaves Requests", [&]() -> Result<void> {
      const std::string asks = ben.email + " wants to open " + name;
      if (auto went = sender.nav("Requests"); !went) return went;
      if (auto title = sender.title_is("Requests"); !title) return title;
      if (auto asked = sender.shown(".screen .card", asks); !asked) return std::unexpected(asked.error());
      if (auto went = sender.nav("History"); !went) return went;
      if (auto title = sender.title_is("History"); !title) return title;
      auto row = sender.find(R"(
          const [name] = arguments;
          return [...document.querySelectorAll('.screen .list-row')]
            .find((r) => r.querySelector('.list-title')?.textContent.startsWith(name)) ?? null;)",
                             {json::Value(name)}, "the History's row of " + name);
      if (!row) return std::unexpected(row.error());
      if (auto opened = sender.instance().driver().click(*row); !opened) return opened;
      if (auto head = sender.shown(".screen .file-head", name); !head) return std::unexpected(head.error());
      if (auto pressed = sender.press("Revoke"); !pressed) return pressed;
      if (auto revoked = sender.shown(".screen .list-row", "Revoked"); !revoked)
        return std::unexpected(revoked.error());
      if (auto went = sender.nav("Requests"); !went) return went;
      if (auto title = sender.title_is("Requests"); !title) return title;
      if (auto none = sender.shown(".screen .note", "No requests waiting."); !none)
        return std::unexpected(none.error());
      auto gone = sender.text_of(R"(
          const [asks] = arguments;
          return [...document.querySelectorAll('.screen .card')].some((c) => c.textContent.includes(asks)) ? 'listed' : 'gone';)",
                                 "gone", "the request of the revoked recipient to leave Requests", {json::Value(asks)});
      if (!gone) return std::unexpected(gone.error());
      return sender.picture("requests-after-revoke");
    });
  }

  void histories(Page& sender, Page& recipient) {
    sender.step("the sender's History shows the file opened", [&]() -> Result<void> {
      if (auto went = sender.nav("History"); !went) return went;
      if (auto title = sender.title_is("History"); !title) return title;
      auto row = sender.shown(".screen .list-row", "Opened by 1 of 1");
      if (!row) return std::unexpected(row.error());
      if (row->find(protected_file_.stem().string()) == std::string::npos &&
          row->find(input_.filename().string()) == std::string::npos) {
        return std::unexpected("the sent file's row says \"" + *row + "\"");
      }
      return sender.picture("history-sent");
    });
    recipient.step("the recipient's History shows it received", [&]() -> Result<void> {
      if (auto went = recipient.nav("History"); !went) return went;
      if (auto title = recipient.title_is("History"); !title) return title;
      if (auto tab = recipient.press("Received", "button[role=tab]"); !tab) return tab;
      auto row = recipient.shown(".screen .list-row", "From " + ann.email);
      if (!row) return std::unexpected(row.error());
      if (row->find("opened") == std::string::npos)
        return std::unexpected("the received file's row says \"" + *row + "\"");
      return recipient.picture("history-received");
    });
  }

  void send_again(Page& page) {
    page.step(
        "a second send of the same file is offered another folder before anything of it is read",
        [&]() -> Result<void> {
          if (auto filled = fill_send(page, input_, true); !filled) return filled;
          if (auto settled = page.text_of(settled_view_hint, "", "the view-only check of the chosen file"); !settled) {
            return std::unexpected(settled.error());
          }
          auto watch = FolderWatch::start(input_.parent_path());
          if (!watch) return std::unexpected(watch.error());
          if (auto pressed = page.press("Encrypt and send"); !pressed) return pressed;
          const std::string there_title = "A file with this name is already there";
          if (auto there = page.panel_is(there_title); !there) return there;
          // The name is checked first: the file to send was not even opened, and
          // nothing was written beside it.
          if (const auto seen = watch->seen(); !seen.empty()) {
            return std::unexpected("before the refusal, in " + input_.parent_path().string() + ": " + joined(seen));
          }
          if (auto shown = page.reveal(".panel", there_title); !shown) return shown;
          return page.picture("send-exists");
        });
    page.step("Choose another folder… sends it there", [&]() -> Result<void> {
      const fs::path folder = page.instance().home() / "second send";
      fs::create_directories(folder);
      if (auto pressed = page.choose("Choose another folder…", folder); !pressed) return pressed;
      auto file = sent_file(page, folder);
      if (!file) return std::unexpected(file.error());
      if (file->filename() != protected_file_.filename()) {
        return std::unexpected("the second file is named " + file->filename().string());
      }
      second_file_ = *file;
      return page.picture("sent-elsewhere");
    });
    page.step("the History holds the two files sent, nothing of the refused send", [&]() -> Result<void> {
      if (auto went = page.nav("History"); !went) return went;
      if (auto title = page.title_is("History"); !title) return title;
      // The list is drawn at once when its answer comes: one row there, all are.
      if (auto row = page.shown(".screen .list-row", "Not opened yet"); !row) return std::unexpected(row.error());
      auto rows = page.run(history_rows);
      if (!rows) return std::unexpected(rows.error());
      const json::Number* count = rows->as_number();
      if (count == nullptr || count->as_u64() != 2U)
        return std::unexpected("the History lists " + json_text(*rows) + " files");
      return {};
    });
  }

  // Ben on a new computer: his e-mail sign-in finds keys elsewhere, and his
  // backup brings them here.
  void restore(Page& page) {
    page.step("signing in by e-mail on a new computer asks for the backup", [&]() -> Result<void> {
      if (auto watched = page.watch_errors(); !watched) return watched;
      if (auto pressed = page.press("Sign in with email"); !pressed) return pressed;
      if (auto filled = page.fill("Email address", ben.email); !filled) return filled;
      if (auto filled = page.fill("Password", password); !filled) return filled;
      if (auto shot = page.picture("sign-in"); !shot) return shot;
      const std::size_t mailed = stack_.service_output.count();
      if (auto pressed = page.press("Continue"); !pressed) return pressed;
      if (auto entered = enter_code(page, ben.email, mailed, "Sign in"); !entered) return entered;
      const std::string asked_title = "Your account is set up on another device";
      if (auto asked = page.panel_is(asked_title); !asked) return asked;
      if (auto shown = page.reveal(".panel", asked_title); !shown) return shown;
      return page.picture("restore-asked");
    });
    page.step("the backup and its recovery password restore the keys", [&]() -> Result<void> {
      if (auto filled = page.fill("Recovery password", recovery_password); !filled) return filled;
      if (auto pressed = page.choose("Choose backup file…", backup_); !pressed) return pressed;
      if (auto signed_in = page.panel_is("Signed in as " + ben.email); !signed_in) return signed_in;
      if (auto shot = page.picture("restored"); !shot) return shot;
      // The keys came from a backup: no new backup is urged.
      auto urged = page.run(
          "return [...document.querySelectorAll('h2')].some((h) => h.textContent === 'Save a backup of your keys');");
      if (!urged) return std::unexpected(urged.error());
      if (urged->as_bool() == nullptr || *urged->as_bool())
        return std::unexpected("a new backup is urged after a restore");
      if (auto pressed = page.press("Continue"); !pressed) return pressed;
      return page.title_is("Send securely");
    });
  }

  Stack& stack_;
  fs::path input_;
  fs::path protected_file_;
  fs::path second_file_;
  fs::path backup_;
};

}  // namespace

void personal_flow(Stack& stack) { PersonalFlow(stack).run(); }

}  // namespace tuq::e2e

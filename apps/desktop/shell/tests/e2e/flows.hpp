#pragma once

// The flows of the end-to-end test, each against the one development service
// and with program instances of its own.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "page.hpp"
#include "processes.hpp"
#include "screen_reader.hpp"

namespace tuq::e2e {

struct Stack {
  // What tuq-dev-service printed for a setup ("name=value" lines).
  std::map<std::string, std::string> service;
  // Everything it printed, the e-mailed codes among it.
  ChildLines& service_output;
  Report& report;
  // A new program instance (a computer of its own): company, or a personal
  // account's program pointed at the service; `arguments` follow its
  // configuration on its command line (instance.hpp); with `native_dialogs`,
  // it shows the program's own native file dialogs (as every instance does
  // with TUQ_E2E_NATIVE_DIALOGS set).
  std::function<Result<std::unique_ptr<Instance>>(const std::string& name, bool personal,
                                                  const std::vector<std::string>& arguments, bool native_dialogs)>
      start;
  // The folder of this round's computers.
  std::filesystem::path folder;
  // What the screen reader hears; none where the accessibility bridge is off.
  ScreenReader* reader = nullptr;
  // tuq-dev-service, for a flow that needs a service of its own.
  std::filesystem::path dev_service{};
};

// The value of the field with the caption given (the script's argument),
// in brackets.
inline constexpr const char* field_value = R"(
  const label = [...document.querySelectorAll('.field label.field-label')]
    .find((l) => l.textContent.trim() === arguments[0] && l.offsetParent !== null);
  const field = label ? document.getElementById(label.htmlFor) : null;
  return field ? `[${field.value}]` : '';)";

// "here" while the page's focus is where `keep_place` found it (another
// element while it is elsewhere); `keep_place` notes where it is now.
inline constexpr const char* keep_place = R"(
  window.e2eHere = document.activeElement;
  const a = document.activeElement;
  return !a || a === document.body ? 'nowhere' : (a.getAttribute('aria-label') || a.textContent || a.tagName).trim().slice(0, 60);)";
inline constexpr const char* still_in_place = R"(
  const a = document.activeElement;
  if (a === window.e2eHere) return 'here';
  return 'the focus moved to ' + (!a || a === document.body ? 'nothing'
    : (a.getAttribute('aria-label') || a.textContent || a.tagName).trim().slice(0, 60));)";

// Where the screen reader's hearing of a step starts.
std::size_t mark(const Stack& stack);
// Since `from`, the focus moved in `page`'s program to what a screen reader
// says as `expected`, and says once: not a status bar holding objects, which
// is read object by object and then again whole (always so without a screen
// reader).
Result<void> heard(const Stack& stack, Page& page, std::size_t from, const Expected& expected);

// Since `from`, `page`'s program said `text` once to a screen reader: not
// twice, and not never (always so without a screen reader).
Result<void> said_once(const Stack& stack, Page& page, std::size_t from, std::string_view text);
// Types `text` (printable ASCII) on the X server's test keyboard into the
// focused field named `field`, as a person does who listens to each letter
// as it lands: each key once the screen reader was told the last one went
// into that field.
Result<void> type_into(const Stack& stack, Page& page, std::string_view field, std::string_view text);

// The button named `chooser` given the focus (as Tab gives it) and said,
// then pressed with Space on the test keyboard; its file dialog answers
// `path`. What the choice brings then comes after the focus is heard, as
// it does for a person, whose chooser is open for a while.
Result<void> choose_by_keyboard(const Stack& stack, Page& page, std::string_view chooser,
                                const std::filesystem::path& path);

// Tab, or Shift+Tab, pressed on the X server's test keyboard as a person
// presses it: the page's focus goes to the control whose name holds `to`,
// and a screen reader is told so.
Result<void> tab_to(const Stack& stack, Page& page, bool shift, std::string_view to);
// The page's first and last Tab stops by their names, with the focus put on
// the first.
Result<std::pair<std::string, std::string>> focus_first_stop(Page& page);
// The focused block's title is in the window's view, as is its top.
Result<void> focus_in_view(Page& page);
// The step of an open's timeline whose name holds `step` is one object to a
// screen reader, which would read an unnamed box of its words as "section".
Result<void> step_is_whole(const Stack& stack, Page& page, std::string_view step);

void company_flow(Stack& stack);
// The administration of a computer whose service stops answering.
void unanswered_admin_flow(Stack& stack);
// A file handed to a program that is not set up yet.
void handoff_flow(Stack& stack);
void personal_flow(Stack& stack);
// An update installed while the person goes on typing (update_flow.cpp).
void update_flow(Stack& stack);

}  // namespace tuq::e2e

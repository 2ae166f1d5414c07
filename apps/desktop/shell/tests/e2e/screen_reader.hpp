#pragma once

// What a screen reader is told by the program windows of the end-to-end
// test, heard on the accessibility bus (AT-SPI) as the system's screen
// reader hears it: a listener process of this program (started with
// --screen-reader) prints every focus change of every window, and answers
// searches of a window's accessible tree.
//
// The listener's lines, each ending in a line break, fields split by tabs:
//   focus PID ROLE NAME DESCRIPTION PARTS
//                                     the focus moved (PID: the window's program;
//                                     PARTS: a status bar's objects, as find's)
//   watched SERIAL COUNT              the answer to "watch SERIAL PID"
//   found SERIAL ROLE NAME DESCRIPTION PARTS / missing SERIAL
//                                     the answer to "find SERIAL PID ROLE TEXT"
//   chosen SERIAL NAME...             the answer to "selected SERIAL PID ROLE"
//   found SERIAL ROLE NAME DESCRIPTION  also the answer to "focused SERIAL PID"
//   text PID ROLE NAME LIVE TEXT      TEXT went into a field (a key typed), or
//                                     into a live region (LIVE: its politeness),
//                                     between "typing SERIAL 1" and "typing SERIAL 0"
//                                     (each answered "ponged SERIAL")
//   announce PID TEXT                 the page asked for TEXT to be said
//   ponged SERIAL                     the answer to "ping SERIAL PID", once the
//                                     page's web content has answered too
// A program's web content reports its focus once its accessible tree has
// been read, which "watch" does.

#include <glib.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "processes.hpp"

namespace tuq::e2e {

// The listener's side; its exit status.
int run_screen_reader();

// One accessible object as the screen reader is given it.
struct Said {
  std::string role;
  std::string name;
  std::string description;
  // The roles of the objects it holds, in order, each followed by a space
  // ("section push button "): as `find` answers it, and for a status bar
  // that takes the focus.
  std::string parts{};
};

// What a step expects to be said: the role (any role a screen reader says
// when it takes the focus, when empty), and a text each of the name and the
// description contains (the whole name, with `whole_name`: "Revoke…" is
// another button than "Revoke").
struct Expected {
  std::string role;
  std::string name;
  std::string description;
  bool whole_name = false;
};

class ScreenReader {
 public:
  // The listener, once it listens.
  static Result<std::unique_ptr<ScreenReader>> start(const std::filesystem::path& self);
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;
  ~ScreenReader();

  // Reads the program's whole tree once, so that its page reports its focus.
  Result<void> watch(GPid program);
  // How many lines the listener has printed so far: a step's starting mark.
  [[nodiscard]] std::size_t mark() const { return lines_->count(); }
  // Waits for the focus to move, after `from`, in `program`, to an object a
  // screen reader says when it takes the focus that `expected` describes.
  Result<Said> said(GPid program, std::size_t from, const Expected& expected, std::string_view what);
  // What a screen reader says in `program` from the line `from` on, as far
  // as the listener has printed: each focus it speaks, each announcement and
  // each live region's new words (heard while typing only).
  [[nodiscard]] std::vector<std::string> spoken(GPid program, std::size_t from) const;
  // How many of those hold `text`, once whatever the program's page told the
  // bus before now has reached the listener (two round trips to the page).
  Result<std::size_t> times_said(GPid program, std::size_t from, std::string_view text);
  // Hears text go into fields and live regions of the program's page from
  // now on, or no more. The page's web process sends only the events it
  // knows a listener for, and learns of a new one on the bus on its own
  // time: two round trips to it come after it has.
  Result<void> hear_typing(GPid program, bool on);
  // Waits for `text` to go into the field named `field`, after `from` (a
  // masked field's letters are not told: any one counts).
  Result<void> typed(GPid program, std::size_t from, std::string_view field, std::string_view text);
  // An object of `role` in the program's tree whose name contains `text`.
  Result<Said> find(GPid program, std::string_view role, std::string_view text);
  // The innermost object of the program's tree in the focused state.
  Result<Said> focused(GPid program);
  // The names of the objects of `role` in the program's tree that are in
  // the selected state, in the tree's order.
  Result<std::vector<std::string>> selected(GPid program, std::string_view role);

 private:
  // Two round trips to the program's page: whatever it told the bus before
  // now has reached the listener.
  Result<void> reach(GPid program);

  ScreenReader() = default;
  Result<std::string> ask(const std::string& request, std::string_view what);

  Child listener_{};
  std::unique_ptr<ChildLines> lines_;
  unsigned long serial_ = 0;
};

}  // namespace tuq::e2e

#pragma once

// The commands that write the person's files (commands.hpp, `Writes`), counted
// from the moment each is queued until its body returns. Quitting, and the
// restart into an installed update, ask about an open or a send before they
// stop them, then wait for all of them, a bounded time, before the process
// ends.
//
// Each open and send is also a row the page can ask for, under the id the
// page gave it: a page loaded again, or one that drew another screen over
// it, still shows the work with its steps so far and, once it has ended,
// its outcome, until a page says it has shown that outcome. The shell
// outlives every page, so this is the one record of what runs.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/app/open_progress.hpp"
#include "tuq/shell/bridge.hpp"
#include "tuq/shell/commands.hpp"

namespace tuq::shell {

// What the page is told of one open or send.
struct WorkRow {
  std::string work;  // the page's id of it
  Writes writes = Writes::nothing;
  std::string path;                      // the file opened, or the file or folder sent
  std::vector<app::OpenProgress> steps;  // an open's steps so far, in order
  std::optional<Answer> outcome;         // its answer, once it has ended
};

// Whether work that writes so has a row the page is told of: opens and sends.
bool has_rows(Writes writes);

// Which open or send a call is, as the page named it: the id it gave and the
// file the work is about.
struct WorkLabel {
  std::string work;
  std::string path;
};

// {"work":..,"kind":"open"|"send","path":..,"steps":[..],"outcome":null|{"ok":..}|{"err":..}}
std::string write_work_row(const WorkRow& row);
// The rows as one JSON array.
std::string write_work_rows(const std::vector<WorkRow>& rows);

inline constexpr std::string_view work_ended_event = "work-ended";

class RunningWork {
 public:
  struct Counts {
    std::size_t opens = 0;
    std::size_t sends = 0;
    std::size_t saves = 0;
    std::size_t installs = 0;  // of an update
    [[nodiscard]] bool none() const noexcept { return opens == 0 && sends == 0 && saves == 0 && installs == 0; }
    friend bool operator==(const Counts&, const Counts&) = default;
  };

  // One command's place in the count, given back when it goes.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept;
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    friend class RunningWork;
    Held(RunningWork* work, Writes writes, std::string id) : work_(work), writes_(writes), id_(std::move(id)) {}
    RunningWork* work_ = nullptr;
    Writes writes_ = Writes::nothing;
    std::string id_;  // the row's work id; empty for work without a row
  };

  RunningWork() = default;
  RunningWork(const RunningWork&) = delete;
  RunningWork& operator=(const RunningWork&) = delete;

  // Nothing is counted for a command that writes nothing. An open or a send
  // the page gave an id gets its row; an id already running gets none, so
  // that one work's steps never reach another's screen.
  [[nodiscard]] Held begin(Writes writes, WorkLabel label = {});
  [[nodiscard]] Counts counts() const;
  // One more step of the open `work`.
  void add_step(std::string_view work, const app::OpenProgress& step);
  // The work's answer, kept in its row, and its place in the count given
  // back in the same step: whoever hears of the end finds the work no
  // longer counted. The row as it ended, for the "work-ended" event, or
  // nothing when the work has no row.
  std::optional<WorkRow> finish(Held&& held, const Answer& answer);
  // Every row: the work running and the work that ended and that no page
  // has said it showed yet.
  [[nodiscard]] std::vector<WorkRow> rows() const;
  // A page showed the end of `work`: a page loaded later does not show it
  // again. A running work's row stays.
  void shown(std::string_view work);
  // True once nothing runs; false when the deadline came first.
  bool wait_until_done(std::chrono::steady_clock::time_point deadline) const;

 private:
  void end(Writes writes, const std::string& id) noexcept;
  void forget_oldest_ended();
  std::size_t* slot(Writes writes) noexcept;
  WorkRow* row_of(std::string_view work) noexcept;

  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  Counts counts_;
  std::vector<WorkRow> rows_;
};

// What closing the last window asks while only an update is being installed:
// the person may let it finish, and the program quits once it has.
inline constexpr std::string_view install_quit_question = "An update is being installed. Finish it and quit?";

// What closing the last window asks while an open or a send runs (they are
// stopped), or else while an update is being installed; nothing while none
// of them does (a short save is waited for without asking).
std::optional<std::string_view> quit_question(const RunningWork::Counts& counts);
// The same for a restart into an installed update, which ends the program as
// closing its last window does (no install runs once one is installed).
std::optional<std::string_view> restart_question(const RunningWork::Counts& counts);

}  // namespace tuq::shell

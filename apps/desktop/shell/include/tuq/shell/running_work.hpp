#pragma once

// The commands that write the person's files (commands.hpp, `Writes`), counted
// from the moment each is queued until its body returns. Quitting, and the
// restart into an installed update, ask about an open or a send before they
// stop them, then wait for all of them, a bounded time, before the process
// ends.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

#include "tuq/shell/commands.hpp"

namespace tuq::shell {

class RunningWork {
 public:
  struct Counts {
    std::size_t opens = 0;
    std::size_t sends = 0;
    std::size_t saves = 0;
    [[nodiscard]] bool none() const noexcept { return opens == 0 && sends == 0 && saves == 0; }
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
    Held(RunningWork* work, Writes writes) : work_(work), writes_(writes) {}
    RunningWork* work_ = nullptr;
    Writes writes_ = Writes::nothing;
  };

  RunningWork() = default;
  RunningWork(const RunningWork&) = delete;
  RunningWork& operator=(const RunningWork&) = delete;

  // Nothing is counted for a command that writes nothing.
  [[nodiscard]] Held begin(Writes writes);
  [[nodiscard]] Counts counts() const;
  // True once nothing runs; false when the deadline came first.
  bool wait_until_done(std::chrono::steady_clock::time_point deadline) const;

 private:
  void end(Writes writes) noexcept;
  std::size_t* slot(Writes writes) noexcept;

  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  Counts counts_;
};

// What closing the last window asks while an open or a send runs; nothing
// while neither does (a short save is waited for without asking).
std::optional<std::string_view> quit_question(const RunningWork::Counts& counts);
// The same for a restart into an installed update, which ends the program as
// closing its last window does.
std::optional<std::string_view> restart_question(const RunningWork::Counts& counts);

}  // namespace tuq::shell

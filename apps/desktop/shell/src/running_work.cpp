#include "tuq/shell/running_work.hpp"

#include <array>
#include <utility>

namespace tuq::shell {

RunningWork::Held::Held(Held&& other) noexcept : work_(std::exchange(other.work_, nullptr)), writes_(other.writes_) {}

RunningWork::Held& RunningWork::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    if (work_ != nullptr) work_->end(writes_);
    work_ = std::exchange(other.work_, nullptr);
    writes_ = other.writes_;
  }
  return *this;
}

RunningWork::Held::~Held() {
  if (work_ != nullptr) work_->end(writes_);
}

std::size_t* RunningWork::slot(Writes writes) noexcept {
  switch (writes) {
    case Writes::nothing: return nullptr;
    case Writes::opened_file: return &counts_.opens;
    case Writes::sent_file: return &counts_.sends;
    case Writes::saved_file: return &counts_.saves;
  }
  return nullptr;
}

RunningWork::Held RunningWork::begin(Writes writes) {
  std::lock_guard lock(mutex_);
  std::size_t* count = slot(writes);
  if (count == nullptr) return {};
  ++*count;
  return Held(this, writes);
}

void RunningWork::end(Writes writes) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (std::size_t* count = slot(writes); count != nullptr && *count > 0) --*count;
  }
  ended_.notify_all();
}

RunningWork::Counts RunningWork::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

bool RunningWork::wait_until_done(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return ended_.wait_until(lock, deadline, [this] { return counts_.none(); });
}

namespace {

// What ending the program asks while an open or a send runs, for one way
// of ending it; nothing while neither does.
template <class Texts>
std::optional<std::string_view> question_of(const RunningWork::Counts& counts, const Texts& texts) {
  if (counts.opens > 0 && counts.sends > 0) return texts[0];
  if (counts.opens > 0) return texts[1];
  if (counts.sends > 0) return texts[2];
  return std::nullopt;
}

constexpr std::array<std::string_view, 3> quit_texts = {
    "An open and a send are still running. Stop them and quit?",
    "An open is still running. Stop it and quit?",
    "A send is still running. Stop it and quit?",
};
constexpr std::array<std::string_view, 3> restart_texts = {
    "An open and a send are still running. Stop them and restart?",
    "An open is still running. Stop it and restart?",
    "A send is still running. Stop it and restart?",
};

}  // namespace

std::optional<std::string_view> quit_question(const RunningWork::Counts& counts) {
  return question_of(counts, quit_texts);
}

std::optional<std::string_view> restart_question(const RunningWork::Counts& counts) {
  return question_of(counts, restart_texts);
}

}  // namespace tuq::shell

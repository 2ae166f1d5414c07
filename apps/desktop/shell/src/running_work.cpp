#include "tuq/shell/running_work.hpp"

#include <array>
#include <utility>

namespace tuq::shell {

namespace {

// Ended rows kept for a page that has not shown them yet; older ones go first.
constexpr std::size_t most_ended_rows = 16;

std::string_view kind_of(Writes writes) { return writes == Writes::opened_file ? "open" : "send"; }

}  // namespace

bool has_rows(Writes writes) { return writes == Writes::opened_file || writes == Writes::sent_file; }

std::string write_work_row(const WorkRow& row) {
  std::string out = "{\"work\":" + json_quote(row.work) + ",\"kind\":" + json_quote(kind_of(row.writes)) +
                    ",\"path\":" + json_quote(row.path) + ",\"steps\":[";
  bool first = true;
  for (const app::OpenProgress& step : row.steps) {
    const auto written = app::write_open_progress(step);
    if (!written) continue;
    if (!first) out += ',';
    out += *written;
    first = false;
  }
  out += "],\"outcome\":";
  out += row.outcome ? reply_envelope(*row.outcome) : "null";
  out += '}';
  return out;
}

std::string write_work_rows(const std::vector<WorkRow>& rows) {
  std::string out = "[";
  for (const WorkRow& row : rows) {
    if (out.size() > 1) out += ',';
    out += write_work_row(row);
  }
  out += ']';
  return out;
}

RunningWork::Held::Held(Held&& other) noexcept
    : work_(std::exchange(other.work_, nullptr)), writes_(other.writes_), id_(std::move(other.id_)) {}

RunningWork::Held& RunningWork::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    if (work_ != nullptr) work_->end(writes_, id_);
    work_ = std::exchange(other.work_, nullptr);
    writes_ = other.writes_;
    id_ = std::move(other.id_);
  }
  return *this;
}

RunningWork::Held::~Held() {
  if (work_ != nullptr) work_->end(writes_, id_);
}

std::size_t* RunningWork::slot(Writes writes) noexcept {
  switch (writes) {
    case Writes::nothing: return nullptr;
    case Writes::opened_file: return &counts_.opens;
    case Writes::sent_file: return &counts_.sends;
    case Writes::saved_file: return &counts_.saves;
    case Writes::update_install: return &counts_.installs;
  }
  return nullptr;
}

WorkRow* RunningWork::row_of(std::string_view work) noexcept {
  for (WorkRow& row : rows_)
    if (row.work == work) return &row;
  return nullptr;
}

RunningWork::Held RunningWork::begin(Writes writes, WorkLabel label) {
  std::lock_guard lock(mutex_);
  std::size_t* count = slot(writes);
  if (count == nullptr) return {};
  ++*count;
  std::string id;
  if (has_rows(writes) && !label.work.empty()) {
    // A row of that id that has ended makes way; one still running keeps it.
    if (const WorkRow* same = row_of(label.work); same != nullptr && same->outcome) {
      std::erase_if(rows_, [&](const WorkRow& row) { return row.work == label.work; });
    }
    if (row_of(label.work) == nullptr) {
      id = label.work;
      rows_.push_back(WorkRow{.work = std::move(label.work),
                              .writes = writes,
                              .path = std::move(label.path),
                              .steps = {},
                              .outcome = std::nullopt});
    }
  }
  return Held(this, writes, std::move(id));
}

void RunningWork::add_step(std::string_view work, const app::OpenProgress& step) {
  std::lock_guard lock(mutex_);
  WorkRow* row = row_of(work);
  if (row != nullptr && !row->outcome) row->steps.push_back(step);
}

std::optional<WorkRow> RunningWork::finish(Held&& held, const Answer& answer) {
  if (held.work_ != this) return std::nullopt;
  std::optional<WorkRow> ended;
  {
    std::lock_guard lock(mutex_);
    // The work stops being counted in the same step as its end is kept, so
    // that whoever hears of the end finds it no longer running.
    held.work_ = nullptr;
    if (std::size_t* count = slot(held.writes_); count != nullptr && *count > 0) --*count;
    if (WorkRow* row = held.id_.empty() ? nullptr : row_of(held.id_); row != nullptr) {
      row->outcome = answer;
      ended = *row;
      forget_oldest_ended();
    }
    // Under the lock, as in end().
    ended_.notify_all();
  }
  return ended;
}

std::vector<WorkRow> RunningWork::rows() const {
  std::lock_guard lock(mutex_);
  return rows_;
}

void RunningWork::shown(std::string_view work) {
  std::lock_guard lock(mutex_);
  std::erase_if(rows_, [&](const WorkRow& row) { return row.work == work && row.outcome.has_value(); });
}

// A page that never says what it showed keeps only the newest ends.
void RunningWork::forget_oldest_ended() {
  std::size_t ended_count = 0;
  for (const WorkRow& kept : rows_) ended_count += kept.outcome ? 1 : 0;
  for (auto it = rows_.begin(); ended_count > most_ended_rows && it != rows_.end();) {
    if (it->outcome) {
      it = rows_.erase(it);
      --ended_count;
    } else {
      ++it;
    }
  }
}

void RunningWork::end(Writes writes, const std::string& id) noexcept {
  std::lock_guard lock(mutex_);
  if (std::size_t* count = slot(writes); count != nullptr && *count > 0) --*count;
  // A row whose work never answered (its task dropped) has nothing to show.
  if (!id.empty()) {
    std::erase_if(rows_, [&](const WorkRow& row) { return row.work == id && !row.outcome; });
  }
  // Told under the lock: a waiter that sees nothing running may end the
  // program, and with it this object, as soon as it can take the lock again,
  // which is after this notice and not before.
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
  if (auto stopping = question_of(counts, quit_texts)) return stopping;
  if (counts.installs > 0) return install_quit_question;
  return std::nullopt;
}

std::optional<std::string_view> restart_question(const RunningWork::Counts& counts) {
  return question_of(counts, restart_texts);
}

}  // namespace tuq::shell

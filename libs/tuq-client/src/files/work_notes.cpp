#include "tuq/client/files/work_notes.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_io.hpp"
#include "tuq/client/files/atomic_file.hpp"
#include "tuq/client/files/temporary_file.hpp"
#include "tuq/format/files.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

// Notes of folders that cannot be reached now (a stick that is not plugged
// in, a share that is not mounted) are kept for a later start, up to this
// many notes in all, the newest first.
constexpr std::size_t most_kept_notes = 1000;

constexpr std::array<std::string_view, 3> work_prefixes = {partial_prefix, folder_archive_prefix, conversion_prefix};
static_assert(format::temporary_prefix == partial_prefix, "a saved file's temporary file is a partial file");
constexpr std::size_t random_suffix_length = 6;

bool is_work_name(std::string_view name) noexcept {
  for (const std::string_view prefix : work_prefixes) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + random_suffix_length) continue;
    for (const char c : name.substr(prefix.size())) {
      const bool letter_or_digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      if (!letter_or_digit) return false;
    }
    return true;
  }
  return false;
}

// Set while this thread's sweep rewrites the notes it holds.
thread_local bool rewriting_notes = false;

// Whether this thread holds the notes (NotesHeldHere), and if so whether
// they were there to hold: a note is then written under that hold; with the
// program's state folder gone, not at all, as for any work; and where they
// could not be held, refused with the reason.
enum class HeldHere : std::uint8_t { no, held, notes_gone, not_held };
thread_local HeldHere notes_held_here = HeldHere::no;
thread_local std::error_code notes_hold_failure;

std::mutex kept_notes_mutex;
std::shared_ptr<const WorkNotes>& kept_notes() {
  static std::shared_ptr<const WorkNotes>* const instance = new std::shared_ptr<const WorkNotes>;
  return *instance;
}

enum class Swept : std::uint8_t { gone, stays };

// The work at `name` in `folder` if its owner is gone: a running process
// holds its work locked, a free lock is what a process that is gone left.
Swept remove_if_stale(int folder, const std::string& name) noexcept {
  FileHandle work(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!work.is_open()) return errno == ENOENT ? Swept::gone : Swept::stays;
  struct stat held{};
  if (::fstat(work.fd(), &held) != 0 || held.st_uid != ::geteuid()) return Swept::stays;
  if (!S_ISREG(held.st_mode) && !S_ISDIR(held.st_mode)) return Swept::stays;
  if (::flock(work.fd(), LOCK_EX | LOCK_NB) != 0) return Swept::stays;
  struct stat named{};
  if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino)
    return Swept::stays;
  if (S_ISDIR(held.st_mode)) {
    detail::remove_tree_at(folder, name);
  } else {
    ::unlinkat(folder, name.c_str(), 0);
  }
  return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT ? Swept::gone
                                                                                              : Swept::stays;
}

// A claim note: "claim:", the time it was noted (nanoseconds since 1970),
// ":", the name of the partial that is to take the claim's place beside it
// (empty when it lies elsewhere), ":" and the claim's absolute path. A note of
// an earlier version is "claim:" and the path alone.
constexpr std::string_view claim_mark = "claim:";

struct ClaimNote {
  fs::path claim;
  std::optional<std::int64_t> noted_at;  // none in a note of an earlier version
  std::string partial;
};

std::optional<ClaimNote> parse_claim_note(std::string_view text) {
  if (text.starts_with('/')) return ClaimNote{.claim = fs::path(text), .noted_at = std::nullopt, .partial = {}};
  const std::size_t time_end = text.find(':');
  if (time_end == std::string_view::npos || time_end == 0) return std::nullopt;
  std::int64_t noted_at = 0;
  for (const char c : text.substr(0, time_end)) {
    if (c < '0' || c > '9' || noted_at > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;
    noted_at = noted_at * 10 + (c - '0');
  }
  text.remove_prefix(time_end + 1);
  const std::size_t partial_end = text.find(':');
  if (partial_end == std::string_view::npos) return std::nullopt;
  ClaimNote note{.claim = fs::path(text.substr(partial_end + 1)),
                 .noted_at = noted_at,
                 .partial = std::string(text.substr(0, partial_end))};
  if (!note.claim.is_absolute() || note.partial.find('/') != std::string::npos) return std::nullopt;
  return note;
}

std::int64_t since_epoch_ns(const struct timespec& time) noexcept {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// FAT keeps a file's time to two seconds, rounded either way by the drivers:
// a claim made just after its note may show a time a little before it.
constexpr std::int64_t coarsest_time_step = 2'000'000'000;

enum class Partial : std::uint8_t { absent, held, free };

// The partial beside a claim, and whether a running process still holds it.
Partial partial_state(int folder, const std::string& name, const struct stat& claim) noexcept {
  if (name.empty() || !is_work_name(name)) return Partial::absent;
  const FileHandle partial(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!partial.is_open()) return Partial::absent;
  struct stat info{};
  if (::fstat(partial.fd(), &info) != 0 || info.st_uid != claim.st_uid || info.st_dev != claim.st_dev)
    return Partial::absent;
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return Partial::absent;
  return ::flock(partial.fd(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK ? Partial::free : Partial::held;
}

// Whether what is at the claim's name is the claim a kill left: empty, a
// regular file or a folder, made no earlier than its note, with our partial
// still beside it. That holds on every disk; the mode of an earlier note's
// claim holds only where the disk keeps modes.
enum class Found : std::uint8_t { claim, claim_in_use, other };
Found what_is_there(int folder, const ClaimNote& note, const struct stat& found) noexcept {
  const bool empty_kind = (S_ISREG(found.st_mode) && found.st_size == 0) || S_ISDIR(found.st_mode);
  if (!empty_kind) return Found::other;
  if (!note.noted_at)
    return found.st_uid == ::geteuid() && (found.st_mode & 07777) == format::claim_mode ? Found::claim : Found::other;
  if (since_epoch_ns(found.st_mtim) + coarsest_time_step < *note.noted_at) return Found::other;
  switch (partial_state(folder, note.partial, found)) {
    case Partial::absent: return Found::other;
    case Partial::held: return Found::claim_in_use;
    case Partial::free: return Found::claim;
  }
  return Found::other;
}

// The claim of a note if it is still one. Whatever took its place (the moved
// file, the person's own) is not the claim's and stays; the note is done with
// either way, unless the claim's owner still runs.
Swept sweep_claim(const ClaimNote& note) noexcept {
  const FileHandle folder(::open(note.claim.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) return errno == ENOENT ? Swept::gone : Swept::stays;
  const std::string name = note.claim.filename().native();
  struct stat found{};
  if (::fstatat(folder.fd(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) return Swept::gone;
  switch (what_is_there(folder.fd(), note, found)) {
    case Found::other: return Swept::gone;
    case Found::claim_in_use: return Swept::stays;
    case Found::claim: break;
  }
  if (S_ISREG(found.st_mode)) {
    ::unlinkat(folder.fd(), name.c_str(), 0);
  } else {
    // Only while empty: a folder moved over the claim is not it.
    ::unlinkat(folder.fd(), name.c_str(), AT_REMOVEDIR);
  }
  return Swept::gone;
}

Swept sweep_noted(const fs::path& work) noexcept {
  const FileHandle folder(::open(work.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) return Swept::stays;
  return remove_if_stale(folder.fd(), work.filename().native());
}

std::optional<std::string> read_whole(const fs::path& path) {
  const FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return std::nullopt;
  std::string text;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t got = ::read(file.fd(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// Each note ends with a zero byte, which no path holds; a note cut short by
// a crash has none, and its work was never made.
std::vector<std::string> notes_in(std::string_view text) {
  std::vector<std::string> notes;
  for (std::size_t end = text.find('\0'); end != std::string_view::npos; end = text.find('\0')) {
    notes.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return notes;
}

void rewrite_notes(const fs::path& file, const std::vector<std::string>& kept) {
  if (kept.empty()) {
    if (::unlink(file.c_str()) == 0) (void)format::sync_folder(target_folder(file));
    return;
  }
  std::string text;
  for (const std::string& note : kept) {
    text += note;
    text.push_back('\0');
  }
  // What cannot be rewritten stays as it was: the next start sweeps it again.
  (void)write_file_atomically(file, crypto::as_bytes(text), ReplaceExisting::yes);
}

}  // namespace

namespace {

class WorkNotesCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tuq.work-notes"; }
  std::string message(int value) const override { return std::generic_category().message(value); }
  std::error_condition default_error_condition(int value) const noexcept override {
    return {value, std::generic_category()};
  }
};

const WorkNotesCategory& work_notes_category() noexcept {
  static const WorkNotesCategory category;
  return category;
}

std::unexpected<std::error_code> notes_failed(std::error_code code) {
  return std::unexpected(std::error_code(code.value(), work_notes_category()));
}

// The folder as the person knows it: their home folder as "~".
std::string shown_folder(const fs::path& folder) {
  const char* home = std::getenv("HOME");
  const std::string shown = display_path(folder);
  if (home == nullptr || *home == '\0') return shown;
  std::string prefix = display_path(fs::path(home).lexically_normal());
  if (prefix.ends_with('/')) prefix.pop_back();
  if (shown == prefix) return "~";
  if (shown.starts_with(prefix + "/")) return "~" + shown.substr(prefix.size());
  return shown;
}

}  // namespace

bool is_work_notes_failure(std::error_code code) noexcept { return &code.category() == &work_notes_category(); }

ClientError work_notes_error(std::error_code code) {
  const std::shared_ptr<const WorkNotes> notes = kept_work_notes();
  const fs::path folder = notes ? target_folder(notes->file()) : fs::path();
  std::string text = "Quillora can't keep its notes in " + shown_folder(folder) + ": " + code.message() + ".";
  if (code == std::errc::no_space_on_device || code.value() == EDQUOT)
    text += " Free some space on that disk and try again.";
  return ClientError::io_at(code, std::move(text), folder);
}

WorkNotes::WorkNotes(fs::path file) : file_(std::move(file)), lock_file_(file_.native() + ".lock") {}

std::expected<FileHandle, std::error_code> WorkNotes::lock() const {
  FileHandle held(::open(lock_file_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!held.is_open()) return notes_failed(detail::last_error());
  while (::flock(held.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return notes_failed(detail::last_error());
  }
  return held;
}

std::expected<void, std::error_code> WorkNotes::note_claim(const fs::path& claim, std::string_view partial) const {
  struct timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::unexpected(detail::last_error());
  return note(std::string(claim_mark) + std::to_string(since_epoch_ns(now)) + ":" + std::string(partial) + ":" +
              claim.native());
}

std::expected<void, std::error_code> WorkNotes::note(const fs::path& work) const {
  bool created = false;
  FileHandle file(::open(file_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!file.is_open() && errno == ENOENT) {
    file = FileHandle(::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    created = true;
  }
  if (!file.is_open()) return notes_failed(detail::last_error());
  std::string entry = work.native();
  entry.push_back('\0');
  if (auto written = format::write_all_and_sync(file.fd(), crypto::as_bytes(entry)); !written)
    return notes_failed(written.error());
  if (created) {
    if (auto synced = format::sync_folder(target_folder(file_)); !synced) return notes_failed(synced.error());
  }
  return {};
}

void keep_work_notes(std::shared_ptr<const WorkNotes> notes) noexcept {
  // A move's claim and a named temporary file are noted, and made, while the
  // notes are held, as work is. The notes' own rewrite is not noted in them:
  // the sweep holds them then, and what it leaves is found by the next one.
  format::NameNoter noter;
  if (notes)
    noter = [notes](const format::NotedName& noted) -> std::expected<FileHandle, std::error_code> {
      if (rewriting_notes || notes_held_here == HeldHere::notes_gone) return FileHandle();
      const auto write = [&] {
        return noted.kind == format::NotedName::Kind::claim ? notes->note_claim(noted.path, noted.partial)
                                                            : notes->note(noted.path);
      };
      if (notes_held_here == HeldHere::not_held) return std::unexpected(notes_hold_failure);
      if (notes_held_here == HeldHere::held) {
        if (auto written = write(); !written) return std::unexpected(written.error());
        return FileHandle();
      }
      auto held = notes->lock();
      // The program's state folder was removed under it: the name is made as
      // it was before notes were kept, as work is.
      if (!held && held.error() == std::errc::no_such_file_or_directory) return FileHandle();
      if (!held) return held;
      if (auto written = write(); !written) return std::unexpected(written.error());
      return held;
    };
  format::note_names_with(std::move(noter));
  const std::scoped_lock lock(kept_notes_mutex);
  kept_notes() = std::move(notes);
}

std::shared_ptr<const WorkNotes> kept_work_notes() noexcept {
  const std::scoped_lock lock(kept_notes_mutex);
  return kept_notes();
}

NotesHeldHere::NotesHeldHere(NotesHeldHere&& other) noexcept
    : lock_(std::move(other.lock_)), active_(std::exchange(other.active_, false)) {}

NotesHeldHere::~NotesHeldHere() {
  if (active_) notes_held_here = HeldHere::no;
}

NotesHeldHere hold_notes_here() {
  NotesHeldHere hold;
  const std::shared_ptr<const WorkNotes> notes = kept_work_notes();
  if (!notes || notes_held_here != HeldHere::no) return hold;
  auto held = notes->lock();
  if (held) {
    notes_held_here = HeldHere::held;
    hold.lock_ = std::move(*held);
  } else if (held.error() == std::errc::no_such_file_or_directory) {
    notes_held_here = HeldHere::notes_gone;
  } else {
    notes_held_here = HeldHere::not_held;
    notes_hold_failure = held.error();
  }
  hold.active_ = true;
  return hold;
}

void sweep_noted_work(const WorkNotes& notes) noexcept {
  // No notes, no work: a noter makes the file before its work.
  struct stat noted_file{};
  if (::stat(notes.file().c_str(), &noted_file) != 0) return;
  try {
    const auto held = notes.lock();
    if (!held) return;
    const std::optional<std::string> text = read_whole(notes.file());
    if (!text) return;
    std::vector<std::string> kept;
    std::set<std::string> seen;
    const std::vector<std::string> noted = notes_in(*text);
    // The newest first, so that the cap drops the oldest.
    for (auto note = noted.rbegin(); note != noted.rend(); ++note) {
      if (!seen.insert(*note).second) continue;
      Swept swept = Swept::gone;
      if (note->starts_with(claim_mark)) {
        const std::optional<ClaimNote> claim = parse_claim_note(std::string_view(*note).substr(claim_mark.size()));
        if (!claim || !claim->claim.is_absolute()) continue;
        swept = sweep_claim(*claim);
      } else {
        const fs::path work(*note);
        if (!work.is_absolute() || !is_work_name(work.filename().native())) continue;
        swept = sweep_noted(work);
      }
      if (swept == Swept::stays && kept.size() < most_kept_notes) kept.push_back(*note);
    }
    std::reverse(kept.begin(), kept.end());
    rewriting_notes = true;
    struct Rewritten {
      ~Rewritten() { rewriting_notes = false; }
    } rewritten;
    rewrite_notes(notes.file(), kept);
  } catch (const std::bad_alloc&) {
    // Left for the next start.
  }
}

}  // namespace tuq::client

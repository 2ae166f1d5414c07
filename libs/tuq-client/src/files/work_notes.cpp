#include "tuq/client/files/work_notes.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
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

constexpr std::array<std::string_view, 2> work_prefixes = {partial_prefix, folder_archive_prefix};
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

// A claim note: the path after this mark, which no absolute path starts with.
constexpr std::string_view claim_mark = "claim:";

// The claim at `claim` if it is still one: an empty file or folder of the
// claim's mode, ours. Whatever took its place (the moved file, the person's
// own) is not the claim's and stays; the note is done with either way.
Swept sweep_claim(const fs::path& claim) noexcept {
  const FileHandle folder(::open(claim.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) return errno == ENOENT ? Swept::gone : Swept::stays;
  const std::string name = claim.filename().native();
  struct stat found{};
  if (::fstatat(folder.fd(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) return Swept::gone;
  if (found.st_uid != ::geteuid() || (found.st_mode & 07777) != format::claim_mode) return Swept::gone;
  if (S_ISREG(found.st_mode) && found.st_size == 0) {
    ::unlinkat(folder.fd(), name.c_str(), 0);
  } else if (S_ISDIR(found.st_mode)) {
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

WorkNotes::WorkNotes(fs::path file) : file_(std::move(file)), lock_file_(file_.native() + ".lock") {}

std::expected<FileHandle, std::error_code> WorkNotes::lock() const {
  FileHandle held(::open(lock_file_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!held.is_open()) return std::unexpected(detail::last_error());
  while (::flock(held.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(detail::last_error());
  }
  return held;
}

std::expected<void, std::error_code> WorkNotes::note_claim(const fs::path& claim) const {
  return note(std::string(claim_mark) + claim.native());
}

std::expected<void, std::error_code> WorkNotes::note(const fs::path& work) const {
  bool created = false;
  FileHandle file(::open(file_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!file.is_open() && errno == ENOENT) {
    file = FileHandle(::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    created = true;
  }
  if (!file.is_open()) return std::unexpected(detail::last_error());
  std::string entry = work.native();
  entry.push_back('\0');
  if (auto written = format::write_all_and_sync(file.fd(), crypto::as_bytes(entry)); !written) return written;
  if (created) return format::sync_folder(target_folder(file_));
  return {};
}

void keep_work_notes(std::shared_ptr<const WorkNotes> notes) noexcept {
  // A move's claim is noted, and made, while the notes are held, as work is.
  format::ClaimNoter noter;
  if (notes)
    noter = [notes](const fs::path& claim) -> std::expected<FileHandle, std::error_code> {
      auto held = notes->lock();
      if (!held) return held;
      if (auto noted = notes->note_claim(claim); !noted) return std::unexpected(noted.error());
      return held;
    };
  format::note_claims_with(std::move(noter));
  const std::scoped_lock lock(kept_notes_mutex);
  kept_notes() = std::move(notes);
}

std::shared_ptr<const WorkNotes> kept_work_notes() noexcept {
  const std::scoped_lock lock(kept_notes_mutex);
  return kept_notes();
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
        const fs::path claim(note->substr(claim_mark.size()));
        if (!claim.is_absolute()) continue;
        swept = sweep_claim(claim);
      } else {
        const fs::path work(*note);
        if (!work.is_absolute() || !is_work_name(work.filename().native())) continue;
        swept = sweep_noted(work);
      }
      if (swept == Swept::stays && kept.size() < most_kept_notes) kept.push_back(*note);
    }
    std::reverse(kept.begin(), kept.end());
    rewrite_notes(notes.file(), kept);
  } catch (const std::bad_alloc&) {
    // Left for the next start.
  }
}

}  // namespace tuq::client

#pragma once

// Where this program's named unfinished work lies, in a file of the program's
// state: each folder workspace, named partial file, sent folder's archive,
// Office conversion's folder and named temporary file of a saved file is
// noted there, durably, before it is made, in whatever folder it is made.
// A start after a kill then finds it wherever the person chose to open or
// send to, and removes only what was noted: a file a sender happened to name
// like our work is never among the notes.

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "tuq/client/client_error.hpp"
#include "tuq/format/file_handle.hpp"

namespace tuq::client {

class WorkNotes {
 public:
  // The notes in `file`; the lock that orders the notes and the sweep is the
  // file of the same name with ".lock" added.
  explicit WorkNotes(std::filesystem::path file);

  [[nodiscard]] const std::filesystem::path& file() const noexcept { return file_; }

  // The lock, held until the handle closes: the work is made and locked
  // while it is held, so that a sweep never sees a note before its work.
  // errc::no_such_file_or_directory when the notes' folder is not there.
  [[nodiscard]] std::expected<format::FileHandle, std::error_code> lock() const;
  // Adds the absolute path of work about to be made, flushed to the disk.
  [[nodiscard]] std::expected<void, std::error_code> note(const std::filesystem::path& work) const;
  // The same for the claim of a final name a move makes where the file
  // system has neither the no-replace rename nor hard links (format's
  // `rename_no_replace_at`), with the name of the partial beside it that is
  // to take its place: a sweep removes it only while it is still an empty
  // claim, made since the note, with that partial left beside it by a process
  // that is gone; never what took its place.
  [[nodiscard]] std::expected<void, std::error_code> note_claim(const std::filesystem::path& claim,
                                                                std::string_view partial) const;

 private:
  std::filesystem::path file_;
  std::filesystem::path lock_file_;
};

// A note that could not be taken fails with the system's error under a
// category of its own (compared with std::errc as the system's error is), so
// that whoever turns it into the person's words tells it as the notes'
// failure, at the folder that holds them, and not as one of the folder the
// work was for.
bool is_work_notes_failure(std::error_code code) noexcept;
// ClientError Io "Quillora can't keep its notes in <folder>: <reason>." (and
// what to do where the reason says it), the notes' folder as its place.
ClientError work_notes_error(std::error_code code);

// The notes this process's named work, and its moves' claims, go into from
// now on; none (the default) notes nothing.
void keep_work_notes(std::shared_ptr<const WorkNotes> notes) noexcept;
std::shared_ptr<const WorkNotes> kept_work_notes() noexcept;

// The notes' lock, held by this thread until the hold is dropped: a name the
// format layer notes on this thread meanwhile (the passing name of a file
// put over another, the claim of a final name) is noted under this hold
// instead of a lock of its own, which would wait for this one. For a caller
// that may have a name noted while it holds a lock that others take while
// they hold the notes (this process's registry of named work): it takes the
// notes first, in the order everyone takes them. Holds nothing where no
// notes are kept, or where this thread holds them already. Notes that could
// not be held fail only a name that needs a note, with their own failure: a
// name that needs none is made as it would be without notes.
class NotesHeldHere {
 public:
  NotesHeldHere() noexcept = default;
  NotesHeldHere(NotesHeldHere&& other) noexcept;
  NotesHeldHere& operator=(NotesHeldHere&&) = delete;
  NotesHeldHere(const NotesHeldHere&) = delete;
  NotesHeldHere& operator=(const NotesHeldHere&) = delete;
  ~NotesHeldHere();

 private:
  friend NotesHeldHere hold_notes_here();
  format::FileHandle lock_;
  bool active_ = false;
};
NotesHeldHere hold_notes_here();

// Removes each noted piece of work whose owner is gone (only names of our
// own form, owned by this user, whose lock is free) and forgets it; what a
// running process still holds, and what could not be removed, stays noted.
void sweep_noted_work(const WorkNotes& notes) noexcept;

}  // namespace tuq::client

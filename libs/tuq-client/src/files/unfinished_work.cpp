#include "tuq/client/files/unfinished_work.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tuq/client/files/held_folder.hpp"
#include "tuq/client/files/temporary_file.hpp"
#include "tuq/client/files/work_notes.hpp"
#include "tuq/format/files.hpp"
#include "file_io.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

// ---- this process's named work ----

struct NamedWork {
  FileHandle parent;
  std::string name;
  EntryKind kind = EntryKind::file;
};

// Every named thing of this process's unfinished work, and whether the
// process is on its way out. Work is entered, named and withdrawn under the
// lock held alone; entries inside a folder of the work are created under the
// lock held shared, so that once the way out has begun nothing new appears
// in what it removes.
struct WorkRegistry {
  std::shared_mutex mutex;
  bool closing = false;
  std::uint64_t last_entry = 0;
  std::map<std::uint64_t, NamedWork> entries;
};

// Never destroyed: the way out may come after static objects are gone.
WorkRegistry& work_registry() {
  static WorkRegistry* const instance = new WorkRegistry;
  return *instance;
}

std::error_code way_out_begun() noexcept { return std::make_error_code(std::errc::operation_canceled); }

// Read for every buffer a sink writes: the registry's lock is not taken there.
std::atomic<bool> leaving{false};

// The file's writes, until the way out begins.
class StoppableOutput final : public format::RawOutput {
 public:
  explicit StoppableOutput(int fd) noexcept : fd_(fd) {}

  std::expected<std::size_t, std::error_code> write(crypto::ByteView from) override {
    return write_gather(std::span(&from, 1));
  }
  std::expected<std::size_t, std::error_code> write_gather(std::span<const crypto::ByteView> parts) override {
    if (leaving.load(std::memory_order_acquire)) return std::unexpected(way_out_begun());
    return format::write_gathered(fd_, parts);
  }

 private:
  int fd_;
};

void remove_named(const NamedWork& work) noexcept {
  if (work.kind == EntryKind::folder) {
    detail::remove_tree_at(work.parent.fd(), work.name);
  } else {
    ::unlinkat(work.parent.fd(), work.name.c_str(), 0);
  }
}

// The owner's own removal: nothing (false) when the way out has removed it already.
bool withdraw_and_remove(std::uint64_t entry) noexcept {
  std::optional<NamedWork> work;
  {
    std::unique_lock lock(work_registry().mutex);
    const auto found = work_registry().entries.find(entry);
    if (found == work_registry().entries.end()) return false;
    work = std::move(found->second);
    work_registry().entries.erase(found);
  }
  remove_named(*work);
  return true;
}

// Takes the lock that marks work in use. False when another process holds
// it. A file system without locks is left unlocked: the sweep of stale work
// cannot lock there either, so it never takes the work.
bool lock_in_use(int fd) noexcept { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK; }

struct EnteredWork {
  FileHandle handle;
  std::string name;
  std::uint64_t entry = 0;
};

// Creates a file or folder under a fresh random name in `parent`, locks it
// and enters it, all under the registry's lock, so that the way out either
// comes first (nothing is created) or finds it entered. errc::file_exists
// when every name drawn was taken.
std::expected<EnteredWork, std::error_code> create_entered(const FileHandle& parent, const fs::path& folder,
                                                           std::string_view prefix, EntryKind kind) {
  // Noted before it is made, and made and locked while the notes are held:
  // a later start finds it wherever it is, and a sweep never finds a note
  // without its work.
  std::shared_ptr<const WorkNotes> notes = kept_work_notes();
  FileHandle notes_held;
  fs::path noted_folder;
  if (notes) {
    auto held = notes->lock();
    if (held) {
      notes_held = std::move(*held);
    } else if (held.error() == std::errc::no_such_file_or_directory) {
      // The program's state folder was removed under it: the work goes on as
      // it did before notes were kept (gone on failure and on the way out).
      notes.reset();
    } else {
      return std::unexpected(held.error());
    }
  }
  if (notes) {
    std::error_code unknown;
    noted_folder = fs::absolute(folder, unknown).lexically_normal();
    if (unknown) return std::unexpected(unknown);
  }
  WorkRegistry& work = work_registry();
  std::unique_lock lock(work.mutex);
  if (work.closing) return std::unexpected(way_out_begun());
  for (std::size_t attempt = 0; attempt < temp_name_attempts; ++attempt) {
    std::string name = random_name(prefix, crypto::system_random());
    if (notes) {
      if (auto noted = notes->note(noted_folder / name); !noted) return std::unexpected(noted.error());
    }
    FileHandle handle;
    if (kind == EntryKind::file) {
      handle =
          FileHandle(::openat(parent.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!handle.is_open()) {
        if (errno == EEXIST) continue;
        return std::unexpected(detail::last_error());
      }
    } else {
      if (::mkdirat(parent.fd(), name.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        return std::unexpected(detail::last_error());
      }
      handle = FileHandle(::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // Gone already: another instance's sweep took it before it was locked.
      if (!handle.is_open() && errno == ENOENT) continue;
      if (!handle.is_open()) {
        const std::error_code code = detail::last_error();
        ::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR);
        return std::unexpected(code);
      }
    }
    // Between its creation and the lock, another instance's sweep may have
    // found it unlocked: the sweep then holds it or has removed it.
    struct stat info{};
    if (!lock_in_use(handle.fd())) continue;
    if (::fstat(handle.fd(), &info) == 0 && info.st_nlink == 0) continue;
    FileHandle parent_copy(::fcntl(parent.fd(), F_DUPFD_CLOEXEC, 0));
    if (!parent_copy.is_open()) {
      const std::error_code code = detail::last_error();
      ::unlinkat(parent.fd(), name.c_str(), kind == EntryKind::folder ? AT_REMOVEDIR : 0);
      return std::unexpected(code);
    }
    const std::uint64_t entry = ++work.last_entry;
    work.entries.emplace(entry, NamedWork{.parent = std::move(parent_copy), .name = name, .kind = kind});
    return EnteredWork{.handle = std::move(handle), .name = std::move(name), .entry = entry};
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// ---- modes ----

std::optional<mode_t> process_umask() noexcept {
  FileHandle status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!status.is_open()) return std::nullopt;
  std::array<char, 8192> text{};
  std::size_t length = 0;
  while (length < text.size()) {
    const ssize_t got = ::read(status.fd(), text.data() + length, text.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
  }
  const std::string_view lines(text.data(), length);
  constexpr std::string_view label = "\nUmask:";
  std::size_t at = lines.find(label);
  if (at == std::string_view::npos) return std::nullopt;
  at += label.size();
  while (at < lines.size() && (lines[at] == '\t' || lines[at] == ' ')) ++at;
  mode_t mask = 0;
  std::size_t digits = 0;
  for (; at < lines.size() && lines[at] >= '0' && lines[at] <= '7'; ++at, ++digits)
    mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>(lines[at] - '0'));
  if (digits == 0 || mask > 0777) return std::nullopt;
  return mask;
}

// ---- naming a finished file ----

std::expected<void, std::error_code> name_named(int folder, const std::string& name, const std::string& destination,
                                                ReplaceExisting replace) {
  if (replace == ReplaceExisting::no) return rename_no_replace_at(folder, name, folder, destination);
  if (::renameat(folder, name.c_str(), folder, destination.c_str()) == 0) return {};
  return std::unexpected(detail::last_error());
}

// The system's error under a folder that could not be opened.
std::error_code io_code(const ClientError& error) {
  const auto* failed = error.get_if<ClientError::Io>();
  return failed ? failed->code : std::make_error_code(std::errc::io_error);
}

// ---- removing a tree ----

// One folder on the way down a tree being removed: known again by its device
// and inode on the way back up, with the subfolders it still holds.
struct RemovalLevel {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<std::string> folders;
};

// Removes every entry of the folder open as `fd` that is not a folder and
// gives back the names of those that are.
std::vector<std::string> remove_all_but_folders(int fd) {
  std::vector<std::string> names;
  const int listing_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return names;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return names;
  }
  try {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view entry_name = entry->d_name;
      if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
    }
  } catch (const std::bad_alloc&) {
    ::closedir(listing);
    throw;
  }
  ::closedir(listing);
  std::vector<std::string> folders;
  for (std::string& name : names) {
    if (::unlinkat(fd, name.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM)) folders.push_back(std::move(name));
  }
  return folders;
}

}  // namespace

namespace detail {

void remove_tree_at(int parent, const std::string& name) noexcept {
  FileHandle current(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current.is_open()) {
    ::unlinkat(parent, name.c_str(), 0);
    return;
  }
  // Depth first with one folder open at a time, however deep the tree: the
  // way back up is "..", taken only to the folder that was left.
  try {
    std::vector<RemovalLevel> levels;
    const auto enter = [&levels, &current](FileHandle folder, std::string folder_name) {
      struct stat info{};
      if (::fstat(folder.fd(), &info) != 0) return false;
      levels.push_back(
          RemovalLevel{.name = std::move(folder_name), .device = info.st_dev, .inode = info.st_ino, .folders = {}});
      levels.back().folders = remove_all_but_folders(folder.fd());
      current = std::move(folder);
      return true;
    };
    if (!enter(std::move(current), name)) return;
    while (!levels.empty()) {
      RemovalLevel& level = levels.back();
      if (!level.folders.empty()) {
        std::string child = std::move(level.folders.back());
        level.folders.pop_back();
        // enter() gave `current` the folder it entered.
        // NOLINTNEXTLINE(bugprone-use-after-move)
        FileHandle below(::openat(current.fd(), child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // What cannot be entered stays, and so do the folders above it.
        if (below.is_open() && !enter(std::move(below), std::move(child))) return;
        continue;
      }
      const std::string emptied = std::move(level.name);
      levels.pop_back();
      if (levels.empty()) break;
      FileHandle above(::openat(current.fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat info{};
      // Moved away meanwhile: what lies above is no longer this tree.
      if (!above.is_open() || ::fstat(above.fd(), &info) != 0 || info.st_dev != levels.back().device ||
          info.st_ino != levels.back().inode)
        return;
      current = std::move(above);
      ::unlinkat(current.fd(), emptied.c_str(), AT_REMOVEDIR);
    }
  } catch (const std::bad_alloc&) {
    // What could not be listed stays; the folder's own removal below then fails too.
  }
  current.close();
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace detail

void discard_unfinished_work() noexcept {
  std::map<std::uint64_t, NamedWork> taken;
  {
    std::unique_lock lock(work_registry().mutex);
    work_registry().closing = true;
    leaving.store(true, std::memory_order_release);
    taken.swap(work_registry().entries);
  }
  for (const auto& entry : taken) remove_named(entry.second);
}

std::optional<mode_t> usual_mode(EntryKind kind) noexcept {
  const std::optional<mode_t> mask = process_umask();
  if (!mask) return std::nullopt;
  return static_cast<mode_t>((kind == EntryKind::folder ? 0777 : 0666) & ~*mask);
}

// ---- UnfinishedFile ----

UnfinishedFile::UnfinishedFile(UnfinishedFile&& other) noexcept
    : file_(std::move(other.file_)),
      folder_(std::move(other.folder_)),
      path_(std::exchange(other.path_, {})),
      name_(std::exchange(other.name_, {})),
      entry_(std::exchange(other.entry_, 0)),
      mode_(other.mode_) {}

UnfinishedFile& UnfinishedFile::operator=(UnfinishedFile&& other) noexcept {
  if (this != &other) {
    discard();
    file_ = std::move(other.file_);
    folder_ = std::move(other.folder_);
    path_ = std::exchange(other.path_, {});
    name_ = std::exchange(other.name_, {});
    entry_ = std::exchange(other.entry_, 0);
    mode_ = other.mode_;
  }
  return *this;
}

std::expected<UnfinishedFile, ClientError> UnfinishedFile::create(const fs::path& folder, std::string_view prefix,
                                                                  FinishedMode mode) {
  auto held = HeldFolder::open(folder);
  if (!held) return std::unexpected(detail::temporary_file_failure(folder, io_code(held.error())));
  return create(*held, prefix, mode);
}

std::expected<UnfinishedFile, ClientError> UnfinishedFile::create(const HeldFolder& folder, std::string_view prefix,
                                                                  FinishedMode mode) {
  auto kept = folder.copy();
  if (!kept) return std::unexpected(detail::temporary_file_failure(folder.path(), kept.error()));
  {
    std::shared_lock lock(work_registry().mutex);
    if (work_registry().closing) return std::unexpected(detail::temporary_file_failure(folder.path(), way_out_begun()));
    const int fd = ::openat(folder.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      UnfinishedFile file;
      file.file_ = FileHandle(fd);
      file.folder_ = std::move(*kept);
      file.mode_ = mode;
      // Locked as well, for the passing name it takes on its way over an existing file.
      (void)lock_in_use(fd);
      return file;
    }
    if (!format::refuses_unnamed_files(errno))
      return std::unexpected(detail::temporary_file_failure(folder.path(), detail::last_error()));
  }
  auto named = create_named(folder, prefix);
  if (named) named->mode_ = mode;
  return named;
}

std::expected<UnfinishedFile, ClientError> UnfinishedFile::create_named(const fs::path& folder,
                                                                        std::string_view prefix) {
  auto held = HeldFolder::open(folder);
  if (!held) return std::unexpected(detail::temporary_file_failure(folder, io_code(held.error())));
  return create_named(*held, prefix);
}

std::expected<UnfinishedFile, ClientError> UnfinishedFile::create_named(const HeldFolder& folder,
                                                                        std::string_view prefix) {
  auto kept = folder.copy();
  if (!kept) return std::unexpected(detail::temporary_file_failure(folder.path(), kept.error()));
  auto entered = create_entered(folder.handle(), folder.path(), prefix, EntryKind::file);
  if (!entered) return std::unexpected(detail::temporary_file_failure(folder.path(), entered.error()));
  UnfinishedFile file;
  file.file_ = std::move(entered->handle);
  file.folder_ = std::move(*kept);
  file.path_ = folder.path() / entered->name;
  file.name_ = std::move(entered->name);
  file.entry_ = entered->entry;
  return file;
}

std::expected<FileHandle, std::error_code> UnfinishedFile::name(const fs::path& destination,
                                                                ReplaceExisting replace) && {
  // Named in the folder it was made in, whatever that folder is called now.
  const std::string final_name = destination.filename().native();
  if (final_name.empty() || final_name == "." || final_name == "..") {
    discard();
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  if (mode_ == FinishedMode::usual) {
    if (const std::optional<mode_t> mode = usual_mode(EntryKind::file); mode && ::fchmod(fd(), *mode) != 0) {
      const std::error_code code = detail::last_error();
      discard();
      return std::unexpected(code);
    }
  }
  std::expected<void, std::error_code> named;
  {
    // The name may be noted on its way (a passing name over an existing
    // file, the claim of a final name): the notes are held before the
    // registry, in the order the making of work takes them.
    const NotesHeldHere notes_held = hold_notes_here();
    std::unique_lock lock(work_registry().mutex);
    if (work_registry().closing) {
      named = std::unexpected(way_out_begun());
    } else {
      named = name_.empty() ? format::name_unnamed_file(fd(), folder_.fd(), final_name, replace)
                            : name_named(folder_.fd(), name_, final_name, replace);
      if (named && entry_ != 0) work_registry().entries.erase(entry_);
    }
  }
  if (!named) {
    discard();
    return std::unexpected(named.error());
  }
  entry_ = 0;
  path_.clear();
  name_.clear();
  // The person is told the file is saved: a name not known to last is not.
  if (::fsync(folder_.fd()) != 0) {
    const std::error_code code = detail::last_error();
    if (replace == ReplaceExisting::no) ::unlinkat(folder_.fd(), final_name.c_str(), 0);
    file_.close();
    return std::unexpected(code);
  }
  return std::move(file_);
}

format::ByteSink UnfinishedFile::sink(std::size_t buffer_size) const {
  return format::ByteSink(std::make_unique<StoppableOutput>(fd()), buffer_size);
}

FileHandle UnfinishedFile::into_unnamed() && noexcept {
  if (entry_ != 0) withdraw_and_remove(std::exchange(entry_, 0));
  path_.clear();
  name_.clear();
  return std::move(file_);
}

void UnfinishedFile::discard() noexcept {
  if (entry_ != 0) withdraw_and_remove(std::exchange(entry_, 0));
  path_.clear();
  name_.clear();
  file_.close();
}

std::expected<FileHandle, ClientError> move_into_place(UnfinishedFile file, const fs::path& target,
                                                       ReplaceExisting replace) {
  auto named = std::move(file).name(target, replace);
  if (named) return std::move(*named);
  if (replace == ReplaceExisting::no && named.error() == std::errc::file_exists)
    return std::unexpected(ClientError::already_exists(target));
  if (is_work_notes_failure(named.error())) return std::unexpected(work_notes_error(named.error()));
  // A full or read-only disk is the folder's: named so that the window can say so.
  return std::unexpected(ClientError::io_at(
      named.error(), "writing " + display_path(target) + ": " + named.error().message(), target_folder(target)));
}

// ---- UnfinishedFolder ----

UnfinishedFolder::UnfinishedFolder(FileHandle parent, FileHandle self, std::string name, std::uint64_t entry) noexcept
    : parent_(std::move(parent)), self_(std::move(self)), name_(std::move(name)), entry_(entry) {}

UnfinishedFolder::UnfinishedFolder(UnfinishedFolder&& other) noexcept
    : parent_(std::move(other.parent_)),
      self_(std::move(other.self_)),
      name_(std::move(other.name_)),
      entry_(std::exchange(other.entry_, 0)) {}

UnfinishedFolder::~UnfinishedFolder() {
  if (entry_ == 0 || withdraw_and_remove(entry_)) return;
  // The way out removed it while a file inside was still open, and a file
  // system that keeps an open file's entry until it is closed (FUSE's hidden
  // files) kept the folder too. Nothing inside is open now: it goes again,
  // if it still is this folder.
  struct stat self{};
  struct stat named{};
  if (::fstat(self_.fd(), &self) == 0 && ::fstatat(parent_.fd(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      self.st_dev == named.st_dev && self.st_ino == named.st_ino)
    detail::remove_tree_at(parent_.fd(), name_);
}

std::expected<UnfinishedFolder, std::error_code> UnfinishedFolder::create(const FileHandle& parent,
                                                                          const fs::path& folder,
                                                                          std::string_view prefix) {
  FileHandle parent_copy(::fcntl(parent.fd(), F_DUPFD_CLOEXEC, 0));
  if (!parent_copy.is_open()) return std::unexpected(detail::last_error());
  auto entered = create_entered(parent, folder, prefix, EntryKind::folder);
  if (!entered) return std::unexpected(entered.error());
  return UnfinishedFolder(std::move(parent_copy), std::move(entered->handle), std::move(entered->name), entered->entry);
}

std::expected<void, std::error_code> UnfinishedFolder::make_folder(int in, const char* name) const {
  std::shared_lock lock(work_registry().mutex);
  if (work_registry().closing) return std::unexpected(way_out_begun());
  if (::mkdirat(in, name, 0777) != 0) return std::unexpected(detail::last_error());
  return {};
}

std::expected<FileHandle, std::error_code> UnfinishedFolder::make_file(int in, const char* name) const {
  std::shared_lock lock(work_registry().mutex);
  if (work_registry().closing) return std::unexpected(way_out_begun());
  FileHandle file(::openat(in, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file.is_open()) return std::unexpected(detail::last_error());
  return file;
}

std::expected<void, std::error_code> UnfinishedFolder::check_final_move() const {
  // A folder inside the empty workspace takes a new name there the way the
  // workspace will take its final one: the same file system, the same calls.
  static constexpr const char* moved = "a";
  static constexpr const char* named = "b";
  // Held before the registry, as in move_to.
  const NotesHeldHere notes_held = hold_notes_here();
  std::shared_lock lock(work_registry().mutex);
  if (work_registry().closing) return std::unexpected(way_out_begun());
  if (::mkdirat(self_.fd(), moved, 0700) != 0) return std::unexpected(detail::last_error());
  auto tried = rename_no_replace_at(self_.fd(), moved, self_.fd(), named);
  ::unlinkat(self_.fd(), tried ? named : moved, AT_REMOVEDIR);
  return tried;
}

std::expected<void, std::error_code> UnfinishedFolder::move_to(const std::string& name) {
  if (const std::optional<mode_t> mode = usual_mode(EntryKind::folder); mode && ::fchmod(self_.fd(), *mode) != 0)
    return std::unexpected(detail::last_error());
  // The move's claim of its name may be noted: the notes are held before the
  // registry, in the order the making of work takes them.
  const NotesHeldHere notes_held = hold_notes_here();
  std::unique_lock lock(work_registry().mutex);
  if (work_registry().closing) return std::unexpected(way_out_begun());
  if (auto moved = rename_no_replace_at(parent_.fd(), name_, parent_.fd(), name); !moved) return moved;
  work_registry().entries.erase(entry_);
  entry_ = 0;
  return {};
}

}  // namespace tuq::client

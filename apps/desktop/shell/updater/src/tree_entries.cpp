/*
 * Reads the list of files stored inside an installed tree and checks the tree on disk against it.
 * The text is parsed line by line into a map from path to kind and size; one malformed or repeated
 * line refuses the whole list. The comparison then walks the tree by descriptor, without following
 * links, and stops at the first entry that is absent from the map or differs from it. Kind and
 * size decide a match; file contents are not read.
 */
#include "tuq/shell/updater/tree_entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tuq/format/file_handle.hpp"

namespace tuq::shell::updater {

namespace {

using format::FileHandle;

// A list far beyond any package's is not read whole.
constexpr std::size_t most_list_bytes = std::size_t{16} << 20;

std::unexpected<UpdaterError> unreadable_list(std::string_view why) {
  return fail("this copy's list of its files can't be read (" + std::string(why) + "): unpack the new version again");
}

// Accepts relative paths whose parts are all plain names, so a listed path can't point outside the
// tree. "a/b" passes; "a//b", "./a" and "a/../b" are refused.
bool usable_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  for (const char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::pair<std::string, ListedEntry>> parse_line(std::string_view line) {
  // The shortest valid line has five characters, such as "f 0 a".
  if (line.size() < 5 || line[1] != ' ') return std::nullopt;
  ListedEntry entry;
  if (line[0] == 'd') {
    entry.kind = EntryKind::folder;
  } else if (line[0] == 'f') {
    entry.kind = EntryKind::file;
  } else {
    return std::nullopt;
  }
  line.remove_prefix(2);
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos || blank == 0) return std::nullopt;
  const std::string_view digits = line.substr(0, blank);
  // A size beyond 64 bits, or with a leading zero, is not the packaging's.
  if (digits.size() > 19 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  // At most 19 digits get here, so the value stays below 10^19 and can't overflow 64 bits.
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    entry.size = entry.size * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (entry.kind == EntryKind::folder && entry.size != 0) return std::nullopt;
  // Only the first blank after the size separates, so "f 1 share/read me" gives the path
  // "share/read me".
  const std::string_view path = line.substr(blank + 1);
  if (!usable_path(path)) return std::nullopt;
  return std::pair{std::string(path), entry};
}

// Opens `path` under `folder` one part at a time, never through a link.
FileHandle open_under(int folder, std::string_view path, int last_flags) {
  // Works on a duplicate, so the caller's descriptor stays open when the handle moves on to the
  // next part.
  FileHandle current(::dup(folder));
  while (current.is_open()) {
    const std::size_t slash = path.find('/');
    const std::string part(path.substr(0, slash));
    const bool last = slash == std::string_view::npos;
    current = FileHandle(
        ::openat(current.fd(), part.c_str(), (last ? last_flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC));
    if (last) break;
    path.remove_prefix(slash + 1);
  }
  return current;
}

EntryKind kind_of(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return EntryKind::folder;
  if (S_ISREG(status.st_mode)) return EntryKind::file;
  return EntryKind::other;
}

// One walk serves one comparison: the methods share result_, and the list is held by reference, so
// it must outlive the walk.
class TreeWalk {
 public:
  explicit TreeWalk(const EntryList& list) : list_(list) {}

  UpdaterResult<void> folder(int fd, const std::string& prefix) {
    // closedir also closes the descriptor under the listing, while fd is still needed to examine
    // the names; hence the duplicate. Once fdopendir succeeds the listing owns it, and the handle
    // must let go.
    FileHandle own(::dup(fd));
    if (!own.is_open()) return fail(walk_failure(prefix));
    DIR* listing = ::fdopendir(own.fd());
    if (listing == nullptr) return fail(walk_failure(prefix));
    (void)own.release();
    // Names are gathered first so that the listing is closed before the walk goes deeper.
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    const int read_error = errno;
    ::closedir(listing);
    if (read_error != 0) return fail(walk_failure(prefix));
    for (const std::string& name : names) {
      // A mismatch is a result, not an error, so each level has to look for it here to end the
      // walk.
      if (result_.unlisted) return {};
      if (auto walked = entry(fd, prefix, name); !walked) return walked;
    }
    return {};
  }

  TreeComparison result() && { return std::move(result_); }

 private:
  UpdaterResult<void> entry(int fd, const std::string& prefix, const std::string& name) {
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    // The list file itself is passed over: neither looked up nor counted.
    if (path == entry_list_path) return {};
    struct stat status{};
    if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return fail(walk_failure(path));
    // Folders count as size 0, as parse_line demands of them. A link, socket or device becomes
    // "other", a kind no parsed line can have.
    const ListedEntry found{.kind = kind_of(status),
                            .size = S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0};
    const auto listed = list_.find(path);
    if (listed == list_.end() || listed->second != found) {
      result_.unlisted = path;
      return {};
    }
    // A listed entry that is gone from disk is not reported by the walk; it shows only as a count
    // below the list's size.
    ++result_.listed_found;
    if (found.kind != EntryKind::folder) return {};
    // If the folder was swapped for a link since fstatat, this open fails instead of leading
    // elsewhere.
    FileHandle inner(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner.is_open()) return fail(walk_failure(path));
    return folder(inner.fd(), path);
  }

  static std::string walk_failure(const std::string& path) {
    return "cannot read " + (path.empty() ? std::string("this copy's folder") : path) + ": " + std::strerror(errno);
  }

  const EntryList& list_;
  TreeComparison result_;
};

}  // namespace

UpdaterResult<EntryList> parse_entry_list(std::string_view text) {
  EntryList list;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    // Every line, the last included, must end in a newline, so a list cut off mid-line is refused.
    // Empty text gives an empty list.
    if (end == std::string_view::npos) return fail("the list of files ends inside line " + std::to_string(number));
    auto entry = parse_line(text.substr(0, end));
    if (!entry || !list.emplace(std::move(*entry)).second)
      return fail("the list of files is malformed at line " + std::to_string(number));
    text.remove_prefix(end + 1);
  }
  return list;
}

UpdaterResult<EntryList> read_entry_list(int tree) {
  const FileHandle file = open_under(tree, entry_list_path, O_RDONLY);
  // ENOENT also covers a missing folder on the way to the list.
  if (!file.is_open() && errno == ENOENT) return fail(std::string(missing_list_text));
  if (!file.is_open()) return unreadable_list(std::strerror(errno));
  struct stat status{};
  // Asks the open descriptor, so kind and size belong to the very file read below.
  if (::fstat(file.fd(), &status) != 0) return unreadable_list(std::strerror(errno));
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > most_list_bytes)
    return unreadable_list("it is not a list of files");
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  // A read may return fewer bytes than asked, so it repeats until the size seen by fstat is
  // filled; an earlier end means the file shrank meanwhile.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t got = ::read(file.fd(), text.data() + done, text.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unreadable_list(std::strerror(errno));
    if (got == 0) return unreadable_list("it ended while it was read");
    done += static_cast<std::size_t>(got);
  }
  auto list = parse_entry_list(text);
  if (!list) return unreadable_list(list.error().text);
  return list;
}

// An error means the tree couldn't be read; a mismatch comes back as a successful result with
// unlisted set.
UpdaterResult<TreeComparison> compare_with_list(int tree, const EntryList& list) {
  TreeWalk walk(list);
  if (auto walked = walk.folder(tree, ""); !walked) return std::unexpected(std::move(walked.error()));
  return std::move(walk).result();
}

}  // namespace tuq::shell::updater

#include "tuq/client/extract.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tuq/client/entry_names.hpp"
#include "tuq/client/temporary_file.hpp"
#include "tuq/client/unfinished_work.hpp"
#include "tuq/client/zip_archive.hpp"
#include "tuq/core/manifest.hpp"
#include "tuq/crypto/parallel.hpp"
#include "tuq/json/utf8.hpp"
#include "file_io.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

// The reader's failure: an I/O failure stays Io, anything else is the
// archive's fault.
ClientError extract_error_text(const ZipReader& reader, const std::string& description) {
  if (const std::error_code failure = reader.io_failure())
    return ClientError::io(failure, "reading the folder archive: " + failure.message());
  return unsafe_folder_error(description);
}

// A name in the sender's folder that the disk it is opened to cannot hold is
// the sender's choice, not a fault of that disk: said as such, with the
// system's own text kept.
ClientError creating_failed(const fs::path& shown, const std::string& name, std::error_code code) {
  if (code == std::errc::filename_too_long)
    return ClientError::io_at(
        code,
        "the sender's folder holds a name longer than the disk it is opened to allows: " + display_path(shown) + " (" +
            std::to_string(name.size()) + " bytes: " + code.message() + ")",
        shown);
  return detail::io_error("creating", shown, code);
}

// ---- entry types ----

constexpr std::uint32_t type_mask = 0170000;
constexpr std::uint32_t type_regular = 0100000;
constexpr std::uint32_t type_directory = 0040000;
constexpr std::uint32_t link_bits = 0120000;

enum class Host : std::uint8_t { dos = 0, unix_like = 3, windows_ntfs = 10, vfat = 14 };

// The mode recorded in the external attributes, as the archive's maker meant it.
std::optional<std::uint32_t> recorded_mode(const ZipEntryInfo& info) noexcept {
  const std::uint32_t attributes = info.external_attributes;
  if (attributes == 0) return std::nullopt;
  if ((attributes >> 16) != 0) return attributes >> 16;
  switch (static_cast<Host>(info.version_made_by >> 8)) {
    case Host::unix_like: return 0u;
    case Host::dos:
    case Host::windows_ntfs:
    case Host::vfat: return (attributes & 0x10) != 0 ? type_directory : type_regular;
    default: return std::nullopt;
  }
}

std::vector<std::string> split_components(std::string_view name) {
  if (name.ends_with('/')) name.remove_suffix(1);
  std::vector<std::string> components;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    components.emplace_back(name.substr(start, slash == std::string_view::npos ? name.npos : slash - start));
    if (slash == std::string_view::npos) return components;
    start = slash + 1;
  }
}

// ---- names that became alike ----

// Received names are mended ("_" for what hides text), and two names sent
// apart can then become one: "a\u{200b}b.txt" and "a\u{2060}b.txt", or the
// first and a plain "a_b.txt". The later entry, in the archive's order, then
// gets a name of its own: " (2)", " (3)"... before a file's extension, at the
// end of a folder's name. A path sent twice as it is stays one path, so a file
// sent twice is still a duplicate.
class DistinctNames {
 public:
  // The path an entry is created under, from its components as sent and as
  // mended (the same number of each).
  std::string place(const std::vector<std::string>& sent, const std::vector<std::string>& mended, bool is_file) {
    std::string sent_path;
    std::string placed_path;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (i > 0) sent_path += '/';
      sent_path += sent[i];
      if (auto known = placed_.find(sent_path); known != placed_.end()) {
        placed_path = known->second;
        continue;
      }
      const std::string parent = placed_path.empty() ? std::string() : placed_path + '/';
      std::string name = mended[i];
      if (taken_.contains(parent + name)) name = free_variant(parent, name, is_file && i + 1 == sent.size());
      placed_path = parent + name;
      taken_.insert(placed_path);
      placed_.emplace(sent_path, placed_path);
    }
    return placed_path;
  }

 private:
  [[nodiscard]] std::string free_variant(const std::string& parent, const std::string& name, bool is_file) const {
    const std::size_t dot = is_file ? name.rfind('.') : std::string::npos;
    const bool has_extension = dot != std::string::npos && dot > 0;
    const std::string stem = has_extension ? name.substr(0, dot) : name;
    const std::string extension = has_extension ? name.substr(dot) : std::string();
    for (std::size_t number = 2;; ++number) {
      std::string variant = stem + " (" + std::to_string(number) + ")" + extension;
      if (!taken_.contains(parent + variant)) return variant;
    }
  }

  std::map<std::string, std::string> placed_;  // path as sent -> path as created
  std::set<std::string> taken_;                // paths as created
};

// ---- the folders being written ----

// The folder being filled and what has been created in it, by path. Names are
// taken as they are: where the file system keeps letter case apart (Linux),
// Makefile and makefile are two files and Docs/ and docs/ two folders. Where
// it folds case, the second name finds the first one's entry in place, which
// this extraction did not create under that spelling: that is a duplicate,
// never a merge.
class ExtractionTree {
 public:
  // `shown` is the destination the user will see: messages never name the folder being filled.
  ExtractionTree(const UnfinishedFolder& root, fs::path shown) : root_(root), shown_root_(std::move(shown)) {}

  // Opens (creating when missing) every folder of the first `count`
  // components, from the root down, never through a link; gives the deepest
  // folder's descriptor, which stays open until the next call: entries of one
  // folder mostly come one after another.
  std::expected<int, ClientError> open_folders(const std::vector<std::string>& components, std::size_t count) {
    std::string key;
    for (std::size_t i = 0; i < count; ++i) key += components[i] + '/';
    if (last_folder_.is_open() && key == last_folder_path_) return last_folder_.fd();
    last_folder_.close();
    FileHandle current(::fcntl(root_.root().fd(), F_DUPFD_CLOEXEC, 0));
    if (!current.is_open()) return std::unexpected(detail::io_error("opening", shown_root_, detail::last_error()));
    std::string path;
    fs::path shown = shown_root_;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& name = components[i];
      path += name;
      shown /= name;
      if (files_.contains(path)) return std::unexpected(duplicate(path));
      if (!folders_.contains(path)) {
        if (auto made = root_.make_folder(current.fd(), name); !made) {
          if (made.error() == std::errc::file_exists) return std::unexpected(duplicate(path));
          return std::unexpected(creating_failed(shown, name, made.error()));
        }
        folders_.insert(path);
        created_folders_.push_back(path);
      }
      FileHandle next(::openat(current.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.is_open()) {
        if (errno == ENOTDIR || errno == ELOOP) return std::unexpected(duplicate(path));
        return std::unexpected(detail::io_error("opening", shown, detail::last_error()));
      }
      path += '/';
      current = std::move(next);
    }
    last_folder_path_ = std::move(key);
    last_folder_ = std::move(current);
    return last_folder_.fd();
  }

  // A new file in `folder`, never an existing one and never through a link.
  std::expected<FileHandle, ClientError> create_extracted_entry(int folder,
                                                                const std::vector<std::string>& components) {
    std::string path;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) path += components[i] + "/";
    path += components.back();
    const std::string& name = components.back();
    if (files_.contains(path) || folders_.contains(path)) return std::unexpected(duplicate(path));
    auto file = root_.make_file(folder, name);
    if (!file) {
      if (file.error() == std::errc::file_exists) return std::unexpected(duplicate(path));
      return std::unexpected(creating_failed(shown_of(path), name, file.error()));
    }
    files_.insert(path);
    created_files_.push_back(std::move(path));
    return std::move(*file);
  }

  // Every file's data and every folder's names on the disk, at the cost of
  // what this extraction wrote (`in_memory` bytes of the page cache, each
  // file in whole pages), never of what other programs left unwritten. Each file on its own, on several threads;
  // many small files instead in one flush of the file system when that has
  // little else to write, since each file's own flush waits for a commit of
  // the file system's journal.
  std::expected<void, ClientError> flush(std::uint64_t in_memory) const {
    if (created_files_.size() >= many_files && others_unwritten(in_memory) <= others_unwritten_allowed) {
      if (::syncfs(root_.root().fd()) != 0)
        return std::unexpected(detail::io_error("writing", shown_root_, detail::last_error()));
      return {};
    }
    return flush_each();
  }

  // Where an entry path shows to the user: below the destination.
  [[nodiscard]] fs::path shown_of(std::string_view entry_path) const {
    fs::path shown = shown_root_;
    for (const std::string& component : split_components(entry_path)) shown /= component;
    return shown;
  }

 private:
  static ClientError duplicate(std::string_view path) {
    return unsafe_folder_error("duplicate entry " + std::string(path));
  }

  static constexpr std::size_t many_files = 2048;
  static constexpr std::uint64_t others_unwritten_allowed = std::uint64_t{64} << 20;

  // The system's data waiting to be written beyond `ours` (what this
  // extraction may still have waiting); the largest number when it cannot be
  // read, which makes every file flush on its own.
  static std::uint64_t others_unwritten(std::uint64_t ours) {
    std::FILE* meminfo = std::fopen("/proc/meminfo", "re");
    if (meminfo == nullptr) return UINT64_MAX;
    std::uint64_t waiting = 0;
    int found = 0;
    std::array<char, 256> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), meminfo) != nullptr) {
      unsigned long long kib = 0;
      if (std::sscanf(line.data(), "Dirty: %llu kB", &kib) == 1 ||
          std::sscanf(line.data(), "Writeback: %llu kB", &kib) == 1) {
        waiting += static_cast<std::uint64_t>(kib) * 1024;
        ++found;
      }
    }
    std::fclose(meminfo);
    if (found != 2) return UINT64_MAX;
    return waiting > ours ? waiting - ours : 0;
  }

  std::expected<void, ClientError> flush_each() const {
    struct Task {
      std::string folder;
      std::vector<std::string> files;  // their names; none: the folder itself
    };
    std::vector<Task> tasks;
    for (const std::string& path : created_files_) {
      const std::size_t slash = path.rfind('/');
      std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
      if (tasks.empty() || tasks.back().folder != folder || tasks.back().files.size() == files_per_flush)
        tasks.push_back({std::move(folder), {}});
      tasks.back().files.push_back(path.substr(slash == std::string::npos ? 0 : slash + 1));
    }
    for (const std::string& folder : created_folders_) tasks.push_back({folder, {}});
    tasks.push_back({std::string(), {}});
    std::vector<std::optional<ClientError>> failures(tasks.size());
    // Every file's data is on its way before any flush waits: the first
    // commit of the journal then records them all, rather than a few each.
    // Failures show in the second pass.
    crypto::run_parallel(tasks.size(), flush_threads,
                         [&](std::size_t index) { (void)flush(tasks[index].folder, tasks[index].files, true); });
    crypto::run_parallel(tasks.size(), flush_threads, [&](std::size_t index) {
      failures[index] = flush(tasks[index].folder, tasks[index].files, false);
    });
    for (std::optional<ClientError>& failure : failures)
      if (failure) return std::unexpected(std::move(*failure));
    return {};
  }

  // Files flushed in one go, through one descriptor of their folder: a
  // folder of small files is usually one task.
  static constexpr std::size_t files_per_flush = 256;
  // Flushes wait on the disk rather than work: many at once let each of the
  // disk's cache flushes serve many files.
  static constexpr std::size_t flush_threads = 16;

  // The folder below the root, reached without following a link.
  [[nodiscard]] std::expected<FileHandle, std::error_code> open_below(const std::string& folder) const {
    FileHandle current(::fcntl(root_.root().fd(), F_DUPFD_CLOEXEC, 0));
    if (!current.is_open()) return std::unexpected(detail::last_error());
    if (folder.empty()) return current;
    for (const std::string& name : split_components(folder)) {
      FileHandle next(::openat(current.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.is_open()) return std::unexpected(detail::last_error());
      current = std::move(next);
    }
    return current;
  }

  // The files' data, or with no files the folder's own entries; with
  // `start_only`, the files' data only starts on its way to the disk.
  [[nodiscard]] std::optional<ClientError> flush(const std::string& folder, const std::vector<std::string>& files,
                                                 bool start_only) const {
    const auto failed = [&](const std::string& path, std::error_code code) {
      return detail::io_error("writing", path.empty() ? shown_root_ : shown_of(path), code);
    };
    auto handle = open_below(folder);
    if (!handle) return failed(folder, handle.error());
    if (files.empty()) {
      if (start_only) return std::nullopt;
      if (::fsync(handle->fd()) != 0) return failed(folder, detail::last_error());
      return std::nullopt;
    }
    for (const std::string& name : files) {
      const std::string path = folder.empty() ? name : folder + "/" + name;
      FileHandle file(::openat(handle->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!file.is_open()) return failed(path, detail::last_error());
      if (start_only) {
        ::sync_file_range(file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
      } else if (::fdatasync(file.fd()) != 0) {
        return failed(path, detail::last_error());
      }
    }
    return std::nullopt;
  }

  const UnfinishedFolder& root_;
  fs::path shown_root_;
  std::set<std::string> folders_;  // created by this extraction
  std::set<std::string> files_;
  std::vector<std::string> created_folders_;  // the same two, in the order of their creation
  std::vector<std::string> created_files_;
  std::string last_folder_path_;  // its components, each followed by "/"
  FileHandle last_folder_;
};

constexpr std::size_t copy_buffer_size = 64 * 1024;
constexpr std::uint64_t writeback_step = 8 << 20;
const std::uint64_t page_size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));

std::expected<void, std::error_code> write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(detail::last_error());
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

struct Extraction {
  ZipReader& reader;
  ExtractionTree& tree;
  std::uint64_t archive_size;
  const ExtractLimits& limits;
  std::uint64_t written = 0;
  std::uint64_t in_memory_pages = 0;  // what `written` takes in the page cache, each file in whole pages
  int thrown_away_archive = -1;       // the archive's descriptor when its used space may be given back
  std::uint64_t given_back_to = 0;    // within the open entry
  DistinctNames names{};
  std::unique_ptr<unsigned char[]> buffer = std::make_unique_for_overwrite<unsigned char[]>(copy_buffer_size);

  // The whole pages of the archive the open entry has used since the last
  // call, once there are many: punched out, they leave the page cache
  // without being written. Nothing else reads them again (see
  // `used_by_open_entry`). A file system that can't punch holes keeps them.
  void give_back_used() {
    if (thrown_away_archive < 0) return;
    const auto [start, end] = reader.used_by_open_entry();
    const std::uint64_t from = (std::max(start, given_back_to) + page_size - 1) / page_size * page_size;
    const std::uint64_t to = end / page_size * page_size;
    if (to <= from || to - from < writeback_step) return;
    if (::fallocate(thrown_away_archive, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                    static_cast<off_t>(to - from)) != 0) {
      thrown_away_archive = -1;
      return;
    }
    given_back_to = to;
  }

  std::expected<void, ClientError> entry(std::uint64_t index) {
    auto info = reader.entry_info();
    if (!info)
      return std::unexpected(
          extract_error_text(reader, "invalid Zip archive: entry " + std::to_string(index) + " is damaged"));
    const std::string& name = info->raw_name;

    // The reader refuses what it can't unpack: encrypted entries and other methods.
    if (auto opened = reader.open_entry(); !opened)
      return std::unexpected(extract_error_text(reader, opened.error().text));

    if (!json::is_valid_utf8(name)) return std::unexpected(unsafe_folder_error("entry name is not UTF-8"));
    auto destination = unsafe_entry_error(fs::path(), name);
    if (!destination) return std::unexpected(std::move(destination.error()));
    const std::optional<std::uint32_t> mode = recorded_mode(*info);
    if (mode) {
      const std::uint32_t type = *mode & type_mask;
      if ((*mode & link_bits) == link_bits || (type != 0 && type != type_regular && type != type_directory))
        return std::unexpected(unsafe_folder_error(core::debug_quoted(name) + " is not a regular file or folder"));
    }
    const bool is_directory = destination->is_directory || (mode && (*mode & type_mask) == type_directory);
    destination->name = names.place(split_components(name), split_components(destination->name), !is_directory);
    const std::vector<std::string> components = split_components(destination->name);
    if (is_directory) {
      auto folder = tree.open_folders(components, components.size());
      if (!folder) return std::unexpected(std::move(folder.error()));
      return {};
    }

    auto folder = tree.open_folders(components, components.size() - 1);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto file = tree.create_extracted_entry(*folder, components);
    if (!file) return std::unexpected(std::move(file.error()));
    const fs::path shown = tree.shown_of(destination->name);
    const std::uint64_t budget = expansion_budget(archive_size, limits);
    const std::uint64_t remaining = budget - written;
    std::uint64_t copied = 0;
    std::uint64_t sent_to_disk = 0;
    while (copied <= remaining) {
      const std::uint64_t allowed = remaining + 1 - copied;
      const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(copy_buffer_size, allowed));
      auto got = reader.read(crypto::MutableByteView(buffer.get(), ask));
      if (!got) return std::unexpected(read_failure(got.error().text, shown));
      if (*got == 0) break;
      if (auto ok = write_all(file->fd(), buffer.get(), *got); !ok)
        return std::unexpected(detail::io_error("writing", shown, ok.error()));
      copied += *got;
      // A large file's data starts on its way to the disk as it is written,
      // so that the flush at the end has little left to wait for.
      if (copied - sent_to_disk >= writeback_step) {
        ::sync_file_range(file->fd(), static_cast<off_t>(sent_to_disk), static_cast<off_t>(copied - sent_to_disk),
                          SYNC_FILE_RANGE_WRITE);
        sent_to_disk = copied;
        give_back_used();
      }
    }
    if (auto refused = folder_tally_refusal(FolderTally{0, written + copied}, archive_size, limits))
      return std::unexpected(size_limit_error(*refused));
    // The reader stops at the recorded size; data that ends before it is cut off.
    if (copied != info->declared_size)
      return std::unexpected(damaged_archive(shown, "its data ends before its recorded size"));
    give_back_used();
    given_back_to = 0;
    if (auto closed = reader.close_entry(); !closed) return std::unexpected(read_failure(closed.error().text, shown));
    // The rest of a large file's data starts on its way to the disk; the
    // flush of the whole folder waits for it. A small file's is left to that
    // flush, which writes many small files together: started one by one,
    // each would be a request of its own to the disk.
    if (copied >= writeback_step && copied > sent_to_disk)
      ::sync_file_range(file->fd(), static_cast<off_t>(sent_to_disk), 0, SYNC_FILE_RANGE_WRITE);
    // A late write error can show only here.
    if (const std::error_code code = file->close_checked())
      return std::unexpected(detail::io_error("writing", shown, code));
    written += copied;
    in_memory_pages += (copied + page_size - 1) / page_size;
    return {};
  }

  ClientError read_failure(std::string_view why, const fs::path& shown) const {
    if (const std::error_code failure = reader.io_failure())
      return ClientError::io(failure, "reading the folder archive: " + failure.message());
    return damaged_archive(shown, why);
  }

  // The archive came out of a file whose signature was checked: data that
  // fails its own check (a CRC, a length) is how the sender packed it.
  static ClientError damaged_archive(const fs::path& shown, std::string_view why) {
    return ClientError::artifact("the sender's folder archive is damaged: " + display_path(shown) + ": " +
                                 std::string(why));
  }
};

// The output folder, open, once nothing is found under the destination's
// name: a clash is known before anything is unpacked, and the final move,
// which never replaces anything, still guards against one that comes later.
std::expected<FileHandle, ClientError> open_output_folder(const fs::path& destination) {
  const fs::path parent_path = target_folder(destination);
  FileHandle parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.is_open()) return std::unexpected(detail::io_error("opening", parent_path, detail::last_error()));
  struct stat existing{};
  if (::fstatat(parent.fd(), destination.filename().c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
    return std::unexpected(ClientError::already_exists(destination));
  if (errno != ENOENT) return std::unexpected(detail::io_error("opening", destination, detail::last_error()));
  return parent;
}

}  // namespace

std::uint64_t expansion_budget(std::uint64_t archive_size, const ExtractLimits& limits) noexcept {
  std::uint64_t scaled = 0;
  if (__builtin_mul_overflow(archive_size, limits.ratio, &scaled)) scaled = UINT64_MAX;
  std::uint64_t with_slack = 0;
  if (__builtin_add_overflow(scaled, limits.slack, &with_slack)) with_slack = UINT64_MAX;
  return std::min(limits.max_total, with_slack);
}

std::optional<std::string> folder_tally_refusal(const FolderTally& tally, std::uint64_t archive_size,
                                                const ExtractLimits& limits) {
  if (tally.entries > limits.max_entries)
    return "folder has " + std::to_string(tally.entries) + " entries (limit " + std::to_string(limits.max_entries) +
           ")";
  const std::uint64_t budget = expansion_budget(archive_size, limits);
  if (tally.bytes > budget) return "folder expands beyond the size limit (" + std::to_string(budget) + " bytes)";
  return std::nullopt;
}

ClientError size_limit_error(std::string_view text) { return unsafe_folder_error(text); }

std::expected<void, ClientError> extract_folder_zip(FileHandle archive_file, std::uint64_t archive_size,
                                                    const fs::path& destination, const ExtractLimits& limits,
                                                    ArchiveAfter after) {
  auto parent = open_output_folder(destination);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto workspace = UnfinishedFolder::create(*parent, target_folder(destination), partial_prefix);
  if (!workspace) {
    if (workspace.error() == std::errc::file_exists)
      return std::unexpected(ClientError::io(workspace.error(), std::string(too_many_temp_files)));
    return std::unexpected(detail::io_error("creating", destination, workspace.error()));
  }
  if (auto movable = workspace->check_final_move(); !movable)
    return std::unexpected(detail::io_error("moving the folder to", destination, movable.error()));
  ExtractionTree tree(*workspace, destination);

  std::uint64_t in_memory = 0;
  {
    auto reader = ZipReader::open(archive_file.fd(), archive_size);
    if (!reader) {
      if (reader.error().io)
        return std::unexpected(ClientError::io(std::make_error_code(std::errc::io_error),
                                               "reading the folder archive: " + reader.error().text));
      return std::unexpected(unsafe_folder_error(reader.error().text));
    }
    if (auto refused = folder_tally_refusal(FolderTally{reader->entry_count(), 0}, archive_size, limits))
      return std::unexpected(unsafe_folder_error(*refused));

    Extraction extraction{.reader = *reader, .tree = tree, .archive_size = archive_size, .limits = limits};
    if (after == ArchiveAfter::thrown_away) extraction.thrown_away_archive = archive_file.fd();
    auto step = reader->first_entry();
    for (std::uint64_t index = 0; !step || *step; ++index) {
      if (!step)
        return std::unexpected(extract_error_text(
            *reader, step.error().text.empty() ? "invalid Zip archive: entry " + std::to_string(index) + " is damaged"
                                               : step.error().text));
      // A directory whose count field says 0xFFFF is walked to its end: the limit holds there too.
      if (index >= limits.max_entries)
        return std::unexpected(unsafe_folder_error("folder has more than " + std::to_string(limits.max_entries) +
                                                   " entries (limit " + std::to_string(limits.max_entries) + ")"));
      if (auto done = extraction.entry(index); !done) return std::unexpected(std::move(done.error()));
      step = reader->next_entry();
    }
    in_memory = extraction.in_memory_pages * page_size;
  }
  // The archive's own pages need not reach the disk: its last handle goes first.
  archive_file.close();

  // Everything on disk before the folder takes its name.
  if (auto flushed = tree.flush(in_memory); !flushed) return std::unexpected(std::move(flushed.error()));
  const std::string name = destination.filename().native();
  if (auto moved = workspace->move_to(name); !moved) {
    if (moved.error() == std::errc::file_exists) return std::unexpected(ClientError::already_exists(destination));
    return std::unexpected(detail::io_error("moving the folder to", destination, moved.error()));
  }
  // The new name must be durable too; if it cannot be, the folder goes again.
  if (::fsync(parent->fd()) != 0) {
    const std::error_code code = detail::last_error();
    detail::remove_tree_at(parent->fd(), name);
    return std::unexpected(detail::io_error("writing", destination, code));
  }
  return {};
}

}  // namespace tuq::client

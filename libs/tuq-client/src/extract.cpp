#include "tuq/client/extract.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "tuq/client/entry_names.hpp"
#include "tuq/client/temporary_file.hpp"
#include "tuq/client/unfinished_work.hpp"
#include "tuq/client/zip_archive.hpp"
#include "tuq/core/manifest.hpp"
#include "tuq/json/utf8.hpp"
#include "file_io.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

// The reader's failure: an I/O failure stays Io, anything else is the
// archive's fault.
ClientError extract_error_text(const ZipFileReader& reader, const std::string& description) {
  if (const std::error_code failure = reader.io_failure())
    return ClientError::io(failure, "reading the folder archive: " + failure.message());
  return unsafe_folder_error(description);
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

  // Opens (creating when missing) every folder of `components`, from the
  // root down, never through a link; gives the deepest folder's descriptor.
  std::expected<FileHandle, ClientError> open_folders(const std::vector<std::string>& components, std::size_t count) {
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
          return std::unexpected(detail::io_error("creating", shown, made.error()));
        }
        folders_.insert(path);
      }
      FileHandle next(::openat(current.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.is_open()) {
        if (errno == ENOTDIR || errno == ELOOP) return std::unexpected(duplicate(path));
        return std::unexpected(detail::io_error("opening", shown, detail::last_error()));
      }
      path += '/';
      current = std::move(next);
    }
    return current;
  }

  // A new file in `folder`, never an existing one and never through a link.
  std::expected<FileHandle, ClientError> create_extracted_entry(const FileHandle& folder,
                                                                const std::vector<std::string>& components) {
    std::string path;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) path += components[i] + "/";
    path += components.back();
    const std::string& name = components.back();
    if (files_.contains(path) || folders_.contains(path)) return std::unexpected(duplicate(path));
    auto file = root_.make_file(folder.fd(), name);
    if (!file) {
      if (file.error() == std::errc::file_exists) return std::unexpected(duplicate(path));
      return std::unexpected(detail::io_error("creating", shown_of(path), file.error()));
    }
    files_.insert(std::move(path));
    return std::move(*file);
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

  const UnfinishedFolder& root_;
  fs::path shown_root_;
  std::set<std::string> folders_;  // created by this extraction
  std::set<std::string> files_;
};

constexpr std::size_t copy_buffer_size = 8192;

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
  ZipFileReader& reader;
  ExtractionTree& tree;
  std::uint64_t archive_size;
  const ExtractLimits& limits;
  std::uint64_t written = 0;

  std::expected<void, ClientError> entry(std::uint64_t index) {
    auto info = reader.entry_info();
    if (!info)
      return std::unexpected(
          extract_error_text(reader, "invalid Zip archive: entry " + std::to_string(index) + " is damaged"));
    const std::string& name = info->raw_name;

    // Nothing here asks for a password, so an encrypted entry is refused as what it is.
    if (info->method == 99 || (info->flags & 1) != 0)
      return std::unexpected(extract_error_text(reader, std::string(encrypted_entry_text)));
    if (info->method != 0 && info->method != Z_DEFLATED)
      return std::unexpected(
          extract_error_text(reader, "compression method not supported: " + std::to_string(info->method)));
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
    const std::vector<std::string> components = split_components(destination->name);
    if (destination->is_directory || (mode && (*mode & type_mask) == type_directory)) {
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
    std::array<unsigned char, copy_buffer_size> buffer{};
    while (copied <= remaining) {
      const std::uint64_t allowed = remaining + 1 - copied;
      const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), allowed));
      auto got = reader.read(crypto::MutableByteView(buffer.data(), ask));
      if (!got) return std::unexpected(read_failure(got.error().text, shown));
      if (*got == 0) break;
      if (auto ok = write_all(file->fd(), buffer.data(), *got); !ok)
        return std::unexpected(detail::io_error("writing", shown, ok.error()));
      copied += *got;
    }
    if (auto refused = folder_tally_refusal(FolderTally{0, written + copied}, archive_size, limits))
      return std::unexpected(size_limit_error(*refused));
    // The reader stops at the recorded size; data that ends before it is cut off.
    if (copied != info->declared_size)
      return std::unexpected(damaged_archive(shown, "its data ends before its recorded size"));
    if (auto closed = reader.close_entry(); !closed) return std::unexpected(read_failure(closed.error().text, shown));
    // A late write error can show only here; the data is flushed to the disk once, for the whole folder.
    if (const std::error_code code = file->close_checked())
      return std::unexpected(detail::io_error("writing", shown, code));
    written += copied;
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
                                                    const fs::path& destination, const ExtractLimits& limits) {
  auto parent = open_output_folder(destination);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto workspace = UnfinishedFolder::create(*parent, partial_prefix);
  if (!workspace) {
    if (workspace.error() == std::errc::file_exists)
      return std::unexpected(ClientError::io(workspace.error(), std::string(too_many_temp_files)));
    return std::unexpected(detail::io_error("creating", destination, workspace.error()));
  }
  ExtractionTree tree(*workspace, destination);

  {
    auto reader = ZipFileReader::open(archive_file.fd(), archive_size);
    if (!reader) {
      if (reader.error().io)
        return std::unexpected(ClientError::io(std::make_error_code(std::errc::io_error),
                                               "reading the folder archive: " + reader.error().text));
      return std::unexpected(unsafe_folder_error(reader.error().text));
    }
    if (auto refused = folder_tally_refusal(FolderTally{reader->entry_count(), 0}, archive_size, limits))
      return std::unexpected(unsafe_folder_error(*refused));

    Extraction extraction{*reader, tree, archive_size, limits, 0};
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
  }
  // The archive's own pages need not reach the disk: its last handle goes first.
  archive_file.close();

  // Everything on disk before the folder takes its name: one flush of the
  // file system for all files and folders (a failed write-back of any of
  // them since the folder was opened is reported here), not one per file.
  if (::syncfs(workspace->root().fd()) != 0)
    return std::unexpected(detail::io_error("writing", destination, detail::last_error()));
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

#include "tuq/client/send/send_input.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tuq/client/folders/entry_name.hpp"
#include "tuq/client/folders/entry_names.hpp"
#include "tuq/client/folders/extract.hpp"
#include "tuq/client/folders/zip_archive.hpp"
#include "tuq/core/manifest.hpp"
#include "tuq/core/name_characters.hpp"
#include "tuq/json/utf8.hpp"
#include "tuq/threads/pool.hpp"
#include "files/file_io.hpp"
#include "folders/folder_packing.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

// What the chosen folder holds that can't be sent as it is: a problem of its
// files, at `place`, not of anything the person typed.
ClientError cannot_send(const fs::path& place, std::string text) {
  return ClientError::io_at(std::make_error_code(std::errc::operation_not_supported), std::move(text), place);
}

ClientError link_refused(const fs::path& path) {
  return cannot_send(path,
                     "cannot send " + display_path(path) + ": only regular files and folders can be sent (no links)");
}

// What a special entry is, in the person's words; nothing for a link, whose
// refusal has its own text.
std::optional<std::string_view> special_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return std::nullopt;
}

// Links, and devices, pipes and sockets, whose reading would not be a file's
// content: each refused as what it is.
ClientError entry_refused(const fs::path& path, mode_t mode) {
  if (const auto kind = special_kind(mode))
    return cannot_send(path, "cannot send " + display_path(path) + ": it is " + std::string(*kind) +
                                 ", and only regular files and folders can be sent");
  return link_refused(path);
}

// The entry's own kind, not following a link; a link when it cannot be told.
mode_t entry_mode(int folder, const std::string& name) {
  struct stat entry{};
  if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return S_IFLNK;
  return entry.st_mode;
}

using FolderId = std::pair<dev_t, ino_t>;

// A size as the window shows sizes: bytes below 1 KB, else one decimal of
// the largest unit that keeps the number at 1 or more.
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  constexpr std::array<std::string_view, 4> units{"KB", "MB", "GB", "TB"};
  auto value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < units.size()) {
    value /= 1024;
    ++unit;
  }
  const auto tenths = static_cast<std::uint64_t>(std::llround(value * 10));
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + std::string(units[unit]);
}

// The biggest file of a folder, which can always be sent on its own: a
// single file is not unpacked, so no recipient limits its size.
struct LargestFile {
  fs::path path;
  std::uint64_t size = 0;
};

// A folder whose files hold more than a recipient's program unpacks from an
// archive of its size: said with the sizes, and with the way that works.
ClientError expands_too_far(const fs::path& folder, std::uint64_t files, std::optional<std::uint64_t> archive,
                            const LargestFile& largest) {
  const std::uint64_t most = expansion_budget(archive.value_or(UINT64_MAX), open_extract_limits);
  std::string text = "cannot send " + display_path(folder) + ": its files hold " + size_text(files);
  if (archive)
    text += " but pack into " + size_text(*archive) + ", and a recipient's program unpacks at most " + size_text(most) +
            " from so small an archive";
  else
    text += ", and a recipient's program unpacks at most " + size_text(most) + " from one folder";
  if (!largest.path.empty())
    text += "; send the largest file, " + display_path(largest.path) + " (" + size_text(largest.size) + "), on its own";
  return cannot_send(folder, std::move(text));
}

// Subfolders: stored, no data, 0700; files: deflate level 6 unless their
// data does not shrink, 0600, in the large-file form; every entry dated
// 1980-01-01 00:00:00.
constexpr ZipEntryOptions directory_options{
    .method = ZipMethod::stored, .deflate_level = 0, .unix_mode = 0040700, .directory = true};
constexpr ZipEntryOptions file_options{};

}  // namespace

ClientError zip_error_text(const ZipError& error, std::error_code io_failure) {
  if (error.io && io_failure) return ClientError::io(io_failure);
  if (error.io) return ClientError::io(std::make_error_code(std::errc::io_error), "zip: " + error.text);
  return ClientError::other("zip: " + error.text);
}

namespace {

// Why an entry of a chosen folder can't be sent. A character its name may not
// hold is named with where it is, for it may not show at all.
std::string entry_refusal(std::string_view name, std::string_view reason) {
  if (const auto found = first_forbidden_character(name)) {
    return "its name holds " + core::describe_name_character(found->c) + " " + core::where_in_name(name, found->at) +
           ": rename it and choose the folder again";
  }
  char32_t last = 0;
  for (std::string_view rest = name; !rest.empty();) {
    const std::size_t length = json::next_utf8_character(rest, last);
    if (length == 0) break;
    rest.remove_prefix(length);
  }
  if (last != U' ' && core::is_space_character(last))
    return "its name ends with " + core::describe_name_character(last) + ": rename it and choose the folder again";
  return std::string(reason);
}

// The walk of one chosen folder. Everything is opened relative to the
// descriptor of the folder that holds it and never through a link, so that a
// link planted or swapped in while the walk runs is refused, not followed.
class FolderPacker {
 public:
  explicit FolderPacker(detail::PackingLine& line) : line_(line) {}

  std::expected<void, ClientError> pack(const FileHandle& folder, const fs::path& shown, const std::string& prefix) {
    struct stat info{};
    if (::fstat(folder.fd(), &info) != 0)
      return std::unexpected(detail::io_error("reading", shown, detail::last_error()));
    // A bind mount can show a folder inside itself; it is sent once or not at all.
    if (!visited_.insert({info.st_dev, info.st_ino}).second) return std::unexpected(link_refused(shown));

    auto listed = list_folder(folder, shown);
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (const auto& [name, listed_type] : *listed) {
      const fs::path entry_path = shown / name;
      if (!json::is_valid_utf8(name))
        return std::unexpected(ClientError::config(display_path(entry_path) + " has a name that is not UTF-8"));
      const std::string entry_name = prefix + name;
      if (auto reason = check_entry_name(entry_name))
        return std::unexpected(
            ClientError::config("cannot send " + display_path(entry_path) + ": " + entry_refusal(name, *reason)));
      // Refused here, not only by every recipient after the file was sent.
      if (auto refused = folder_tally_refusal(FolderTally{.entries = ++tally_.entries, .bytes = 0}, 0, no_budget))
        return std::unexpected(ClientError::config("cannot send " + display_path(entry_path) + ": " + *refused));
      // The listing's type spares a look at the entry; what is opened is checked again.
      unsigned char type = listed_type;
      mode_t mode = 0;
      if (type == DT_UNKNOWN) {
        struct stat entry{};
        if (::fstatat(folder.fd(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
          return std::unexpected(detail::io_error("reading", entry_path, detail::last_error()));
        mode = entry.st_mode;
        type = S_ISDIR(entry.st_mode) ? DT_DIR : S_ISREG(entry.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        if (auto added = add_folder(folder, name, entry_path, entry_name); !added) return added;
      } else if (type == DT_REG) {
        if (auto added = add_file(folder, name, entry_path, entry_name); !added) return added;
      } else {
        return std::unexpected(entry_refused(entry_path, mode != 0 ? mode : entry_mode(folder.fd(), name)));
      }
    }
    return {};
  }

 private:
  struct Listed {
    std::string name;
    unsigned char type = DT_UNKNOWN;  // as the listing gives it
  };

  static std::expected<std::vector<Listed>, ClientError> list_folder(const FileHandle& folder, const fs::path& shown) {
    const int listing_fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return std::unexpected(detail::io_error("listing", shown, detail::last_error()));
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
      const std::error_code code = detail::last_error();
      ::close(listing_fd);
      return std::unexpected(detail::io_error("listing", shown, code));
    }
    std::vector<Listed> names;
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (!entry) break;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.push_back({std::string(name), entry->d_type});
    }
    const std::error_code code = detail::last_error();
    ::closedir(listing);
    if (code) return std::unexpected(detail::io_error("listing", shown, code));
    // Byte order of the UTF-8 names (std::string compares its bytes as unsigned).
    std::ranges::stable_sort(names, {}, &Listed::name);
    return names;
  }

  std::expected<void, ClientError> add_folder(const FileHandle& parent, const std::string& name, const fs::path& shown,
                                              const std::string& entry_name) {
    FileHandle folder(::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.is_open()) {
      if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(link_refused(shown));
      return std::unexpected(detail::io_error("opening", shown, detail::last_error()));
    }
    if (auto added = line_.add_folder(entry_name + "/"); !added) return added;
    return pack(folder, shown, entry_name + "/");
  }

  std::expected<void, ClientError> add_file(const FileHandle& parent, const std::string& name, const fs::path& shown,
                                            const std::string& entry_name) {
    // Non-blocking, so that a pipe swapped in after the check cannot stall the open.
    FileHandle file(::openat(parent.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.is_open()) {
      if (errno == ELOOP) return std::unexpected(link_refused(shown));
      return std::unexpected(detail::io_error("opening", shown, detail::last_error()));
    }
    struct stat info{};
    if (::fstat(file.fd(), &info) != 0)
      return std::unexpected(detail::io_error("reading", shown, detail::last_error()));
    if (!S_ISREG(info.st_mode)) return std::unexpected(entry_refused(shown, info.st_mode));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    files_ += size;
    if (size > largest_.size) largest_ = {.path = shown, .size = size};
    // However well they pack, files beyond what any archive may unpack to
    // are refused before more is written.
    if (files_ > open_extract_limits.max_total)
      return std::unexpected(expands_too_far(root_, files_, std::nullopt, largest_));
    return line_.add_file(entry_name, std::move(file), detail::opened_state(info), shown);
  }

 public:
  void set_root(const fs::path& root) { root_ = root; }
  [[nodiscard]] std::uint64_t files() const noexcept { return files_; }
  [[nodiscard]] const LargestFile& largest() const noexcept { return largest_; }

 private:
  // The entry count alone; the byte budget depends on the finished archive.
  static constexpr ExtractLimits no_budget{.max_entries = open_extract_limits.max_entries,
                                           .max_total = UINT64_MAX,
                                           .ratio = UINT64_MAX,
                                           .slack = UINT64_MAX};

  detail::PackingLine& line_;
  FolderTally tally_;
  std::uint64_t files_ = 0;  // the bytes of the files so far, as their sizes say
  LargestFile largest_;
  fs::path root_;
  std::set<FolderId> visited_;
};

// Whether the chosen path is a folder. A link chosen itself is what the
// person meant to send (a ~/Documents kept on another disk): one that names
// a folder is packed as that folder, while links inside it stay refused.
std::expected<bool, ClientError> is_chosen_folder(const fs::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0)
    return std::unexpected(detail::io_error("reading", path, detail::last_error()));
  if (!S_ISLNK(info.st_mode)) return S_ISDIR(info.st_mode);
  struct stat named{};
  if (::stat(path.c_str(), &named) != 0) return false;
  return S_ISDIR(named.st_mode);
}

// Whether a failure's place is the temporary folder or below it. The
// archive's own writes name no place: the archive lies there.
bool in_folder(const fs::path& where, const fs::path& folder) {
  if (where.empty()) return true;
  const fs::path inside = where.lexically_normal().lexically_relative(folder.lexically_normal());
  return !inside.empty() && *inside.begin() != "..";
}

// A sent folder is packed in the system's temporary folder, whose disk may
// be full while the output's has room: a full disk there is said as that
// folder's, with what to do about it. A failure elsewhere (the program's
// notes of its work, kept with its state) keeps the place it names.
ClientError in_temporary_folder(ClientError error, const fs::path& temp_folder) {
  const auto* failed = error.get_if<ClientError::Io>();
  if (failed == nullptr || (failed->code != std::errc::no_space_on_device && failed->code.value() != EDQUOT) ||
      !in_folder(failed->where, temp_folder))
    return error;
  return ClientError::io_at(failed->code,
                            "the system's temporary folder " + display_path(temp_folder) +
                                " is full: " + failed->code.message() +
                                " (a folder is packed there before it is sent; free some space there and try again)",
                            temp_folder);
}

std::expected<UnfinishedFile, ClientError> pack_into(const fs::path& path, UnfinishedFile archive) {
  // The chosen path alone may be a link to the folder; everything below is
  // opened without following one.
  FileHandle folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) {
    if (errno == ELOOP || errno == ENOTDIR)
      return std::unexpected(ClientError::config(display_path(path) + " is not a folder"));
    return std::unexpected(detail::io_error("opening", path, detail::last_error()));
  }
  auto writer = ZipWriter::open(archive.fd());
  if (!writer) return std::unexpected(zip_error_text(writer.error(), {}));
  detail::PackingLine line(*writer, threads::worker_count(), directory_options, file_options);
  FolderPacker packer(line);
  packer.set_root(path);
  if (auto packed = packer.pack(folder, path, ""); !packed)
    return std::unexpected(line.fail(std::move(packed.error())));
  auto bytes = line.finish();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto finished = writer->finish(); !finished)
    return std::unexpected(zip_error_text(finished.error(), writer->io_failure()));
  struct stat written{};
  if (::fstat(archive.fd(), &written) != 0)
    return std::unexpected(detail::io_error("writing", archive.path(), detail::last_error()));
  const auto archive_size = static_cast<std::uint64_t>(written.st_size);
  if (*bytes > expansion_budget(archive_size, open_extract_limits))
    return std::unexpected(expands_too_far(path, *bytes, archive_size, packer.largest()));
  // Not flushed to the disk: the archive is read back at once and deleted
  // after the seal, whose protected file is what must last.
  return archive;
}

// What the user chose, looked at without reading it: "project/" names the
// folder project, as a file dialog or a shell hands it over.
struct ChosenInput {
  fs::path path;
  std::string file_name;
  bool folder = false;
};

std::expected<ChosenInput, ClientError> look_at_input(const fs::path& chosen) {
  fs::path path = chosen;
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  auto file_name = input_file_name(path);
  if (!file_name) return std::unexpected(std::move(file_name.error()));
  auto folder = is_chosen_folder(path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return ChosenInput{.path = std::move(path), .file_name = std::move(*file_name), .folder = *folder};
}

// The name the manifest holds: a folder travels as one archive.
std::string sealed_name_of(const ChosenInput& input) {
  return input.folder ? input.file_name + ".zip" : input.file_name;
}

std::optional<std::string> name_refusal(const ChosenInput& input, std::string_view sealed_name) {
  auto fault = core::sent_file_name_fault(sealed_name);
  if (!fault) return std::nullopt;
  return unsendable_name_text(input.file_name, *fault, input.folder);
}

// A folder's protected file is named after the whole folder name; a file's
// replaces its extension.
fs::path default_output_of(const ChosenInput& input) {
  if (!input.folder) return default_protected_path(input.path);
  fs::path output = input.path;
  output.replace_filename(input.file_name + ".tuq");
  return output;
}

}  // namespace

fs::path default_protected_path(const fs::path& input) {
  fs::path output = input;
  const std::string name = input.filename().native();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    output.replace_filename(name + ".tuq");
  } else {
    output.replace_filename(name.substr(0, dot) + ".tuq");
  }
  return output;
}

std::expected<UnfinishedFile, ClientError> zip_folder_into(const fs::path& path, const fs::path& temp_folder) {
  auto folder = is_chosen_folder(path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!*folder) return std::unexpected(ClientError::config(display_path(path) + " is not a folder"));
  auto archive = UnfinishedFile::create_named(temp_folder, folder_archive_prefix);
  if (!archive) return std::unexpected(in_temporary_folder(std::move(archive.error()), temp_folder));
  // On failure the archive is dropped with the error, which deletes it.
  auto packed = pack_into(path, std::move(*archive));
  if (!packed) return std::unexpected(in_temporary_folder(std::move(packed.error()), temp_folder));
  return packed;
}

std::expected<UnfinishedFile, ClientError> zip_folder(const fs::path& path) {
  std::error_code failure;
  fs::path temp_folder = fs::temp_directory_path(failure);
  if (failure) return std::unexpected(ClientError::io(failure, "finding the temporary folder: " + failure.message()));
  return zip_folder_into(path, temp_folder);
}

std::expected<fs::path, ClientError> default_send_output(const fs::path& chosen) {
  auto input = look_at_input(chosen);
  if (!input) return std::unexpected(std::move(input.error()));
  return default_output_of(*input);
}

std::expected<PreparedInput, ClientError> prepare_send_input(const fs::path& chosen,
                                                             const std::optional<std::string>& name_override) {
  auto input = look_at_input(chosen);
  if (!input) return std::unexpected(std::move(input.error()));
  // The name the manifest will hold keeps its rule before anything is read or packed.
  const std::string sealed_name = name_override.value_or(sealed_name_of(*input));
  if (auto refusal = name_refusal(*input, sealed_name)) return std::unexpected(ClientError::config(*refusal));
  if (!input->folder)
    return PreparedInput{.source = input->path,
                         .name = sealed_name,
                         .default_output = default_output_of(*input),
                         .content_type = {},
                         .temp_archive = {}};

  auto archive = zip_folder(input->path);
  if (!archive) return std::unexpected(std::move(archive.error()));
  PreparedInput prepared;
  prepared.source = archive->path();
  prepared.name = sealed_name;
  prepared.default_output = default_output_of(*input);
  prepared.content_type = std::string(core::folder_content_type);
  prepared.temp_archive = std::move(*archive);
  return prepared;
}

std::optional<std::string> chosen_input_refusal(const fs::path& chosen) {
  auto input = look_at_input(chosen);
  if (!input) {
    // A path without a usable name is refused for its name too; any other
    // failure to look at it is the send's to report.
    if (input.error().kind() == ClientErrorKind::Config) return input.error().get_if<ClientError::Config>()->message;
    return std::nullopt;
  }
  return name_refusal(*input, sealed_name_of(*input));
}

std::string unsendable_name_text(std::string_view name, std::string_view fault, bool folder) {
  return "\"" + core::shown_name(name) + "\" can't be sent: its name " + std::string(fault) + ": rename the " +
         (folder ? "folder" : "file") + " and choose it again";
}

std::expected<std::string, ClientError> input_file_name(const std::filesystem::path& input) {
  const std::filesystem::path name = input.filename();
  if (name.empty() || name == "." || name == ".." || !json::is_valid_utf8(name.native()))
    return std::unexpected(ClientError::config("input has no usable file name"));
  return name.native();
}

}  // namespace tuq::client

/*
 * Turns the path the user chose into an input ready to send. A path that is no folder goes through
 * unopened, while a folder is first packed into a zip in a temporary file that the result owns.
 * look_at_input settles path, name and kind; zip_folder then leads through pack_into to
 * FolderPacker, which walks the tree depth first and feeds one ZipFileWriter. The order at the end
 * matters: the archive is finished, then its size is measured, the byte budget is checked against
 * that size, and the file is synced.
 */
#include "tuq/client/send_input.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tuq/client/entry_names.hpp"
#include "tuq/client/extract.hpp"
#include "tuq/client/zip_archive.hpp"
#include "tuq/core/manifest.hpp"
#include "tuq/json/utf8.hpp"
#include "file_io.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

// Also the answer for devices, pipes, sockets and a folder met twice, so the text says what can be
// sent, not what was found.
ClientError link_refused(const fs::path& path) {
  return ClientError::config("cannot send " + display_path(path) +
                             ": only regular files and folders can be sent (no links)");
}

using FolderId = std::pair<dev_t, ino_t>;

// Subfolders: stored, no data, 0700; files: deflate level 6, 0600, in the
// large-file form; every entry dated 1980-01-01 00:00:00.
constexpr ZipEntryOptions directory_options{.deflate_level = 0, .unix_mode = 0040700, .directory = true};
// Takes the defaults of ZipEntryOptions, so a change to those defaults changes how files are
// stored here.
constexpr ZipEntryOptions file_options{};

}  // namespace

// Prefers the system's own error code when the writer kept one. An I/O error without a code
// becomes the general io_error with the zip text, and whatever is not I/O, such as a broken format
// limit, becomes Other.
ClientError zip_error_text(const ZipError& error, std::error_code io_failure) {
  if (error.io && io_failure) return ClientError::io(io_failure);
  if (error.io) return ClientError::io(std::make_error_code(std::errc::io_error), "zip: " + error.text);
  return ClientError::other("zip: " + error.text);
}

namespace {

// The walk of one chosen folder. Everything is opened relative to the
// descriptor of the folder that holds it and never through a link, so that a
// link planted or swapped in while the walk runs is refused, not followed.
class FolderPacker {
 public:
  // The writer is borrowed and must outlive the packer.
  explicit FolderPacker(ZipFileWriter& writer) : writer_(writer) {}

  // Calls itself through add_folder for each subfolder. `prefix` is empty for the chosen folder
  // and otherwise ends in a slash; `shown` serves messages only, since files are reached through
  // `folder`. One descriptor per level stays open while the walk is below it.
  std::expected<void, ClientError> pack(const FileHandle& folder, const fs::path& shown, const std::string& prefix) {
    struct stat info{};
    // Asks the open descriptor, not the path, so the identity noted is that of the folder really
    // being walked.
    if (::fstat(folder.fd(), &info) != 0)
      return std::unexpected(detail::io_error("reading", shown, detail::last_error()));
    // A bind mount can show a folder inside itself; it is sent once or not at all.
    if (!visited_.insert({info.st_dev, info.st_ino}).second) return std::unexpected(link_refused(shown));

    // The names are collected and the listing closed before any entry is opened, so a deep tree
    // does not hold a second descriptor per level.
    auto names = list_folder(folder, shown);
    if (!names) return std::unexpected(std::move(names.error()));
    for (const std::string& name : *names) {
      const fs::path entry_path = shown / name;
      if (!json::is_valid_utf8(name))
        return std::unexpected(ClientError::config(display_path(entry_path) + " has a name that is not UTF-8"));
      // With prefix "docs/" and name "a.txt" the entry is "docs/a.txt"; the checks below see this
      // whole name, not just its last part.
      const std::string entry_name = prefix + name;
      if (auto reason = check_entry_name(entry_name))
        return std::unexpected(
            ClientError::config("cannot send " + display_path(entry_path) + ": " + std::string(*reason)));
      // Refused here, not only by every recipient after the file was sent.
      if (auto refused = folder_tally_refusal(FolderTally{++tally_.entries, 0}, 0, no_budget))
        return std::unexpected(ClientError::config("cannot send " + display_path(entry_path) + ": " + *refused));
      // Looks at the entry itself, not at a link's target. The answer only picks the way to open
      // it: the name may point elsewhere a moment later, so add_folder and add_file test again
      // while opening.
      struct stat entry{};
      if (::fstatat(folder.fd(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(detail::io_error("reading", entry_path, detail::last_error()));
      if (S_ISDIR(entry.st_mode)) {
        if (auto added = add_folder(folder, name, entry_path, entry_name); !added) return added;
      } else if (S_ISREG(entry.st_mode)) {
        if (auto added = add_file(folder, name, entry_path, entry_name); !added) return added;
      } else {
        // Links, and devices, pipes and sockets, whose reading would not be a file's content.
        return std::unexpected(link_refused(entry_path));
      }
    }
    return {};
  }

 private:
  // Gives the names in a folder without "." and "..", sorted, so that the order of entries does
  // not depend on the order in which the file system lists them.
  static std::expected<std::vector<std::string>, ClientError> list_folder(const FileHandle& folder,
                                                                          const fs::path& shown) {
    // closedir closes the descriptor it was given, so the listing gets one of its own; with
    // folder.fd() the caller's handle would be closed underneath it. Opening "." anew also gives
    // the listing its own read position.
    const int listing_fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return std::unexpected(detail::io_error("listing", shown, detail::last_error()));
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
      // Kept before close, which may overwrite errno.
      const std::error_code code = detail::last_error();
      ::close(listing_fd);
      return std::unexpected(detail::io_error("listing", shown, code));
    }
    std::vector<std::string> names;
    while (true) {
      // readdir returns null both at the end and on failure, and errno alone tells them apart. It
      // is cleared in each round because storing a name may set it.
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (!entry) break;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    // Taken before closedir can change errno. After a normal end it is zero and the test below
    // passes.
    const std::error_code code = detail::last_error();
    ::closedir(listing);
    if (code) return std::unexpected(detail::io_error("listing", shown, code));
    // Byte order of the UTF-8 names (std::string compares its bytes as unsigned).
    std::ranges::stable_sort(names);
    return names;
  }

  // Opens the subfolder, writes its own entry and then packs what is in it.
  std::expected<void, ClientError> add_folder(const FileHandle& parent, const std::string& name, const fs::path& shown,
                                              const std::string& entry_name) {
    FileHandle folder(::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.is_open()) {
      // What stands here is a link, or something that stopped being a folder since it was looked
      // at; both get the same refusal.
      if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(link_refused(shown));
      return std::unexpected(detail::io_error("opening", shown, detail::last_error()));
    }
    // The trailing slash is how a zip marks a folder. The entry comes before the contents, so an
    // empty folder is in the archive too.
    if (auto added = writer_.start_entry(entry_name + "/", directory_options); !added)
      return std::unexpected(failed(added.error()));
    // Goes on from the descriptor just opened, so renaming the folder meanwhile cannot lead the
    // walk elsewhere.
    return pack(folder, shown, entry_name + "/");
  }

  // Streams one file into the archive through a fixed buffer, so memory use does not grow with the
  // file's size.
  std::expected<void, ClientError> add_file(const FileHandle& parent, const std::string& name, const fs::path& shown,
                                            const std::string& entry_name) {
    // Non-blocking, so that a pipe swapped in after the check cannot stall the open.
    FileHandle file(::openat(parent.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.is_open()) {
      // With O_NOFOLLOW, opening a link fails with ELOOP.
      if (errno == ELOOP) return std::unexpected(link_refused(shown));
      return std::unexpected(detail::io_error("opening", shown, detail::last_error()));
    }
    struct stat info{};
    // The earlier look was at the name; this one is at the file that was opened, and it comes
    // before an entry is started.
    if (::fstat(file.fd(), &info) != 0)
      return std::unexpected(detail::io_error("reading", shown, detail::last_error()));
    if (!S_ISREG(info.st_mode)) return std::unexpected(link_refused(shown));
    if (auto started = writer_.start_entry(entry_name, file_options); !started)
      return std::unexpected(failed(started.error()));
    std::array<std::uint8_t, 8192> buffer{};
    while (true) {
      const ssize_t got = ::read(file.fd(), buffer.data(), buffer.size());
      if (got < 0) {
        // A signal arrived before any byte was read; the read is simply repeated.
        if (errno == EINTR) continue;
        return std::unexpected(detail::io_error("reading", shown, detail::last_error()));
      }
      if (got == 0) break;
      // Counts uncompressed bytes, which pack_into later sets against the size of the finished
      // archive.
      tally_.bytes += static_cast<std::uint64_t>(got);
      if (auto written = writer_.write(crypto::ByteView(buffer.data(), static_cast<std::size_t>(got))); !written)
        return std::unexpected(failed(written.error()));
    }
    return {};
  }

 public:
  // The bytes of all files, checked against the budget once the archive's size is known.
  [[nodiscard]] const FolderTally& tally() const noexcept { return tally_; }

 private:
  // The entry count alone; the byte budget depends on the finished archive.
  static constexpr ExtractLimits no_budget{.max_entries = open_extract_limits.max_entries,
                                           .max_total = UINT64_MAX,
                                           .ratio = UINT64_MAX,
                                           .slack = UINT64_MAX};

  ZipFileWriter& writer_;
  // Entries are counted in pack, files and folders alike, and bytes in add_file.
  FolderTally tally_;

  ClientError failed(const ZipError& error) const { return zip_error_text(error, writer_.io_failure()); }
  // Device and inode together, because an inode number is unique only within its file system.
  // Files are not entered here.
  std::set<FolderId> visited_;
};

// The chosen path's own metadata; a folder only when it is a folder and no link.
std::expected<bool, ClientError> is_plain_folder(const fs::path& path) {
  // lstat does not follow a link in the last component, so a link to a folder answers false.
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0)
    return std::unexpected(detail::io_error("reading", path, detail::last_error()));
  return S_ISDIR(info.st_mode);
}

// Owns the archive while it is filled and hands it back only when all steps succeeded.
std::expected<UnfinishedFile, ClientError> pack_into(const fs::path& path, UnfinishedFile archive) {
  // is_plain_folder judged the name earlier; these flags make the open itself fail if a link or a
  // file has taken its place.
  FileHandle folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.is_open()) {
    if (errno == ELOOP || errno == ENOTDIR)
      return std::unexpected(ClientError::config(display_path(path) + " is not a folder"));
    return std::unexpected(detail::io_error("opening", path, detail::last_error()));
  }
  auto writer = ZipFileWriter::open(archive.fd());
  // No writer exists yet that could be asked for a system error, hence the empty code.
  if (!writer) return std::unexpected(zip_error_text(writer.error(), {}));
  FolderPacker packer(*writer);
  // The empty prefix leaves the chosen folder's own name out: project/src/a.c becomes the entries
  // "src/" and "src/a.c".
  if (auto packed = packer.pack(folder, path, ""); !packed) return std::unexpected(std::move(packed.error()));
  // Must come before the size is taken, since a zip ends with its directory of entries.
  if (auto finished = writer->finish(); !finished)
    return std::unexpected(zip_error_text(finished.error(), writer->io_failure()));
  struct stat written{};
  if (::fstat(archive.fd(), &written) != 0)
    return std::unexpected(detail::io_error("writing", archive.path(), detail::last_error()));
  // The entry count is passed as 0 because pack already checked it entry by entry; here the bytes
  // are weighed against the archive's size, under the limits used for opening.
  if (auto refused = folder_tally_refusal(FolderTally{0, packer.tally().bytes},
                                          static_cast<std::uint64_t>(written.st_size), open_extract_limits))
    return std::unexpected(ClientError::config("cannot send " + display_path(path) + ": " + *refused));
  // Brings out write errors the system had put off, before the archive is handed on as complete.
  if (::fsync(archive.fd()) != 0)
    return std::unexpected(detail::io_error("writing", archive.path(), detail::last_error()));
  return archive;
}

// What the user chose, looked at without reading it: "project/" names the
// folder project, as a file dialog or a shell hands it over.
struct ChosenInput {
  // Without trailing slashes, so that its last component is the chosen name.
  fs::path path;
  std::string file_name;
  bool folder = false;
};

// Strips trailing slashes first: "project/" has no file name and becomes "project". That also
// matters for lstat, which would follow a link written with a slash at its end. The root "/" has
// no relative part, which stops the loop, since its parent is itself; input_file_name then refuses
// it.
std::expected<ChosenInput, ClientError> look_at_input(const fs::path& chosen) {
  fs::path path = chosen;
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  auto file_name = input_file_name(path);
  if (!file_name) return std::unexpected(std::move(file_name.error()));
  auto folder = is_plain_folder(path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return ChosenInput{std::move(path), std::move(*file_name), *folder};
}

// A folder's protected file is named after the whole folder name; a file's
// replaces its extension.
fs::path default_output_of(const ChosenInput& input) {
  // A folder "release.v2" gives "release.v2.tuq", where the rule for files would cut it to
  // "release.tuq".
  if (!input.folder) return default_protected_path(input.path);
  fs::path output = input.path;
  output.replace_filename(input.file_name + ".tuq");
  return output;
}

}  // namespace

// Only the last extension goes: "report.pdf" gives "report.tuq" and "a.tar.gz" gives "a.tar.tuq".
// Without a dot, or with just a leading one, the name is kept whole, so ".profile" gives
// ".profile.tuq" and not a bare ".tuq".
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

// Checks the path before creating the archive, so a wrong choice leaves no temporary file behind.
std::expected<UnfinishedFile, ClientError> zip_folder_into(const fs::path& path, const fs::path& temp_folder) {
  auto folder = is_plain_folder(path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!*folder) return std::unexpected(ClientError::config(display_path(path) + " is not a folder"));
  auto archive = UnfinishedFile::create_named(temp_folder, folder_archive_prefix);
  if (!archive) return std::unexpected(std::move(archive.error()));
  // On failure the archive is dropped with the error, which deletes it.
  return pack_into(path, std::move(*archive));
}

std::expected<UnfinishedFile, ClientError> zip_folder(const fs::path& path) {
  // Passing an error code selects the overload that reports failure instead of throwing.
  std::error_code failure;
  fs::path temp_folder = fs::temp_directory_path(failure);
  if (failure) return std::unexpected(ClientError::io(failure, "finding the temporary folder: " + failure.message()));
  return zip_folder_into(path, temp_folder);
}

// Uses the same two steps as prepare_send_input, so it names the same output without packing a
// folder.
std::expected<fs::path, ClientError> default_send_output(const fs::path& chosen) {
  auto input = look_at_input(chosen);
  if (!input) return std::unexpected(std::move(input.error()));
  return default_output_of(*input);
}

// The override replaces only the name that is sent. A folder "project" is sent as "project.zip"
// with "project.tuq" as default output; an override is taken as it is, with no ".zip" added.
std::expected<PreparedInput, ClientError> prepare_send_input(const fs::path& chosen,
                                                             const std::optional<std::string>& name_override) {
  auto input = look_at_input(chosen);
  if (!input) return std::unexpected(std::move(input.error()));
  if (!input->folder)
    return PreparedInput{input->path, name_override.value_or(input->file_name), default_output_of(*input), {}, {}};

  auto archive = zip_folder(input->path);
  if (!archive) return std::unexpected(std::move(archive.error()));
  PreparedInput prepared;
  // Read before the archive is moved below. The path stays good only while temp_archive lives,
  // because dropping that deletes the file.
  prepared.source = archive->path();
  prepared.name = name_override.value_or(input->file_name + ".zip");
  prepared.default_output = default_output_of(*input);
  prepared.content_type = std::string(core::folder_content_type);
  prepared.temp_archive = std::move(*archive);
  return prepared;
}

// Refuses a path whose last component is empty, "." or "..", or not UTF-8, as none of these can
// serve as a name for the recipient.
std::expected<std::string, ClientError> input_file_name(const std::filesystem::path& input) {
  const std::filesystem::path name = input.filename();
  if (name.empty() || name == "." || name == ".." || !json::is_valid_utf8(name.native()))
    return std::unexpected(ClientError::config("input has no usable file name"));
  return name.native();
}

}  // namespace tuq::client

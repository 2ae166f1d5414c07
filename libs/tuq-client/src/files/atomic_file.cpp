#include "tuq/client/files/atomic_file.hpp"

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>

#include "file_io.hpp"
#include "tuq/client/files/temporary_file.hpp"

namespace tuq::client {
namespace fs = std::filesystem;

std::expected<void, ClientError> create_private_folders(const fs::path& folder) {
  // A folder that can't be made below a read-only one is that folder's
  // refusal: the window names the folder that is read-only.
  const auto failed = [](const fs::path& path, std::error_code code) {
    const fs::path where = code == std::errc::read_only_file_system ? path.parent_path() : path;
    return std::unexpected(ClientError::io_at(code, "creating " + path.string() + ": " + code.message(), where));
  };
  fs::path prefix;
  for (const fs::path& part : folder) {
    prefix /= part;
    if (part == prefix.root_path() || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return failed(prefix, detail::last_error());
    struct stat info{};
    if (::stat(prefix.c_str(), &info) != 0) return failed(prefix, detail::last_error());
    if (!S_ISDIR(info.st_mode)) return failed(prefix, std::make_error_code(std::errc::not_a_directory));
  }
  return check_private_folder(folder.has_filename() ? folder : folder.parent_path(), FolderLink::refused);
}

namespace {

class SharedFolderCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tuq.shared-folder"; }
  std::string message(int) const override { return "other users can reach this folder"; }
};

class OpenDiskCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tuq.open-disk"; }
  std::string message(int) const override { return "this disk keeps no permissions"; }
};

}  // namespace

std::error_code shared_folder_refusal() {
  static const SharedFolderCategory category;
  return {1, category};
}

std::error_code disk_without_permissions_refusal() {
  static const OpenDiskCategory category;
  return {1, category};
}

std::string disk_without_permissions_text(std::string_view disk) {
  return "This disk (" + std::string(disk) +
         ") doesn't keep files private to you: anyone who uses this computer could read what is saved there. "
         "Choose a folder on this computer's own disk.";
}

std::expected<void, ClientError> check_private_folder(const fs::path& folder, FolderLink link) {
  // However the folder came to be there: a link in its place could lead the
  // files anywhere, and another user who owns or can write to it could swap
  // or read what is written there.
  auto held = HeldFolder::open_private(folder, link);
  if (!held) return std::unexpected(std::move(held.error()));
  return {};
}

namespace {

ClientError writing_failure(const fs::path& target, std::error_code code) {
  if (is_work_notes_failure(code)) return work_notes_error(code);
  return ClientError::io(code, "writing " + display_path(target) + ": " + code.message());
}

}  // namespace

std::expected<void, AtomicWriteFailure> write_file_atomically(const fs::path& target, crypto::ByteView content,
                                                              ReplaceExisting replace, crypto::RandomSource& random) {
  using Step = AtomicWriteFailure::Step;
  const auto failed = [](Step step, ClientError error) {
    return std::unexpected(AtomicWriteFailure{.step = step, .error = std::move(error)});
  };
  const fs::path folder = target_folder(target);
  if (auto made = create_private_folders(folder); !made) return failed(Step::folder, std::move(made.error()));
  // A state file whose new name did not last leaves the one before it, whole,
  // which is what the program read until now: the flush is tried, and its
  // failure does not undo a save that has taken place.
  const format::WholeFile how{
      .mode = 0600, .umask = format::Umask::applies, .replace = replace, .flush = format::FolderFlush::best_effort};
  auto written = format::write_whole_file(target, content, how, random);
  if (written) return {};
  const std::error_code code = written.error().code;
  switch (written.error().step) {
    case format::WholeFileFailure::Step::temp_file:
      return failed(Step::temp_file, detail::temporary_file_failure(folder, code));
    case format::WholeFileFailure::Step::write: return failed(Step::write, writing_failure(target, code));
    case format::WholeFileFailure::Step::move:
    case format::WholeFileFailure::Step::folder_flush: break;
  }
  if (is_work_notes_failure(code)) return failed(Step::rename, work_notes_error(code));
  return failed(Step::rename, ClientError::io(code, "replacing " + display_path(target) + ": " + code.message()));
}

}  // namespace tuq::client

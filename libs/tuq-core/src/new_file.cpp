#include "tuq/core/new_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "tuq/format/files.hpp"

namespace tuq::core {

namespace fs = std::filesystem;

CoreResult<void> write_new_file(const fs::path& target, crypto::ByteView content, NewFileAccess access,
                                crypto::RandomSource& random) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const mode_t mode = access == NewFileAccess::owner_only ? 0600 : 0644;
  auto temp = format::create_temporary_file(folder, mode, random);
  if (!temp) return std::unexpected(CoreError(temp.error()));
  if (auto written = format::write_all_and_sync(temp->fd(), content); !written)
    return std::unexpected(CoreError(written.error()));
  if (const std::error_code closed = temp->file().close_checked()) return std::unexpected(CoreError(closed));
  if (auto moved = format::rename_no_replace_at(AT_FDCWD, temp->path(), AT_FDCWD, target); !moved)
    return std::unexpected(CoreError(moved.error()));
  (void)temp->keep();
  // Until the folder is on the disk the new name may vanish in a crash: a
  // file that is not known to last is not reported as written.
  if (auto synced = format::sync_folder(folder); !synced) {
    ::unlink(target.c_str());
    return std::unexpected(CoreError(synced.error()));
  }
  return {};
}

}  // namespace tuq::core

#include "tuq/core/new_file.hpp"

#include "tuq/format/files.hpp"

namespace tuq::core {

CoreResult<void> write_new_file(const std::filesystem::path& target, crypto::ByteView content, NewFileAccess access,
                                crypto::RandomSource& random) {
  // A key that is not known to last is not reported as written: a folder
  // that cannot be flushed takes the new file back.
  const format::WholeFile how{.mode = access == NewFileAccess::owner_only ? 0600U : 0644U,
                              .umask = format::Umask::applies,
                              .replace = format::ReplaceExisting::no,
                              .flush = format::FolderFlush::required};
  if (auto written = format::write_whole_file(target, content, how, random); !written)
    return std::unexpected(CoreError(written.error().code));
  return {};
}

}  // namespace tuq::core

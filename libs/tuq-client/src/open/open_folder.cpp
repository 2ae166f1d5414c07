#include "tuq/client/open/open_folder.hpp"

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tuq/client/files/held_folder.hpp"
#include "tuq/client/folders/entry_name.hpp"
#include "tuq/format/io.hpp"
#include "tuq/json/codec.hpp"
#include "files/file_io.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

bool is_drive_prefix(std::string_view name) noexcept {
  if (name.size() < 2 || name[1] != ':') return false;
  const char letter = name[0];
  return (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
}

// The name of the folder a folder archive unpacks to: without one final ".zip".
std::string_view folder_name_of(std::string_view entry_name) noexcept {
  if (entry_name.size() >= 4 && entry_name.ends_with(".zip")) entry_name.remove_suffix(4);
  return entry_name;
}

std::expected<OpenedFile, ClientError> place_folder(UnfinishedFile partial, const fs::path& folder,
                                                    std::string_view entry_name) {
  auto destination = join_manifest_name(folder, folder_name_of(entry_name));
  if (!destination) return std::unexpected(std::move(destination.error()));
  struct stat info{};
  if (::fstat(partial.fd(), &info) != 0)
    return std::unexpected(detail::io_error("reading", folder, detail::last_error()));
  // Unpacked into the folder the partial file was made in, the one checked.
  auto output_folder = partial.folder().copy();
  if (!output_folder) return std::unexpected(detail::io_error("opening", folder, output_folder.error()));
  // The archive is read through its handle only: with no name, its pages are
  // dropped with that handle instead of being flushed with the folder, and a
  // crash leaves no partial file behind.
  FileHandle archive = std::move(partial).into_unnamed();
  auto extracted = extract_folder_zip(std::move(archive), static_cast<std::uint64_t>(info.st_size), *output_folder,
                                      *destination, open_extract_limits, ArchiveAfter::thrown_away);
  if (!extracted) return std::unexpected(std::move(extracted.error()));
  OpenedFile opened;
  opened.path = std::move(extracted->path);
  opened.renamed = std::move(extracted->renamed);
  return opened;
}

// The partial file's sink, which keeps the reason of a failed write: that is
// a failure of the output (a full disk, a quota), not of the protected file.
class RecordingSink final : public core::PlaintextSink {
 public:
  explicit RecordingSink(format::ByteSink sink) : sink_(std::move(sink)) {}
  std::expected<void, std::error_code> write_all(crypto::ByteView bytes) override {
    return record(sink_.write_all(bytes));
  }
  std::expected<void, std::error_code> flush() override { return record(sink_.flush()); }
  [[nodiscard]] std::error_code failure() const noexcept { return failure_; }

 private:
  std::expected<void, std::error_code> record(std::expected<void, std::error_code> result) {
    if (!result && !failure_) failure_ = result.error();
    return result;
  }
  format::ByteSink sink_;
  std::error_code failure_;
};

ClientError output_failure(const fs::path& folder, std::error_code code) {
  return ClientError::io_at(code, "saving the opened file in " + display_path(folder) + ": " + code.message(), folder);
}

}  // namespace

std::expected<fs::path, ClientError> join_manifest_name(const fs::path& folder, std::string_view name) {
  const bool plain = !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == name.npos &&
                     name.find('\0') == name.npos && !is_drive_prefix(name);
  if (!plain)
    return std::unexpected(ClientError::artifact("unsafe file name in manifest: " + core::debug_quoted(name)));
  return folder / mend_received_name(name);
}

std::expected<void, ClientError> check_output_folder(const fs::path& folder) {
  // An early word only: whatever stands at the path by the time the open
  // writes, create_partial_file checks it again on the descriptor it then
  // writes through.
  struct stat info{};
  if (::lstat(folder.c_str(), &info) != 0 && errno == ENOENT) return {};
  return check_private_folder(folder, FolderLink::followed_when_own);
}

std::expected<UnfinishedFile, ClientError> create_partial_file(const fs::path& folder, FinishedMode mode) {
  // The folder checked is the folder held, and the one every byte goes to.
  auto held = HeldFolder::open_or_make_private(folder, FolderLink::followed_when_own);
  if (!held) return std::unexpected(std::move(held.error()));
  return UnfinishedFile::create(*held, partial_prefix, mode);
}

std::expected<void, ClientError> persist_partial_file(UnfinishedFile partial, const fs::path& destination) {
  auto named = std::move(partial).name(destination, ReplaceExisting::no);
  if (!named) {
    if (named.error() == std::errc::file_exists) return std::unexpected(ClientError::already_exists(destination));
    return std::unexpected(detail::io_error("moving the opened file to", destination, named.error()));
  }
  return {};
}

namespace {

// The highest of `folder` and the folders above it that is missing now: the
// first one an open into it makes. Nothing when the folder is there.
std::optional<fs::path> first_missing(const fs::path& folder) {
  std::optional<fs::path> missing;
  for (fs::path at = folder; !at.empty() && at != at.parent_path(); at = at.parent_path()) {
    struct stat info{};
    if (::lstat(at.c_str(), &info) == 0 || errno != ENOENT) break;
    missing = at;
  }
  return missing;
}

// The folders a failed open made, from `folder` up to `highest`, as far as
// they are still empty: what did not exist before is not left behind.
void remove_made_folders(const fs::path& folder, const fs::path& highest) noexcept {
  for (fs::path at = folder; ::rmdir(at.c_str()) == 0 && at != highest; at = at.parent_path()) {}
}

std::expected<OpenedFile, ClientError> open_into(const ReceivedFile& protected_file,
                                                 const core::VerifiedArtifact& verified, crypto::ByteView service_share,
                                                 crypto::ByteView recipient_share, const OpenTarget& target) {
  auto source = protected_file.read_from_start(detail::io_buffer_size);
  if (!source) return std::unexpected(std::move(source.error()));
  const std::string artifact_id = crypto::to_hex(verified.header.artifact_id);
  const std::string sender = verified.header.sender_org.text();

  auto partial = create_partial_file(target.path, FinishedMode::usual);
  if (!partial) return std::unexpected(std::move(partial.error()));
  RecordingSink sink(partial->sink(detail::io_buffer_size));
  auto manifest = core::decrypt_artifact(verified, std::move(*source), service_share, recipient_share, sink);
  if (!manifest) {
    // Only a fault of the file's own bytes is a rejected file.
    if (sink.failure() == std::errc::operation_canceled) return std::unexpected(ClientError(ClientError::Cancelled{}));
    if (sink.failure()) return std::unexpected(output_failure(target.path, sink.failure()));
    if (const std::error_code read = manifest.error().io_error())
      return std::unexpected(detail::io_error("reading", protected_file.path(), read));
    return std::unexpected(detail::received_file_error(manifest.error(), protected_file));
  }
  if (auto flushed = sink.flush(); !flushed) {
    if (flushed.error() == std::errc::operation_canceled) return std::unexpected(ClientError(ClientError::Cancelled{}));
    return std::unexpected(output_failure(target.path, flushed.error()));
  }

  const core::FileEntry& entry = manifest->files.front();
  OpenedFile opened;
  if (entry.content_type == core::folder_content_type) {
    // The archive never gets a name of its own: the extracted folder is what is flushed to the disk.
    auto placed = place_folder(std::move(*partial), target.path, entry.name);
    if (!placed) return std::unexpected(std::move(placed.error()));
    opened.path = std::move(placed->path);
    opened.renamed = std::move(placed->renamed);
  } else {
    auto destination = join_manifest_name(target.path, entry.name);
    if (!destination) return std::unexpected(std::move(destination.error()));
    if (::fsync(partial->fd()) != 0)
      return std::unexpected(detail::io_error("writing", *destination, detail::last_error()));
    auto output_folder = partial->folder().copy();
    if (!output_folder) return std::unexpected(detail::io_error("writing", *destination, output_folder.error()));
    if (auto persisted = persist_partial_file(std::move(*partial), *destination); !persisted)
      return std::unexpected(std::move(persisted.error()));
    // The file lies in the folder checked, wherever that was moved meanwhile.
    opened.path = output_folder->where_now() / destination->filename();
  }
  opened.manifest = std::move(*manifest);
  opened.sender = sender;
  opened.artifact_id = artifact_id;
  return opened;
}

}  // namespace

std::expected<OpenedFile, ClientError> open_to_folder(const ReceivedFile& protected_file,
                                                      const core::VerifiedArtifact& verified,
                                                      crypto::ByteView service_share, crypto::ByteView recipient_share,
                                                      const OpenTarget& target) {
  const std::optional<fs::path> made_from = first_missing(target.path);
  auto opened = open_into(protected_file, verified, service_share, recipient_share, target);
  if (!opened && made_from) remove_made_folders(target.path, *made_from);
  return opened;
}

}  // namespace tuq::client

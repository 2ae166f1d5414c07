/*
 * Takes a send from its checks to a packed file on disk: it matches a signing key against a
 * registry record, fetches the service's key and id, tests the output's name, opens the source and
 * packs it into an unfinished file. The caller joins these steps and carries what each returns
 * into the next. Failures come back as a ClientError inside the expected value, worded for the
 * step where they arose.
 */
#include "sending.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "tuq/client/files/temporary_file.hpp"
#include "files/file_io.hpp"
#include "tuq/protocol/service_record.hpp"

namespace tuq::client::detail {

namespace fs = std::filesystem;

// Kind, status and id must match in the same entry. An entry with the right id that is not active
// does not end the search, and an empty key list gives false.
bool lists_active_signing_key(const protocol::OrgRecord& record, const crypto::KeyId& key_id) {
  for (const protocol::KeyEntry& entry : record.keys)
    if (entry.kind == crypto::KeyKind::Ed25519MlDsa87SlhDsa && entry.status == protocol::KeyStatus::active &&
        entry.key_id == key_id.bytes)
      return true;
  return false;
}

// Key and id are parsed from the same looked-up record, so they belong together. If either fails
// to parse, the caller gets an error and no half-filled result.
std::expected<ServiceSealing, ClientError> service_sealing(const RegistryVerifier& verifier) {
  auto record = lookup_service_record(verifier);
  if (!record) return std::unexpected(std::move(record.error()));
  auto key = protocol::parse_service_kem_key(*record);
  if (!key) return std::unexpected(ClientError::other("invalid service key"));
  auto id = format::Identifier::parse(record->service_id);
  if (!id) return std::unexpected(ClientError::other("invalid service id"));
  return ServiceSealing{.key = std::move(*key), .id = std::move(*id)};
}

std::expected<OpenedSource, ClientError> open_source(const fs::path& path) {
  auto opened = format::open_for_reading(path);
  if (!opened) return std::unexpected(io_error("opening", path, opened.error()));
  struct stat info{};
  // The descriptor is asked, not the path, so size and times describe the file just opened even if
  // the path is renamed or replaced meanwhile.
  if (::fstat(opened->fd(), &info) != 0) return std::unexpected(io_error("reading", path, last_error()));
  return OpenedSource{
      .file = std::move(*opened), .size = static_cast<std::uint64_t>(info.st_size), .opened = opened_state(info)};
}

std::expected<void, ClientError> check_output_free(const fs::path& output, ReplaceExisting replace) {
  struct stat existing{};
  // lstat does not follow links, so a symbolic link counts as taking the name even when its target
  // is gone. On failure errno is read further down, so no call that could change it may come
  // between.
  const bool found = ::lstat(output.c_str(), &existing) == 0;
  if (replace == ReplaceExisting::no && found) return std::unexpected(ClientError::already_exists(output));
  // A name the output's disk cannot take is known now, before anything is
  // sealed: the person chooses a shorter name or another folder.
  if (!found && errno == ENAMETOOLONG)
    return std::unexpected(ClientError::io_at(std::make_error_code(std::errc::filename_too_long),
                                              "cannot write " + display_path(output) +
                                                  ": the name is longer than its disk allows (" +
                                                  std::to_string(output.filename().native().size()) + " bytes)",
                                              output));
  // Any other answer is left to the writing, which reports it with its own context.
  return {};
}

std::expected<PackedFile, ClientError> pack_beside(const core::PackRequest& request, format::RawInput& input,
                                                   const fs::path& destination) {
  auto temp = UnfinishedFile::create(target_folder(destination), partial_prefix, FinishedMode::owner_only);
  if (!temp) return std::unexpected(std::move(temp.error()));
  auto packed = core::pack_artifact(request, input, temp->sink(io_buffer_size), crypto::system_random());
  if (!packed) {
    // A full disk or a quota is the output's failure, a read error the input's;
    // only the rest is a fault of the packing itself.
    if (const std::error_code write = packed.error().container_io_error()) {
      // A cancellation arrives here as a write error, so it is picked out before the disk is
      // blamed.
      if (write == std::errc::operation_canceled) return std::unexpected(ClientError(ClientError::Cancelled{}));
      return std::unexpected(io_error("writing", destination, write));
    }
    if (const std::error_code read = packed.error().io_error())
      return std::unexpected(ClientError::io(read, "reading the file to send: " + read.message()));
    return std::unexpected(ClientError::other(packed.error().message()));
  }
  // The data must reach the disk before the caller moves the file; otherwise a crash after the
  // move could leave the final name on incomplete content.
  if (::fsync(temp->fd()) != 0) return std::unexpected(io_error("writing", destination, last_error()));
  return PackedFile{.temp = std::move(*temp), .outcome = *packed};
}

std::expected<PackedFile, ClientError> pack_beside(const core::PackRequest& request, SentFileInput& input,
                                                   const fs::path& destination) {
  // The cast selects the RawInput overload; without it this function would call itself without
  // end.
  auto packed = pack_beside(request, static_cast<format::RawInput&>(input), destination);
  // The packing sees only an error code from the input, so the fuller error the input kept
  // replaces whatever the packing reported.
  if (!packed && input.changed()) return std::unexpected(*input.changed());
  return packed;
}

}  // namespace tuq::client::detail

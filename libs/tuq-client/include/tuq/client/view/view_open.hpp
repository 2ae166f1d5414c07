#pragma once

// Opening a view-only file in memory only: its plaintext never touches the disk.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tuq/client/client_error.hpp"
#include "tuq/client/open/open_folder.hpp"
#include "tuq/client/open/open_stage.hpp"
#include "tuq/client/open/personal_release.hpp"
#include "tuq/client/open/received_file.hpp"
#include "tuq/client/service/service.hpp"
#include "tuq/client/view/view_package.hpp"
#include "tuq/core/artifact.hpp"
#include "tuq/core/manifest.hpp"
#include "tuq/crypto/wiping_bytes.hpp"

namespace tuq::client {

// A view-only payload may be at most one chunk plus this many bytes.
inline constexpr std::uint64_t view_payload_allowance = 374'341'632;  // 357 MiB

// The one place a view-only file's decrypted payload exists: the core's sink,
// reserved once at the size the file declares and wiped when released. A
// write that does not fit in what is left fails with "larger than the file
// says" and appends nothing.
using core::DeclaredSizeBuffer;

struct ViewOnlyContents {
  core::Manifest manifest;
  ViewPackage package;
};

// chunk size x chunk count, refused when it overflows or passes one chunk
// plus the allowance.
std::expected<std::uint64_t, ClientError> declared_view_size(std::uint32_t chunk_size, std::uint64_t chunk_count);

// Decrypts the whole released file into memory and reads its package,
// reading the file `verified` was read from.
std::expected<ViewOnlyContents, ClientError> open_view_only_file(const ReceivedFile& file,
                                                                 const core::VerifiedArtifact& verified,
                                                                 crypto::ByteView service_share,
                                                                 crypto::ByteView recipient_share);

// Keeps a copy of a released view-only file in the output folder: the
// sender's original when the package has one, else the display document
// under the manifest's file name. Written through a partial file and given
// its final name without replacing anything; the manifest of the result
// describes the file written. Nothing decrypted outlives the call.
std::expected<OpenedFile, ClientError> save_view_original(const PersonalRelease& release, const OpenTarget& target,
                                                          std::string sender, std::string artifact_id);

// What the view command needs of an opened view-only file; never the
// sender's original.
struct OpenedView {
  std::string file_name;
  std::string artifact_id;  // 32 lower-case hex digits
  std::string sender;
  std::string viewer_email;
  std::string display_entry;
  crypto::WipingBytes display_bytes;
  std::int64_t opened_at = 0;
};

// The file list must not be empty. The package's display moves into the
// result; its original, if any, is wiped.
OpenedView assemble_opened_view(const core::VerifiedArtifact& verified, std::string_view sender_label,
                                const std::vector<core::FileEntry>& files, ViewPackage package,
                                std::string viewer_email, std::int64_t opened_at);

// The viewer's e-mail, the time of opening to the minute in UTC, "file " and
// the first eight characters of the artifact id.
std::vector<std::string> watermark_lines(const OpenedView& view);
// "YYYY-MM-DD HH:MM UTC", proleptic Gregorian, right for times before 1970 too.
std::string utc_minute_text(std::int64_t unix_seconds);

// A personal account's view of a view-only file: the user confirms it is
// them ("view a file"), the service releases the file for display (waiting
// while the sender's approval is pending, stopped by `cancel`), it is
// decrypted into memory and its package read, and the "opened" receipt is
// sent (its failure is ignored). The release's key material is wiped before
// this returns; only the display document leaves.
std::expected<OpenedView, ClientError> view_personal_file(const ServiceClient& client,
                                                          const std::filesystem::path& path,
                                                          const CheckedArtifactId& checked_id,
                                                          const ProgressReporter& progress, const CancelSignal& cancel,
                                                          const ReleasePolling& polling = {});

}  // namespace tuq::client

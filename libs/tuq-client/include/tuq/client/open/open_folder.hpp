#pragma once

// The last step of every open that produces a file on disk: the verified
// file is decrypted into a partial file in the output folder (unnamed where
// the file system allows it, else ".tuq-partial-" and six characters),
// checked, and then either given its final name or unpacked as a folder
// archive. Nothing incomplete, unverified or unsafe ever exists under a final
// name, and an open never replaces an existing file or folder. An opened file
// gets the mode the umask gives a new file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/client/client_error.hpp"
#include "tuq/client/files/temporary_file.hpp"
#include "tuq/client/files/unfinished_work.hpp"
#include "tuq/client/folders/extract.hpp"
#include "tuq/client/open/received_file.hpp"
#include "tuq/core/artifact.hpp"
#include "tuq/core/manifest.hpp"
#include "tuq/crypto/bytes.hpp"

namespace tuq::client {

// The output folder of an open.
struct OpenTarget {
  std::filesystem::path path;
};

struct OpenedFile {
  core::Manifest manifest;
  std::string sender;          // the header's sender organisation
  std::string artifact_id;     // 32 lower-case hex digits
  std::filesystem::path path;  // the file, or the top folder of an unpacked archive
  // An unpacked folder's entries that did not keep the sender's names.
  std::vector<RenamedEntry> renamed = {};
};

// Decrypts with the service's share first and the recipient's second,
// reading the file `verified` was read from.
std::expected<OpenedFile, ClientError> open_to_folder(const ReceivedFile& protected_file,
                                                      const core::VerifiedArtifact& verified,
                                                      crypto::ByteView service_share, crypto::ByteView recipient_share,
                                                      const OpenTarget& target);

// The folder joined with the name, as `mend_received_name` shows it, when the
// name is one plain path component; else Artifact "unsafe file name in
// manifest: {quoted}".
std::expected<std::filesystem::path, ClientError> join_manifest_name(const std::filesystem::path& folder,
                                                                     std::string_view name);

// Nothing opened goes where another user of the computer could read or swap
// it: an output folder that exists must be the person's and writable by
// nobody else (check_private_folder; a link of the person's own is followed);
// a missing one is made private when the open writes to it. Asked before any
// service is asked for a key, and again when the partial file is made.
std::expected<void, ClientError> check_output_folder(const std::filesystem::path& folder);

// A new partial file in the folder (created with its parents when missing,
// else checked as check_output_folder does) that gets `mode` when it is named.
std::expected<UnfinishedFile, ClientError> create_partial_file(const std::filesystem::path& folder, FinishedMode mode);

// The final naming, never replacing anything: AlreadyExists with the
// destination when something has its name. The partial file is gone on failure.
std::expected<void, ClientError> persist_partial_file(UnfinishedFile partial, const std::filesystem::path& destination);

}  // namespace tuq::client

#pragma once

// What the organisation and the personal sender share: the registry checks
// of the sender's key and of the service's, the output's name checked before
// anything is read, and the writing of the protected file, packed into an
// unfinished file beside its destination and flushed to the disk for
// move_into_place (a failure on the way, or the process's end, leaves
// nothing behind under a name).

#include <cstdint>
#include <expected>
#include <filesystem>

#include "tuq/client/files/atomic_file.hpp"
#include "tuq/client/client_error.hpp"
#include "tuq/client/setup/setup.hpp"
#include "tuq/client/files/unfinished_work.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/protocol/registry.hpp"
#include "tuq/core/pack.hpp"
#include "tuq/format/io.hpp"
#include "sent_file.hpp"

namespace tuq::client::detail {

// Whether the record lists `key_id` as an active signing key of the suite
// senders sign with.
bool lists_active_signing_key(const protocol::OrgRecord& record, const crypto::KeyId& key_id);

// The service's envelope key and id, from its verified registry record.
struct ServiceSealing {
  crypto::KemPublicKey key;
  format::Identifier id;
};
std::expected<ServiceSealing, ClientError> service_sealing(const RegistryVerifier& verifier);

// A file to pack, opened, and what its descriptor said then: its size for
// the manifest, and its times for the check after the read.
struct OpenedSource {
  format::FileHandle file;
  std::uint64_t size = 0;
  OpenedState opened;
};
std::expected<OpenedSource, ClientError> open_source(const std::filesystem::path& path);

// AlreadyExists when something has the output's name and the send may not
// replace it: known before anything is read or sealed, so that choosing
// another place costs nothing. The final move, which never replaces anything
// unless asked, still decides a file that appears in the meantime.
std::expected<void, ClientError> check_output_free(const std::filesystem::path& output, ReplaceExisting replace);

struct PackedFile {
  UnfinishedFile temp;
  core::PackOutcome outcome;
};
std::expected<PackedFile, ClientError> pack_beside(const core::PackRequest& request, format::RawInput& input,
                                                   const std::filesystem::path& destination);
// The same for a file read to be sent: one that changed while it was read is
// refused in the person's words, and nothing is left.
std::expected<PackedFile, ClientError> pack_beside(const core::PackRequest& request, SentFileInput& input,
                                                   const std::filesystem::path& destination);

}  // namespace tuq::client::detail

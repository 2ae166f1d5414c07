#pragma once

// The personal send: one file, one folder or a view-only rendering of one
// document, protected for one to fifteen personal accounts named by e-mail
// address, signed with this device's key and sealed with "TUQ-2", one share to
// the service and one to each recipient's active encryption key. The output's
// name is checked before anything is read; the file is written unnamed beside
// its output, given the output's name and recorded with the service under the
// sender's rules. A send that ends in an error leaves no protected file there
// (a refused record takes the placed file away again), records none it did
// not write, and leaves none of the temporary files it made.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/client/client_error.hpp"
#include "tuq/client/files/atomic_file.hpp"
#include "tuq/client/send/recipients.hpp"
#include "tuq/client/service/service.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/protocol/registry.hpp"
#include "tuq/protocol/wire/files.hpp"

namespace tuq::client {

struct PersonalSendOutcome {
  std::filesystem::path path;
  std::string artifact_id;                 // 32 lower-case hex digits
  std::vector<DirectoryEntry> recipients;  // in the order of the cleaned list
  protocol::wire::FileRules rules;
  std::optional<std::int64_t> expires_at;  // the one in `rules`, signed into the header
  std::string protection;
};

// One personal send. `rules` is recorded with the service, and the two of
// them that the file itself carries are signed into its header as well:
// `rules.expires_at` and `rules.view_only` (which also selects the view-only
// preparation), so that the file and the service's record cannot disagree.
// Without `output` the file goes beside the input with the extension "tuq";
// a file already at the output stays, and the send is refused
// (AlreadyExists).
struct PersonalSendOptions {
  std::filesystem::path input;
  std::vector<std::string> to;  // the recipients' e-mail addresses
  protocol::wire::FileRules rules{};
  std::optional<std::filesystem::path> output{};
};

std::expected<PersonalSendOutcome, ClientError> send_personal_file(const ServiceClient& client,
                                                                   const PersonalSendOptions& send);

// SignedOut (keys replaced) unless the record lists the key of this signing
// key as an active ed25519-mldsa87-slhdsa key.
std::expected<void, ClientError> check_device_key_active(const protocol::OrgRecord& record,
                                                         const crypto::SigningSecretKey& signing);

}  // namespace tuq::client

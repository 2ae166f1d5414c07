#pragma once

// The checks every open makes on this device before any service is asked for
// a share of the file's key: the container, the sender's registered keys,
// what the kind of recipient requires of the file, its expiry and the service
// that manages it. A file that fails one never leads to a sign-in, an
// approval or a release.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "tuq/client/client_error.hpp"
#include "tuq/client/open/checked_artifact.hpp"
#include "tuq/client/open/open_stage.hpp"
#include "tuq/client/open/received_file.hpp"
#include "tuq/client/setup/setup.hpp"
#include "tuq/core/artifact.hpp"
#include "tuq/format/header.hpp"

namespace tuq::client::detail {

struct CheckedReceivedFile {
  // Opened once, at the start of the check: the decryption reads it from here.
  ReceivedFile file;
  core::VerifiedArtifact verified;
  VerifiedSender sender;
  std::string sender_label;  // as the signature_valid stage named it
};

// What this kind of recipient requires of a verified file (view-only mark,
// addressee), checked after the signature and before the expiry.
using RecipientRule = std::function<std::expected<void, ClientError>(const format::Header&)>;

// Stages: verifying, signature_valid (the sender organisation's id, or a
// personal sender's label), connecting. The path is opened once, after
// verifying is reported; the header and the signature pass are read from
// that open file. A file whose signature holds but whose artifact id is not
// the checked one ends at verifying (FileChanged).
std::expected<CheckedReceivedFile, ClientError> check_received_file(
    const RegistryVerifier& verifier, const std::filesystem::path& path, const CheckedArtifactId& checked_id,
    SenderKind sender_kind, const RecipientRule& recipient_rule, const ProgressReporter& report);

}  // namespace tuq::client::detail

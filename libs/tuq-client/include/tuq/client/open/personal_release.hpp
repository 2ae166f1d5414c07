#pragma once

// Releasing a file sent to a personal account: the file is checked on this
// device first (container, sender, addressee, expiry, managing service, the
// device's own envelope), then the service is asked, with a signed request,
// for its share of the file key; while the sender still has to approve the
// open, the request is repeated after a pause that the open's cancel signal
// ends at once. Decrypting is the caller's business.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "tuq/client/client_error.hpp"
#include "tuq/client/open/checked_artifact.hpp"
#include "tuq/client/open/open_stage.hpp"
#include "tuq/client/open/received_file.hpp"
#include "tuq/client/service/cancel.hpp"
#include "tuq/client/service/service.hpp"
#include "tuq/core/artifact.hpp"
#include "tuq/crypto/key_schedule.hpp"
#include "tuq/protocol/release_exchange.hpp"

namespace tuq::client {

// A released file with both shares of its key; the shares and the session's
// key are wiped when it is dropped.
struct PersonalRelease {
  ReceivedFile file;  // as opened for its check: what is decrypted is read from here
  core::VerifiedArtifact artifact;
  std::string sender;  // the sender's label from its registry record
  protocol::ReleaseExchange session;
  crypto::KeyShare service_share;
  crypto::KeyShare recipient_share;
};

// The pause between two requests while the sender has not answered, taken in
// steps that each look at the cancel flag first.
struct ReleasePolling {
  std::chrono::milliseconds pause{3000};
  std::chrono::milliseconds step{200};
};

inline constexpr std::string_view not_view_only_message = "this file isn't view-only: open it normally";
inline constexpr std::string_view no_answer_in_time_message = "the sender didn't answer in time; try again";
// This computer holds the account's keys (else the service would refuse it as
// signed out), so a file addressed to the account whose envelope they don't
// open was sealed to the keys it had before a reset.
inline constexpr std::string_view sent_before_reset_message =
    "this file was sent to your keys before they were reset: ask the sender to send it again";

// `view` asks the service for a display ("view"), else for saving ("save").
// Stages: verifying, signature_valid, connecting, checking_authorization,
// awaiting_approval (once, when the sender must approve), access_approved.
// The flag is looked at before each request and each pause step; a request in
// flight is not interrupted. Cancelled when it is raised. A file at `path`
// that is not the `checked_id` one is refused before the service is asked.
// The path is opened once, as the check begins, and the release keeps that
// open file for the decryption.
std::expected<PersonalRelease, ClientError> release_personal_file(
    const ServiceClient& client, const std::filesystem::path& path, const CheckedArtifactId& checked_id,
    const ProgressReporter& progress, const CancelSignal& cancel, bool view, const ReleasePolling& polling = {});

}  // namespace tuq::client

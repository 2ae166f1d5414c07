/*
 * Obtains the two key shares of a personal open: one from the envelope in the file's header, with
 * this device's encryption key, the other from the service, which may first answer that the
 * release is pending. The local checks run once, before any release is asked for. After that one
 * unchanging body is sent again and again until a share arrives, a request fails, the user cancels
 * or the pending release expires. The exchange behind that body unwraps the service's share and
 * then goes to the caller with the result.
 */
#include "tuq/client/open/personal_release.hpp"

#include <algorithm>
#include <variant>

#include "tuq/client/keys/device_keys.hpp"
#include "tuq/client/account/personal_request.hpp"
#include "tuq/client/service/wall_clock.hpp"
#include "tuq/client/setup/setup.hpp"
#include "tuq/core/envelope.hpp"
#include "tuq/format/container.hpp"
#include "tuq/protocol/wire/decode.hpp"
#include "open/received_check.hpp"

namespace tuq::client {
namespace {

namespace wire = protocol::wire;

// Whether the account is one the file was sent to: the header's list when it
// has one, else its one recipient organisation; compared byte for byte.
bool addressed_to(const format::Header& header, std::string_view account) {
  // A list replaces recipient_org rather than adding to it: with recipients A and B, account C is
  // refused even if recipient_org is C. With an empty list, C would match.
  if (header.recipients.empty()) return header.recipient_org.text() == account;
  return std::ranges::any_of(header.recipients, [&](const format::Identifier& id) { return id.text() == account; });
}

// Pauses for the polling interval; false when the flag was raised meanwhile.
bool pause_unless_cancelled(const CancelSignal& cancel, const ReleasePolling& polling) {
  // Waits in slices of at most polling.step: a pause of 5 s with a step of 2 s gives slices of 2,
  // 2 and 1 s. The step has to be above zero, or `remaining` would never shrink. A pause of zero
  // skips the loop and leaves only the final test.
  auto remaining = polling.pause;
  while (remaining.count() > 0) {
    if (cancel.is_cancelled()) return false;
    const auto step = std::min(remaining, polling.step);
    // Steady time, so setting the computer's clock neither stretches nor cuts the slice.
    const auto end = std::chrono::steady_clock::now() + step;
    // A raised flag wakes the wait at once rather than at the step's end.
    if (wait_for(-1, 0, StopCondition{.cancel = &cancel, .deadline = end}) == WaitEnd::cancelled) return false;
    remaining -= step;
  }
  // Catches a flag raised just as the last slice ran out.
  return !cancel.is_cancelled();
}

// What the checks on this device establish before the service is asked.
struct CheckedFile {
  // Kept open from the check onwards, so that the decryption reads this file and not whatever
  // stands at the path later.
  ReceivedFile file;
  core::VerifiedArtifact verified;
  // Names the sender while an approval is awaited, when the pending answer gives no e-mail
  // address.
  std::string sender;
  // Already opened with the device's key, so the later steps need no encryption key for it.
  crypto::KeyShare recipient_share;
};

// The device keys live only inside this step: the requests that follow load
// them again, one request at a time.
std::expected<CheckedFile, ClientError> check_personal_file(const ServiceClient& client,
                                                            const std::filesystem::path& path,
                                                            const CheckedArtifactId& checked_id,
                                                            const ProgressReporter& report, bool view) {
  // Loaded before the file is opened: without the device keys neither the addressee test nor the
  // envelope below could be done.
  auto signer = load_personal_signer(client);
  if (!signer) return std::unexpected(std::move(signer.error()));
  auto verifier = registry_verifier(client.config, client.http);
  if (!verifier) return std::unexpected(std::move(verifier.error()));

  const detail::RecipientRule for_this_account = [&](const format::Header& file) -> std::expected<void, ClientError> {
    // Only one direction is refused: viewing a file without the mark. A marked file with `view`
    // false passes, and the caller decides what to do with it.
    if (view && !file.view_only)
      return std::unexpected(ClientError::service_message(std::string(not_view_only_message)));
    if (addressed_to(file, signer->account)) return {};
    auto account = personal_account_config(client);
    if (!account) return std::unexpected(std::move(account.error()));
    // Another person's address is theirs to give: only an organisation is named.
    const std::string& addressed = file.recipient_org.text();
    // Starts as a person without a name, and only an id without the personal prefix is looked up.
    // Should the lookup answer that it is a person after all, the name is cleared again.
    Addressee addressee{.kind = AddresseeKind::person, .name = {}};
    if (!addressed.starts_with(personal_account_prefix)) addressee = describe_addressee(*verifier, addressed);
    if (addressee.kind == AddresseeKind::person) addressee.name.clear();
    return std::unexpected(ClientError::WrongRecipient{.addressed_to = addressed,
                                                       .ours = account->get().email,
                                                       .addressed_kind = addressee.kind,
                                                       .addressed_name = std::move(addressee.name),
                                                       .our_kind = AddresseeKind::person});
  };
  auto checked =
      detail::check_received_file(*verifier, path, checked_id, SenderKind::account, for_this_account, report);
  if (!checked) return std::unexpected(std::move(checked.error()));

  // Runs on the verified header, after all the checks. Whatever the reason it fails, the user is
  // told that the file was sent before a reset, with the sender's label attached.
  auto recipient_share =
      core::open_envelope(checked->verified.header, format::EnvelopeRole::RecipientOrganization, signer->encryption);
  if (!recipient_share)
    return std::unexpected(ClientError::Artifact{.message = std::string(sent_before_reset_message),
                                                 .sent_before_reset_by = checked->sender_label});
  return CheckedFile{.file = std::move(checked->file),
                     .verified = std::move(checked->verified),
                     .sender = std::move(checked->sender_label),
                     .recipient_share = std::move(*recipient_share)};
}

}  // namespace

std::expected<PersonalRelease, ClientError> release_personal_file(
    const ServiceClient& service_client, const std::filesystem::path& path, const CheckedArtifactId& checked_id,
    const ProgressReporter& progress, const CancelSignal& cancel, bool view, const ReleasePolling& polling) {
  // Every request of the open stops with it, a hung one included.
  ServiceClient client = service_client;
  // Only the local copy gets the cancel descriptor; the caller's client keeps its own connection
  // settings.
  client.http = service_client.http.stopped_by(cancel.fd());
  const ProgressReporter report = [&](const OpenStage& stage) {
    if (progress) progress(stage);
  };
  const auto cancelled = [] { return std::unexpected(ClientError(ClientError::Cancelled{})); };

  auto checked = check_personal_file(client, path, checked_id, report, view);
  if (!checked) return std::unexpected(std::move(checked.error()));
  report(stage::CheckingAuthorization{});

  // Made once, outside the loop: the share may come with the first answer or a much later one, and
  // this exchange has to unwrap it either way.
  protocol::ReleaseExchange session = protocol::new_release_session();
  auto trailer = format::encode_trailer(checked->verified.trailer);
  if (!trailer) return std::unexpected(ClientError::artifact(trailer.error().message()));
  // The same body, with the same release key and txn, for every request of this open.
  const auto body =
      wire::write_body(protocol::new_personal_release_request(session, checked->verified.header_bytes, *trailer, view));
  if (!body) return std::unexpected(request_not_written(body.error()));

  bool waiting_reported = false;
  for (;;) {
    if (cancel.is_cancelled()) return cancelled();
    auto answer = signed_personal_request(client, HttpMethod::Post, "/v1/personal/release", crypto::as_bytes(*body),
                                          wire::decode_personal_release_response);
    // A failed request ends the open at once; only a pending answer leads to another round.
    if (!answer) return std::unexpected(std::move(answer.error()));

    if (const auto* pending = std::get_if<wire::PendingRelease>(&*answer)) {
      // Reported once, however many rounds the wait takes.
      if (!waiting_reported) {
        report(stage::AwaitingApproval{pending->sender_email.value_or(checked->sender)});
        waiting_reported = true;
      }
      // With expires_at at 1000, a clock at 999 waits on and one at 1000 gives up. The test
      // applies to pending answers only, so a share that arrives late is still taken.
      if (unix_now() >= pending->expires_at)
        return std::unexpected(ClientError::other(std::string(no_answer_in_time_message)));
      if (!pause_unless_cancelled(cancel, polling)) return cancelled();
      continue;
    }

    // The answer is not pending, so it has to be the share; std::get would throw on anything else.
    const auto& released = std::get<wire::ReleasedShare>(*answer);
    auto service_share = protocol::unwrap_released_share(session, format::EnvelopeRole::Service,
                                                         checked->verified.header.artifact_id, released.share);
    if (!service_share) return std::unexpected(client_error_from_service(std::move(service_share.error())));
    report(stage::AccessApproved{});
    // The parts are moved out of `checked` and `session`, so this has to stay the last use of
    // both.
    return PersonalRelease{.file = std::move(checked->file),
                           .artifact = std::move(checked->verified),
                           .sender = std::move(checked->sender),
                           .session = std::move(session),
                           .service_share = std::move(*service_share),
                           .recipient_share = std::move(checked->recipient_share)};
  }
}

}  // namespace tuq::client

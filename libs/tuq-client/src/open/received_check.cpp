/*
 * Runs the checks that organisation and personal opens share, all on one open file. The header is
 * read first to learn who the sender claims to be; then the file is read from its start again and
 * verified with that sender's registered keys. The recipient, expiry and service checks use the
 * verified header. The first failure returns, so the order decides which error the user sees.
 */
#include "open/received_check.hpp"

#include "tuq/client/keys/device_keys.hpp"
#include "tuq/client/service/wall_clock.hpp"
#include "files/file_io.hpp"
#include "open/expiry.hpp"

namespace tuq::client::detail {

std::expected<CheckedReceivedFile, ClientError> check_received_file(
    const RegistryVerifier& verifier, const std::filesystem::path& path, const CheckedArtifactId& checked_id,
    SenderKind sender_kind, const RecipientRule& recipient_rule, const ProgressReporter& report) {
  report(stage::Verifying{});
  auto received = ReceivedFile::open(path);
  if (!received) return std::unexpected(std::move(received.error()));
  auto header_source = received->read_from_start(io_buffer_size);
  if (!header_source) return std::unexpected(std::move(header_source.error()));
  auto header = core::read_artifact_header(std::move(*header_source));
  if (!header) return std::unexpected(received_file_error(header.error(), *received));

  // The sender's keys are fetched between the header and the full pass, so
  // that the signature is checked against its registered keys only.
  const std::string sender_id = header->header.sender_org.text();
  // The id comes from a header not yet verified, so it only selects which registered keys to try.
  auto sender = verify_sender(verifier, sender_id, sender_kind);
  if (!sender) return std::unexpected(std::move(sender.error()));
  // A second source is needed because the first was given away to the header reading.
  auto source = received->read_from_start(io_buffer_size);
  if (!source) return std::unexpected(std::move(source.error()));
  auto verified = core::verify_artifact(std::move(*source), sender->signing_keys);
  if (!verified) return std::unexpected(received_file_error(verified.error(), *received));
  // Only a file whose signature holds is told apart as another one: any
  // other is refused as it would be without a check.
  if (verified->header.artifact_id != checked_id.bytes) return std::unexpected(ClientError(ClientError::FileChanged{}));
  std::string label = sender_kind == SenderKind::organization
                          ? sender_id
                          : sender_label(sender->record.display_name, sender->record.account_email);
  report(stage::SignatureValid{label});

  const format::Header& file = verified->header;
  // Comes before the expiry, so an expired file meant for someone else is refused for its
  // addressee.
  if (auto kept = recipient_rule(file); !kept) return std::unexpected(std::move(kept.error()));
  if (has_expired(file, unix_now())) return std::unexpected(ClientError(ClientError::Expired{}));

  report(stage::Connecting{});
  // Asked last, so a file refused above costs no lookup of the service's record.
  auto service = lookup_service_record(verifier);
  if (!service) return std::unexpected(std::move(service.error()));
  if (file.service_id.text() != service->service_id)
    return std::unexpected(
        ClientError::artifact("this file is managed by " + file.service_id.text() + ", not " + service->service_id));
  return CheckedReceivedFile{.file = std::move(*received),
                             .verified = std::move(*verified),
                             .sender = std::move(*sender),
                             .sender_label = std::move(label)};
}

}  // namespace tuq::client::detail

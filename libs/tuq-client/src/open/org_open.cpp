/*
 * Opens a file sent to an organisation: it checks the file, signs the user in, collects two key
 * shares and decrypts into the target folder. One release exchange runs through it all: the
 * sign-in gets a value bound to it, both requests carry its public key and txn, and both answered
 * shares are unwrapped with it. The service is asked before the key agent, because the agent's
 * request carries the grant from the service's answer. A file that fails its checks ends the open
 * before the sign-in, and nothing is decrypted until both shares are there.
 */
#include "tuq/client/open/org_open.hpp"

#include <exception>
#include <optional>

#include "tuq/client/service/service_clock.hpp"
#include "tuq/client/setup/setup.hpp"
#include "tuq/client/files/temporary_file.hpp"
#include "tuq/core/artifact.hpp"
#include "tuq/threads/pool.hpp"
#include "tuq/format/container.hpp"
#include "tuq/protocol/release_exchange.hpp"
#include "tuq/protocol/wire/decode.hpp"
#include "tuq/protocol/wire/release.hpp"
#include "open/received_check.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;
namespace wire = protocol::wire;

// Both shares are needed at the same time: open_org_file lends views of them to open_to_folder, so
// this object has to outlive the decryption.
struct ReleasedShares {
  crypto::KeyShare service;
  crypto::KeyShare organisation;
};

// The two requests of a release. The ID token travels in their bodies only,
// to the configured service and to this organisation's own key agent. A
// failure names the server it came from.
std::expected<ReleasedShares, ClientError> release_shares(const ClientConfig& config, const protocol::HttpClient& http,
                                                          const std::string& key_agent_url,
                                                          const core::VerifiedArtifact& verified,
                                                          const protocol::ReleaseExchange& exchange,
                                                          const std::string& id_token) {
  // These two lambdas only tie an error to a server. A request that cannot be encoded here is
  // reported as an invalid response of the server it was meant for.
  const auto from_service = [](protocol::ProtocolError error) {
    return std::unexpected(client_error_from_service(std::move(error)));
  };
  const auto from_agent = [&](protocol::ProtocolError error) {
    return std::unexpected(
        client_error_from_key_agent(std::move(error), "key agent of " + config.org_id + " at " + key_agent_url));
  };
  auto trailer = format::encode_trailer(verified.trailer);
  if (!trailer) return from_service(protocol::ProtocolError::invalid_response(trailer.error().message()));
  // Encoded once and put into both requests, so that the one exchange can unwrap both answers.
  const crypto::Bytes client_key = crypto::encode_kem_public_key(exchange.release_key.public_key());

  const wire::ReleaseRequest release{.header_region = verified.header_bytes,
                                     .trailer = *trailer,
                                     .id_token = id_token,
                                     .client_key = client_key,
                                     .txn = exchange.txn};
  const auto release_body = wire::write_body(release);
  if (!release_body) return from_service(protocol::ProtocolError::invalid_response(release_body.error().message()));
  const protocol::ServiceRequest to_service{.method = protocol::HttpMethod::Post,
                                            .path = "/v1/release",
                                            .headers = {},
                                            .body = crypto::as_bytes(*release_body)};
  // Sent and decoded in two steps, unlike the agent's request below: the clock check needs the raw
  // answer after decoding has failed.
  auto answered = protocol::send_service_request(http, config.service_url, to_service);
  if (!answered) return from_service(std::move(answered.error()));
  auto released = protocol::read_response(*answered, wire::decode_release_response);
  if (!released) {
    // The token this open's sign-in just gave, refused: this computer's clock
    // when the service's says it is off.
    if (auto clock = token_refused_for_the_clock(http, *answered)) return std::unexpected(std::move(*clock));
    return from_service(std::move(released.error()));
  }
  // The role and the artifact id go in with the share, so it is unwrapped as the service's share
  // of this one file, not as the organisation's.
  auto service_share = protocol::unwrap_released_share(exchange, format::EnvelopeRole::Service,
                                                       verified.header.artifact_id, released->share);
  if (!service_share) return from_service(std::move(service_share.error()));

  // The grant exists only once the service has answered, so this request cannot be sent ahead or
  // in parallel. It repeats the token, client key and txn of the first request but leaves out the
  // trailer.
  const wire::AgentReleaseRequest agent_release{.header_region = verified.header_bytes,
                                                .id_token = id_token,
                                                .client_key = client_key,
                                                .txn = exchange.txn,
                                                .grant = released->grant};
  const auto agent_body = wire::write_body(agent_release);
  if (!agent_body) return from_agent(protocol::ProtocolError::invalid_response(agent_body.error().message()));
  const protocol::ServiceRequest to_agent{.method = protocol::HttpMethod::Post,
                                          .path = "/v1/agent/release",
                                          .headers = {},
                                          .body = crypto::as_bytes(*agent_body)};
  auto agent_released = protocol::fetch_record(http, key_agent_url, to_agent, wire::decode_agent_release_response);
  if (!agent_released) return from_agent(std::move(agent_released.error()));
  auto organisation_share = protocol::unwrap_released_share(exchange, format::EnvelopeRole::RecipientOrganization,
                                                            verified.header.artifact_id, agent_released->share);
  // An answer that decoded well but does not unwrap is still reported as the agent's failure, with
  // its address in the message.
  if (!organisation_share) return from_agent(std::move(organisation_share.error()));
  return ReleasedShares{.service = std::move(*service_share), .organisation = std::move(*organisation_share)};
}

}  // namespace

std::expected<OpenedFile, ClientError> open_org_file(const ClientConfig& config, const protocol::HttpClient& http,
                                                     const fs::path& path, const CheckedArtifactId& checked_id,
                                                     const OpenTarget& target, ReleaseSignIn sign_in,
                                                     const ProgressReporter& progress) {
  // Spares the steps below a test for an empty callback. It refers to the caller's `progress`, so
  // it must not be kept beyond this call.
  const ProgressReporter report = [&progress](const OpenStage& stage) {
    if (progress) progress(stage);
  };
  auto verifier = registry_verifier(config, http);
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  // The key the shares are released to needs nothing of the file: a helper
  // makes it (a P-384 public point among it, about 1 ms) while the file is
  // checked, mostly waiting for the registry. A refused file drops it unused.
  std::optional<protocol::ReleaseExchange> made_ahead;
  // The helper writes made_ahead with no lock, so nothing may read it before making.wait(). It is
  // declared after made_ahead and is therefore destroyed first when a failed check returns early.
  threads::Helpers making = threads::Helpers::start(1, [&](std::size_t) {
    try {
      made_ahead = protocol::new_release_session();
    } catch (const std::exception&) {
      // Out of memory: the open makes the key itself, where a failure is its own.
    }
  });

  // A company computer opens only what is for its organisation to save.
  const detail::RecipientRule for_this_organization =
      [&](const format::Header& file) -> std::expected<void, ClientError> {
    // Tested before the addressee, so a view-only file is refused as view-only even when it is
    // addressed to this organisation.
    if (file.view_only)
      return std::unexpected(
          ClientError::artifact("this file is view-only: it can be shown only to a personal account in the app"));
    if (file.recipient_org.text() == config.org_id) return {};
    // Reached only when the ids differ: the lookup serves the error text and has no say in the
    // refusal.
    Addressee addressee = describe_addressee(*verifier, file.recipient_org.text());
    return std::unexpected(ClientError::WrongRecipient{.addressed_to = file.recipient_org.text(),
                                                       .ours = config.org_id,
                                                       .addressed_kind = addressee.kind,
                                                       .addressed_name = std::move(addressee.name),
                                                       .our_kind = AddresseeKind::organization});
  };
  auto checked =
      detail::check_received_file(*verifier, path, checked_id, SenderKind::organization, for_this_organization, report);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const core::VerifiedArtifact& verified = checked->verified;

  // Looked up before the sign-in, so that an organisation without a key agent learns it before the
  // user is asked for anything.
  auto own_record = lookup_org_record(*verifier, config.org_id);
  if (!own_record) return std::unexpected(std::move(own_record.error()));
  if (!own_record->key_agent_url)
    return std::unexpected(ClientError::config(config.org_id + " has no key agent configured"));

  // From here on the helper is done with made_ahead and it may be read.
  making.wait();
  // An empty made_ahead means the helper caught an exception. The key is then made here, and a
  // second exception goes on to the caller.
  const protocol::ReleaseExchange exchange = made_ahead ? std::move(*made_ahead) : protocol::new_release_session();
  report(stage::Authenticating{});
  // The token is asked for with a value derived from this exchange, so the exchange has to exist
  // first and must not be replaced before both shares are unwrapped.
  auto id_token = sign_in(protocol::bind_release_token(exchange));
  if (!id_token) return std::unexpected(std::move(id_token.error()));

  report(stage::CheckingAuthorization{});
  // The key agent's address comes from the registry record and was found to be present above,
  // which the dereference relies on.
  auto shares = release_shares(config, http, *own_record->key_agent_url, verified, exchange, *id_token);
  if (!shares) return std::unexpected(std::move(shares.error()));

  // Approval is reported only after both servers have answered and both shares have been
  // unwrapped, not after the service's answer alone.
  report(stage::AccessApproved{});
  report(stage::Decrypting{});
  // The shares wipe themselves when `shares` goes out of scope.
  return open_to_folder(checked->file, verified, shares->service.view(), shares->organisation.view(), target);
}

}  // namespace tuq::client

/*
 * Seals one file or folder with a named signing key for a single recipient and, if asked,
 * registers the result with the service. seal_file settles the output name, the input and the IDs
 * first, then has fetch_sealing_keys check sender, recipient and service against the registry.
 * write_protected_file packs beside the output and moves the file into place, and
 * record_sealed_file comes last. The order is therefore the reverse of a personal send: here the
 * file has its name before the service hears of it.
 */
#include "tuq/client/send/seal.hpp"

#include "tuq/client/files/atomic_file.hpp"
#include "tuq/client/service/wall_clock.hpp"
#include "tuq/client/keys/presence.hpp"
#include "tuq/client/send/send_input.hpp"
#include "tuq/client/setup/setup.hpp"
#include "tuq/client/files/temporary_file.hpp"
#include "tuq/core/pack.hpp"
#include "tuq/format/container.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/protocol/registry.hpp"
#include "tuq/protocol/service_record.hpp"
#include "tuq/protocol/wire/decode.hpp"
#include "tuq/protocol/wire/release.hpp"
#include "files/file_io.hpp"
#include "keys/key_errors.hpp"
#include "sending.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view older_key_text =
    "the signing key is an older key; new files need a TUQ-2 key (Ed25519 + ML-DSA-87 + SLH-DSA): create one with "
    "`tuq keygen --kind sign` (or on the Admin page) and register it";

std::expected<format::Identifier, ClientError> parse_named_id(std::string_view what, std::string_view text) {
  auto parsed = format::Identifier::parse(text);
  // The label goes into the message, so a bad ID reads as invalid recipient or invalid policy
  // followed by the text given.
  if (!parsed) return std::unexpected(ClientError::config("invalid " + std::string(what) + " " + std::string(text)));
  return std::move(*parsed);
}

// What the registry says about sender, recipient and service, checked.
struct SealingKeys {
  crypto::KemPublicKey recipient_key;
  crypto::KemPublicKey service_key;
  format::Identifier service_id;
};

// Sender, recipient and service are looked up in that order, and the first problem ends the work
// before packing starts.
std::expected<SealingKeys, ClientError> fetch_sealing_keys(const RegistryVerifier& verifier,
                                                           const LoadedSigningKey& signing,
                                                           const crypto::KeyId& signing_key_id,
                                                           std::string_view recipient) {
  auto sender_record = lookup_org_record(verifier, signing.owner);
  if (!sender_record) return std::unexpected(std::move(sender_record.error()));
  // The loaded key must be among the active keys the registry lists for its owner; holding the key
  // is not enough.
  if (!detail::lists_active_signing_key(*sender_record, signing_key_id))
    return std::unexpected(ClientError::config("signing key " + signing_key_id.hex() + " is not an active key of " +
                                               signing.owner + " in the registry"));
  auto recipient_record = lookup_org_record(verifier, recipient);
  if (!recipient_record) return std::unexpected(std::move(recipient_record.error()));
  auto recipient_key = protocol::find_active_encryption_key(*recipient_record);
  if (!recipient_key) return std::unexpected(detail::encryption_key_error(recipient_key.error()));
  // An encryption key alone doesn't make a recipient: one whose record names no key agent is
  // refused too.
  if (!recipient_record->key_agent_url)
    return std::unexpected(ClientError::config(std::string(recipient) + " cannot receive artifacts (no key agent)"));
  auto service = detail::service_sealing(verifier);
  if (!service) return std::unexpected(std::move(service.error()));
  return SealingKeys{.recipient_key = std::move(*recipient_key),
                     .service_key = std::move(service->key),
                     .service_id = std::move(service->id)};
}

// Packs into a temporary file beside the output and moves it there.
std::expected<core::PackOutcome, ClientError> write_protected_file(const core::PackRequest& pack,
                                                                   const PreparedInput& prepared,
                                                                   const fs::path& output, ReplaceExisting replace) {
  auto source = detail::open_source(prepared.source);
  if (!source) return std::unexpected(std::move(source.error()));
  // A copy, because the caller's request is const and its manifest still says size 0; the real
  // size comes from the file just opened, the same one that is packed.
  core::PackRequest request = pack;
  request.manifest.files.front().size = source->size;
  detail::SentFileInput input(std::move(source->file), source->opened, prepared.source);
  auto packed = detail::pack_beside(request, input, output);
  if (!packed) return std::unexpected(std::move(packed.error()));
  // Only a complete pack is moved to the output name. replace applies again here, since the name
  // may have been taken after the first check.
  auto placed = move_into_place(std::move(packed->temp), output, replace);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return std::move(packed->outcome);
}

// Records the written file's header region and trailer with the service,
// as the pack wrote them.
std::expected<void, ClientError> record_sealed_file(const ServiceClient& client, core::PackOutcome& packed) {
  auto token = load_session_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  // Moves the header region and trailer out of packed, which is why the parameter isn't const; a
  // caller that needs them must read them before this call.
  const auto body = protocol::wire::write_body(protocol::wire::ArtifactRegistration{
      .header_region = std::move(packed.header_region), .trailer = std::move(packed.trailer)});
  if (!body) return std::unexpected(request_not_written(body.error()));
  // The request only views the body's bytes, so body has to stay alive until the send returns.
  const protocol::ServiceRequest request{.method = protocol::HttpMethod::Post,
                                         .path = "/v1/artifacts",
                                         .headers = {protocol::bearer_header(*token)},
                                         .body = crypto::as_bytes(*body)};
  auto reply = protocol::send_service_request(client.http, client.config.service_url, request);
  if (!reply) return std::unexpected(client_error_from_service(std::move(reply.error())));
  // Success is all that matters; what the reply says is dropped.
  if (auto accepted = protocol::success_body(*reply); !accepted)
    return std::unexpected(client_error_from_service(std::move(accepted.error())));
  return {};
}

}  // namespace

std::expected<format::Identifier, ClientError> parse_policy_id(std::string_view text) {
  return parse_named_id("policy", text);
}

std::expected<SealResult, ClientError> seal_file(const ServiceClient& client, const SealRequest& request) {
  // Waits for the answer before the signing key is loaded, so a refusal leaves the key untouched.
  if (auto present = require_presence(client.presence_lock, presence_reasons::seal_file).get(); !present)
    return std::unexpected(std::move(present.error()));
  auto signing = load_signing_key(*client.keystore, request.signing_key);
  if (!signing) return std::unexpected(std::move(signing.error()));
  fs::path output;
  if (request.output) {
    output = *request.output;
  } else {
    auto default_output = default_send_output(request.input);
    if (!default_output) return std::unexpected(std::move(default_output.error()));
    output = std::move(*default_output);
  }
  // Asked before the input is prepared, as a folder would otherwise be zipped only to find its
  // output name taken.
  if (auto free = detail::check_output_free(output, request.replace); !free)
    return std::unexpected(std::move(free.error()));
  // Dropping the prepared input at any return below deletes a folder's archive.
  auto prepared = prepare_send_input(request.input, request.name_override);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto recipient = parse_named_id("recipient", request.recipient);
  if (!recipient) return std::unexpected(std::move(recipient.error()));
  auto policy = parse_policy_id(request.policy);
  if (!policy) return std::unexpected(std::move(policy.error()));
  if (request.expires_at && *request.expires_at <= unix_now())
    return std::unexpected(ClientError::config("expiry is in the past"));
  auto verifier = registry_verifier(client.config, client.http);
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  // Other kinds are turned away here, before the registry records are looked up, with a text that
  // says how to make a fitting key.
  if (signing->key.kind() != crypto::KeyKind::Ed25519MlDsa87SlhDsa)
    return std::unexpected(ClientError::config(std::string(older_key_text)));
  auto sender = format::Identifier::parse(signing->owner);
  if (!sender) return std::unexpected(ClientError::config("invalid sender " + signing->owner));
  // Derived from the key itself; the same ID is matched against the registry and reported in the
  // result.
  const crypto::KeyId signing_key_id = crypto::compute_signing_key_id(crypto::derive_signing_public_key(signing->key));

  auto keys = fetch_sealing_keys(*verifier, *signing, signing_key_id, request.recipient);
  if (!keys) return std::unexpected(std::move(keys.error()));

  // The size stays 0 until write_protected_file has the source open; the rest of the manifest is
  // final once the next lines have run.
  core::Manifest manifest = core::make_single_file_manifest(prepared->name, 0);
  manifest.files.front().content_type = prepared->content_type;
  manifest.classification = request.classification;
  manifest.description = request.description;
  // recipients and view_only are left at their defaults: this path seals for one recipient and has
  // no view-only form.
  const core::PackRequest pack{
      .suite = crypto::Suite::Tuq2,
      .sender_org = *sender,
      .signing_key = signing->key,
      .recipient_org = *recipient,
      .recipient_key = keys->recipient_key,
      .service_id = keys->service_id,
      .service_key = keys->service_key,
      .policy_ref = *policy,
      .created_at = unix_now(),
      .expires_at = request.expires_at,
      .manifest = std::move(manifest),
  };
  auto packed = write_protected_file(pack, *prepared, output, request.replace);
  if (!packed) return std::unexpected(std::move(packed.error()));

  // Built before recording, which takes other parts out of the outcome; registered starts false
  // and turns true only after the service has accepted.
  SealResult result{
      .path = output,
      .artifact_id = crypto::to_hex(packed->artifact_id),
      .sender_org = signing->owner,
      .recipient_org = request.recipient,
      .service_id = keys->service_id.text(),
      .policy = request.policy,
      .expires_at = request.expires_at,
      .signing_key_id = signing_key_id.hex(),
      .registered = false,
      .protection = std::string(core::suite_description(packed->suite)),
  };
  // Without registration the result goes back with registered false, and no session token is
  // needed.
  if (!request.register_file) return result;
  // The file stays in place, unrecorded, when recording fails.
  if (auto recorded = record_sealed_file(client, *packed); !recorded)
    return std::unexpected(std::move(recorded.error()));
  result.registered = true;
  return result;
}

}  // namespace tuq::client

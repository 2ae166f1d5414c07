/*
 * Turns a service URL and a registry fingerprint into a checked client configuration, and looks up
 * organizations and senders under the same key. check_service comes first: it matches the key the
 * service offers against the fingerprint, and the key it returns is what the service and
 * organization records are fetched with. verify_org_setup and client_config_from_onboarding store
 * that key in the configuration. registry_verifier reads it back from there, so the lookups need
 * no new fingerprint check. Errors from the protocol layer are mapped to ClientError on the way
 * out.
 */
#include "tuq/client/setup/setup.hpp"

#include "text.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/text.hpp"
#include "tuq/protocol/signed_request.hpp"
#include "tuq/protocol/wire/text.hpp"
#include "tuq/protocol/url.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::client {
namespace {

protocol::ProtocolError registry_failure(protocol::RegistryError error) {
  return protocol::ProtocolError::invalid_response(std::string(protocol::registry_error_text(error)));
}

}  // namespace

// Maps the error first, then rebuilds four kinds with the context in front of the message, keeping
// the server and host details. "timed out" under the context "fetching" reads "fetching: timed
// out". Other kinds pass through unchanged, without the context.
ClientError with_service_context(std::string_view context, protocol::ProtocolError error) {
  ClientError mapped = client_error_from_service(std::move(error));
  const auto prefixed = [&](const std::string& message) { return std::string(context) + ": " + message; };
  if (const auto* config = mapped.get_if<ClientError::Config>()) return ClientError::config(prefixed(config->message));
  if (const auto* down = mapped.get_if<ClientError::Unavailable>())
    return ClientError::Unavailable{
        .message = prefixed(down->message), .server = down->server, .host = down->host, .answered = down->answered};
  if (const auto* other = mapped.get_if<ClientError::Other>()) return ClientError::other(prefixed(other->message));
  if (const auto* foreign = mapped.get_if<ClientError::NotTheService>())
    return ClientError::NotTheService{
        .message = prefixed(foreign->message), .host = foreign->host, .server = foreign->server};
  return mapped;
}

std::expected<crypto::SigningPublicKey, ClientError> check_service(const protocol::HttpClient& http,
                                                                   std::string_view service_url,
                                                                   std::string_view fingerprint_text, bool dev) {
  // The fingerprint and URL are checked before any request, so a mistyped setting fails without
  // network traffic.
  auto pin = parse_registry_fingerprint(fingerprint_text);
  if (!pin) return std::unexpected(std::move(pin.error()));
  if (auto url = check_url_setting(service_url, dev, "service URL must be https"); !url)
    return std::unexpected(std::move(url.error()));
  constexpr std::string_view context = "checking the service's registry key";
  auto info = protocol::fetch_own_record(
      http, service_url,
      {.method = protocol::HttpMethod::Get, .path = "/v1/service", .headers = {}, .body = std::nullopt},
      [](std::string_view body) { return protocol::wire::decode_service_info(body); });
  if (!info) return std::unexpected(with_service_context(context, std::move(info.error())));
  // Only the fingerprint computed here counts, never the one the service states.
  auto key = protocol::check_registry_key(*info, crypto::KeyFingerprint{*pin});
  // A registry key that is none came from something in between; a key that
  // is one but not the pinned one is the fingerprint's to mend.
  if (!key && key.error() == protocol::RegistryError::Malformed)
    return std::unexpected(with_service_context(
        context, protocol::ProtocolError::not_the_server("a reply whose registry key is not one")));
  if (!key) return std::unexpected(with_service_context(context, registry_failure(key.error())));
  return std::move(*key);
}

// The order matters: the key is matched to the fingerprint first, and only then are the service
// and organization records fetched with it. Nothing is saved here; the caller gets the finished
// configuration inside the summary.
std::expected<ServiceSummary, ClientError> verify_org_setup(const SetupForm& form) {
  auto http = protocol::build_http_client(form.dev);
  if (!http) return std::unexpected(client_error_from_service(std::move(http.error())));
  auto registry_key = check_service(*http, form.service_url, form.registry_key, form.dev);
  if (!registry_key) return std::unexpected(std::move(registry_key.error()));
  auto service = protocol::fetch_service_record(*http, form.service_url, *registry_key);
  if (!service)
    return std::unexpected(
        with_service_context("verifying the service record with the registry key", std::move(service.error())));
  auto org = protocol::fetch_org_record(*http, form.service_url, form.org_id, *registry_key);
  if (!org)
    return std::unexpected(
        with_service_context("fetching the registry record for " + form.org_id, std::move(org.error())));

  ClientConfig config;
  config.service_url = form.service_url;
  // Derived from the matched key rather than copied from the form, so the fingerprint and the full
  // key stored beside it can't disagree.
  config.registry_key = crypto::fingerprint_signing_key(*registry_key).hex();
  config.registry_public = crypto::to_hex(registry_key->encoded());
  config.org_id = form.org_id;
  config.idp_issuer = org->idp_issuer;  // the registry record is the only source of the issuer
  config.idp_client_id = form.idp_client_id;
  config.group_claim = std::string(default_group_claim());
  config.dev = form.dev;
  config.default_output_dir = form.default_output_dir;
  // The issuer came from the registry and the rest from the form, so the assembled whole is
  // validated before it is handed out.
  if (auto valid = validate_config(config); !valid) return std::unexpected(std::move(valid.error()));

  ServiceSummary summary;
  summary.service_id = service->service_id;
  summary.service_url = config.service_url;
  summary.org_id = org->org_id;
  summary.org_display_name = protocol::wire::without_hidden_characters(org->display_name);
  summary.idp_issuer = org->idp_issuer;
  summary.can_receive = org->key_agent_url.has_value();
  summary.config = std::move(config);
  return summary;
}

// Builds the configuration without validating it, which register_org does next. Surrounding white
// space is trimmed from the URL and identifiers, but a group claim that isn't blank is kept
// exactly as given; a missing or blank one becomes the default.
ClientConfig client_config_from_onboarding(const OnboardRequest& request,
                                           const crypto::SigningPublicKey& registry_key) {
  ClientConfig config;
  config.service_url = std::string(json::trim_white_space(request.service_url));
  config.registry_key = crypto::fingerprint_signing_key(registry_key).hex();
  config.registry_public = crypto::to_hex(registry_key.encoded());
  config.org_id = std::string(json::trim_white_space(request.org_id));
  config.idp_issuer = std::string(json::trim_white_space(request.idp_issuer));
  config.idp_client_id = std::string(json::trim_white_space(request.idp_client_id));
  config.group_claim = request.group_claim && !text::is_blank(*request.group_claim)
                           ? *request.group_claim
                           : std::string(default_group_claim());
  config.dev = request.dev;
  config.default_output_dir = request.default_output_dir;
  return config;
}

// The verifier holds only the address of http, so that client must outlive it. Fails when the
// configuration yields no pinned key.
std::expected<RegistryVerifier, ClientError> registry_verifier(const ClientConfig& config,
                                                               const protocol::HttpClient& http) {
  auto key = pinned_registry_key(config);
  if (!key) return std::unexpected(std::move(key.error()));
  return RegistryVerifier{.registry_key = std::move(*key), .http = &http, .service_url = config.service_url};
}

std::expected<protocol::OrgRecord, ClientError> lookup_org_record(const RegistryVerifier& verifier,
                                                                  std::string_view org_id) {
  auto record = protocol::fetch_org_record(*verifier.http, verifier.service_url, org_id, verifier.registry_key);
  if (!record) return std::unexpected(client_error_from_service(std::move(record.error())));
  return std::move(*record);
}

std::expected<protocol::ServiceRecord, ClientError> lookup_service_record(const RegistryVerifier& verifier) {
  auto record = protocol::fetch_service_record(*verifier.http, verifier.service_url, verifier.registry_key);
  if (!record) return std::unexpected(client_error_from_service(std::move(record.error())));
  return std::move(*record);
}

// Looks the sender up and gathers its signing keys, or says that the sender isn't verified; kind
// only chooses the word in that message.
std::expected<VerifiedSender, ClientError> verify_sender(const RegistryVerifier& verifier, std::string_view sender,
                                                         SenderKind kind) {
  const auto unverified = [&] {
    const std::string_view what = kind == SenderKind::organization ? "organization" : "account";
    return std::unexpected(
        ClientError::artifact("sender " + std::string(sender) + " is not a verified " + std::string(what)));
  };
  auto record = lookup_org_record(verifier, sender);
  if (!record) {
    // An unreachable service, a cancelled call or a reply from something else says nothing about
    // the sender, so these errors pass through. Every other failed lookup becomes the unverified
    // message.
    const ClientErrorKind failed = record.error().kind();
    if (failed == ClientErrorKind::Unavailable || failed == ClientErrorKind::Cancelled ||
        failed == ClientErrorKind::NotTheService)
      return std::unexpected(std::move(record.error()));
    return unverified();
  }
  VerifiedSender verified{.record = std::move(*record), .signing_keys = {}};
  // Reads the record from its new place, since it was moved into verified just above. Keys that
  // can't be collected make the sender unverified, not a sender with an incomplete list.
  if (!protocol::collect_org_signing_keys(verified.record, verified.signing_keys)) return unverified();
  return verified;
}

// Never reports an error: when the lookup fails, the kind is read from the id's prefix and the
// name stays empty. A fetched record decides by its own kind, whatever the prefix says.
Addressee describe_addressee(const RegistryVerifier& verifier, std::string_view id) {
  auto record = lookup_org_record(verifier, id);
  if (!record) {
    const bool person = id.starts_with(personal_account_prefix);
    return Addressee{.kind = person ? AddresseeKind::person : AddresseeKind::organization, .name = {}};
  }
  // Names their owners chose, shown inside a sentence of ours.
  if (record->kind == protocol::OrgKind::personal)
    return Addressee{.kind = AddresseeKind::person,
                     .name = protocol::wire::without_hidden_characters(record->account_email.value_or(""))};
  return Addressee{.kind = AddresseeKind::organization,
                   .name = protocol::wire::without_hidden_characters(record->display_name)};
}

}  // namespace tuq::client

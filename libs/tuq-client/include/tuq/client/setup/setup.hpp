#pragma once

// The client's trust anchor at setup: the service's registry key must hash to
// the fingerprint the user typed (or the built-in one). Every signed registry
// record is then verified with that key: at setup here, afterwards through a
// RegistryVerifier built from the stored configuration.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/client/client_error.hpp"
#include "tuq/client/setup/config.hpp"
#include "tuq/core/artifact.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/protocol/error.hpp"
#include "tuq/protocol/http_client.hpp"
#include "tuq/protocol/registry.hpp"
#include "tuq/protocol/service_record.hpp"

namespace tuq::client {

// The company setup form, its texts already trimmed by the command.
struct SetupForm {
  std::string service_url;
  std::string registry_key;  // the fingerprint as typed
  std::string org_id;
  std::string idp_client_id;
  bool dev = false;
  std::optional<std::filesystem::path> default_output_dir;
};

// The organisation registration form.
struct OnboardRequest {
  std::string service_url;
  std::string registry_key;
  std::string org_id;
  std::string display_name;
  std::string domain;
  std::string idp_issuer;
  std::string idp_client_id;
  std::optional<std::string> group_claim;
  std::optional<std::string> key_agent_url;
  bool dev = false;
  std::optional<std::filesystem::path> default_output_dir;
};

// The outcome of a company setup check, with the configuration setup writes.
struct ServiceSummary {
  ClientConfig config;
  std::string service_id;
  std::string service_url;
  std::string org_id;
  std::string org_display_name;
  std::string idp_issuer;
  bool can_receive = false;
};

// The registry key of the service at `service_url`, checked against the typed fingerprint.
std::expected<crypto::SigningPublicKey, ClientError> check_service(const protocol::HttpClient& http,
                                                                   std::string_view service_url,
                                                                   std::string_view fingerprint_text, bool dev);

std::expected<ServiceSummary, ClientError> verify_org_setup(const SetupForm& form);

ClientConfig client_config_from_onboarding(const OnboardRequest& request, const crypto::SigningPublicKey& registry_key);

// The pinned key of a loaded configuration with the handle and URL it is used
// with; built for one operation, it borrows both.
struct RegistryVerifier {
  crypto::SigningPublicKey registry_key;
  const protocol::HttpClient* http;
  std::string_view service_url;
};

std::expected<RegistryVerifier, ClientError> registry_verifier(const ClientConfig& config,
                                                               const protocol::HttpClient& http);
std::expected<protocol::OrgRecord, ClientError> lookup_org_record(const RegistryVerifier& verifier,
                                                                  std::string_view org_id);
std::expected<protocol::ServiceRecord, ClientError> lookup_service_record(const RegistryVerifier& verifier);

// A file's sender as the registry vouches for it: its record and the active
// and retired signing keys the file's signature is checked against.
struct VerifiedSender {
  protocol::OrgRecord record;
  core::TrustStore signing_keys;
};
// What the sender of a file is registered as: an organisation or a personal account.
enum class SenderKind : bool { organization, account };
// Only the registry's answer makes a sender unverified: a lookup that ended
// without one (the service unavailable, the person's stop) is returned as it
// came, never read as the sender's fault. A missing, invalid or keyless record
// is Artifact "sender <id> is not a verified organization" ("account").
std::expected<VerifiedSender, ClientError> verify_sender(const RegistryVerifier& verifier, std::string_view sender,
                                                         SenderKind kind);

// What a file's addressee is, by its registry record: a person's account with
// its e-mail address, or an organisation with its name. Without an answer
// from the registry the id's form tells the kind and the name stays empty.
struct Addressee {
  AddresseeKind kind = AddresseeKind::organization;
  std::string name;
};
Addressee describe_addressee(const RegistryVerifier& verifier, std::string_view id);

// A failed request as a ClientError, the context put before the text of the
// Config, Unavailable and Other kinds ("{context}: {text}").
ClientError with_service_context(std::string_view context, protocol::ProtocolError error);

}  // namespace tuq::client

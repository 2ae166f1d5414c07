/*
 * Turns an ID token just received from the identity provider into a saved session, and reads the
 * token back later. A token goes through the verifier, then through the session reader's own
 * expiry rule, and is written to the session file only when both let it through; the caller then
 * gets the claims to show. A refusal over time takes a side path that compares this computer's
 * clock with the service's before the error is chosen. Loading goes by the session file and a time
 * alone, without verifying the signature again.
 */
#include "tuq/oidc/accept.hpp"

#include "tuq/client/service/service_clock.hpp"
#include "tuq/client/service/session_file.hpp"
#include "tuq/json/record.hpp"
#include "tuq/protocol/wire/text.hpp"

namespace tuq::oidc {
namespace {

using client::ClientError;
using json::field;

// A reader using this record refuses a member not listed here, so a new field of SignInClaims has
// to be added to this list as well. Only email and acr may be absent.
constexpr auto sign_in_claims_record = json::record<SignInClaims>(
    "struct SignInClaims", json::UnknownKeys::refuse, field<&SignInClaims::sub>("sub"),
    field<&SignInClaims::org_id>("org_id"), field<&SignInClaims::issuer>("issuer"),
    json::optional_field<&SignInClaims::email>("email"), field<&SignInClaims::groups>("groups"),
    json::optional_field<&SignInClaims::acr>("acr"), field<&SignInClaims::expires_at>("expires_at"));

// Whole seconds, with a clock set before 1970 read as 0 rather than as a negative time.
std::int64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

ClientError invalid_token(const TokenError& error) {
  return ClientError::login("the IdP returned an invalid token: " + error.message());
}

// A token refused for its time is this computer's clock when the service's
// clock stands apart from it and the token holds by the service's: that the
// clock is off is known from the service, not assumed from the refusal.
std::optional<ClientError> clock_to_blame(const TokenVerifier& verifier, const IdpSettings& settings,
                                          std::string_view id_token, std::optional<std::string_view> expected_nonce,
                                          const ServiceTime& service_time) {
  if (!service_time) return std::nullopt;
  const std::optional<std::int64_t> service_now = service_time();
  std::optional<ClientError> clock = client::clock_off_by(service_now, verifier.unix_now());
  if (!clock) return std::nullopt;
  // With this computer 300 seconds behind the service, ahead is 300 and the token is verified
  // again as if it were 300 seconds later. The whole verification runs again, so a wrong nonce or
  // signature still refuses the token.
  const std::int64_t ahead = clock->get_if<ClientError::Clock>()->service_ahead_seconds;
  if (!verifier.with_clock_ahead(ahead).verify_id_token(settings, id_token, expected_nonce)) return std::nullopt;
  // The verifier's leeway applies in the second run too, so the expiry is also held against the
  // service's time without it. A token expired by both clocks keeps its ordinary refusal.
  const auto exp = client::id_token_expiry(id_token);
  if (!exp || !client::session_still_valid(*exp, *service_now)) return std::nullopt;
  return clock;
}

}  // namespace

json::RecordDescriptor<SignInClaims> describe(json::Tag<SignInClaims>) { return sign_in_claims_record; }

// An absent claim stays absent; only a present one is rewritten.
std::optional<std::string> shown_claim(std::optional<std::string> claim) {
  if (claim) *claim = protocol::wire::without_hidden_characters(*claim);
  return claim;
}

IdpSettings idp_settings(const client::ClientConfig& config) {
  return {.issuer = config.idp_issuer, .client_id = config.idp_client_id, .group_claim = config.group_claim};
}

std::expected<TokenVerifier, ClientError> make_token_verifier(const client::ClientConfig& config) {
  return make_token_verifier(config.dev);
}

std::expected<SignInClaims, ClientError> accept_id_token(
    const TokenVerifier& verifier, const client::ClientConfig& config, const std::filesystem::path& session_path,
    std::string id_token, std::optional<std::string_view> expected_nonce, const ServiceTime& service_time) {
  const IdpSettings settings = idp_settings(config);
  // Reads id_token by reference, so it may be called only before the token is moved into the
  // session. Without a clock error to give, the verifier's refusal is reported as it is.
  const auto refused = [&](const TokenError& error) {
    if (refused_for_its_time(error)) {
      if (auto clock = clock_to_blame(verifier, settings, id_token, expected_nonce, service_time))
        return std::unexpected(std::move(*clock));
    }
    return std::unexpected(invalid_token(error));
  };
  auto verified = verifier.verify_id_token(settings, id_token, expected_nonce);
  if (!verified) return refused(verified.error());
  const auto exp = client::id_token_expiry(id_token);
  // With exp 1000 and the verifier's clock at 1030, the 60 seconds of leeway let the token pass,
  // yet the session is over. Reporting this as ExpiredSignature sends it through the same clock
  // comparison as the verifier's own refusals.
  if (!exp) return std::unexpected(ClientError::login("token has no exp"));
  // The verifier's leeway lets a token through that the session reader would
  // call expired and delete at once: such a sign-in is no success.
  if (!client::session_still_valid(*exp, verifier.unix_now())) return refused(TokenError::invalid("ExpiredSignature"));

  // The issuer and sub are copied here because the claims returned below take the originals by
  // move.
  client::Session session{
      .id_token = std::move(id_token), .issuer = verified->issuer, .sub = verified->sub, .exp = *exp};
  // A session that can't be saved fails the sign-in, although the token was good.
  if (auto saved = client::save_session(session_path, session); !saved)
    return std::unexpected(std::move(saved.error()));
  // The session keeps the token's own exp, while expires_at is the earlier of that and iat plus
  // 600: iat 1000 with exp 4600 gives 1600, with exp 1300 gives 1300.
  return SignInClaims{.sub = std::move(verified->sub),
                      .org_id = config.org_id,
                      .issuer = std::move(verified->issuer),
                      .email = shown_claim(std::move(verified->email)),
                      .groups = std::move(verified->groups),
                      .acr = std::move(verified->acr),
                      .expires_at = sign_in_ends_at(verified->iat, *exp)};
}

// Builds a verifier for this one call, so its key sets aren't kept for the next; a caller with a
// lasting verifier uses the overload above.
std::expected<SignInClaims, ClientError> accept_id_token(const client::ClientConfig& config,
                                                         const std::filesystem::path& session_path,
                                                         std::string id_token,
                                                         std::optional<std::string_view> expected_nonce,
                                                         const ServiceTime& service_time) {
  auto verifier = make_token_verifier(config);
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  return accept_id_token(*verifier, config, session_path, std::move(id_token), expected_nonce, service_time);
}

// Whatever keeps the session from loading, the caller sees only NotLoggedIn. The time is in Unix
// seconds.
std::expected<std::string, ClientError> load_session_token(const std::filesystem::path& session_path,
                                                           std::int64_t now) {
  auto session = client::load_session(session_path, now);
  if (!session) return std::unexpected(ClientError(ClientError::NotLoggedIn{}));
  return std::move(session->id_token);
}

std::expected<std::string, ClientError> load_session_token(const std::filesystem::path& session_path) {
  return load_session_token(session_path, unix_seconds_now());
}

}  // namespace tuq::oidc

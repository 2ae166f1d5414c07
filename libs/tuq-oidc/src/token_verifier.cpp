/*
 * Checks an ID token from an identity provider and turns its claims into a VerifiedIdToken.
 * verify_id_token reads the header, gets the signing key, checks the signature, and only then
 * parses and tests the claims. Keys come from signing_key, which answers from a cache by issuer or
 * fetches the provider's key set again. Copies of a verifier share that cache under one mutex. The
 * Unix clock judges the token's times, while the monotonic clock judges the age of cached keys.
 */
#include "tuq/oidc/token_verifier.hpp"

#include <mutex>

#include "tuq/json/reader.hpp"
#include "tuq/json/record.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/oidc/provider.hpp"

namespace tuq::oidc {
namespace {

// Wide enough that no sum or difference of two 64-bit times overflows.
__extension__ typedef __int128 Int128;

using crypto::as_text;

struct TokenHeader {
  HeaderAlgorithm algorithm;
  std::optional<std::string> kid;
};

// The header is a JSON object with a known `alg` and, when present, a string
// (or null) `kid`; other members are the issuer's business.
std::optional<TokenHeader> read_header(std::string_view text) {
  const auto encoded = json::base64url_decode(text);
  if (!encoded) return std::nullopt;
  auto value = json::parse_value(as_text(*encoded));
  if (!value || value->as_object() == nullptr) return std::nullopt;
  const json::Value* alg = value->find("alg");
  if (alg == nullptr || alg->as_string() == nullptr) return std::nullopt;
  const auto algorithm = header_algorithm_from_name(*alg->as_string());
  if (!algorithm) return std::nullopt;
  TokenHeader header{.algorithm = *algorithm, .kid = std::nullopt};
  // A missing and a null `kid` both leave it empty, which makes choose_key insist on a single
  // usable key. Any other non-string value refuses the header.
  if (const json::Value* kid = value->find("kid"); kid != nullptr && !kid->is_null()) {
    if (kid->as_string() == nullptr) return std::nullopt;
    header.kid = *kid->as_string();
  }
  return header;
}

// A null claim counts as absent: `"nbf": null` skips the nbf test, and `"exp": null` is reported
// as a missing claim.
bool present(const json::Value& claims, std::string_view name) {
  const json::Value* value = claims.find(name);
  return value != nullptr && !value->is_null();
}

std::optional<std::uint64_t> non_negative_integer(const json::Value* value) {
  if (value == nullptr || value->as_number() == nullptr) return std::nullopt;
  return value->as_number()->as_u64();
}

std::optional<std::int64_t> signed_integer(const json::Value* value) {
  if (value == nullptr || value->as_number() == nullptr) return std::nullopt;
  return value->as_number()->as_i64();
}

const std::string* string_claim(const json::Value& claims, std::string_view name) {
  const json::Value* value = claims.find(name);
  return value == nullptr ? nullptr : value->as_string();
}

std::string quoted_claim(std::string_view test, std::string_view claim) {
  return std::string(test) + "(\"" + std::string(claim) + "\")";
}

// The standard claims, tested the way JWT libraries name their failures.
std::expected<void, TokenError> check_standard_claims(const json::Value& claims, const IdpSettings& settings,
                                                      std::int64_t now) {
  static constexpr std::string_view required[] = {"exp", "iss", "aud", "sub"};
  // The order of the names decides which failure is told: a token without `exp` and `aud` is
  // refused for `exp`. A payload that isn't an object fails here too, on the first name.
  for (const std::string_view name : required)
    if (claims.as_object() == nullptr || !present(claims, name))
      return std::unexpected(TokenError::invalid(quoted_claim("MissingRequiredClaim", name)));
  const auto exp = non_negative_integer(claims.find("exp"));
  if (!exp) return std::unexpected(TokenError::invalid(quoted_claim("InvalidClaimFormat", "exp")));
  std::optional<std::uint64_t> nbf;
  if (present(claims, "nbf")) {
    nbf = non_negative_integer(claims.find("nbf"));
    if (!nbf) return std::unexpected(TokenError::invalid(quoted_claim("InvalidClaimFormat", "nbf")));
  }
  // The boundary itself passes. With now at 1000 and a leeway of 60, an `exp` of 940 is accepted
  // and 939 is expired; in the same way an `nbf` of 1060 is accepted and 1061 is too early.
  if (Int128{*exp} < Int128{now} - clock_leeway_seconds)
    return std::unexpected(TokenError::invalid("ExpiredSignature"));
  if (nbf && Int128{*nbf} > Int128{now} + clock_leeway_seconds)
    return std::unexpected(TokenError::invalid("ImmatureSignature"));
  const std::string* iss = string_claim(claims, "iss");
  if (iss == nullptr || *iss != settings.issuer) return std::unexpected(TokenError::invalid("InvalidIssuer"));
  // The pointer can't be null here, because the loop over the required names has already found
  // `aud`.
  const json::Value& aud = *claims.find("aud");
  bool audience_ok = false;
  if (const std::string* single = aud.as_string()) {
    audience_ok = *single == settings.client_id;
  } else if (const json::Array* list = aud.as_array()) {
    for (const json::Value& entry : *list) {
      // One entry that isn't a string refuses the whole list: ["app", 7] fails even when "app" is
      // the client id. An empty list fails as well, while other string entries beside the client
      // id do no harm.
      if (entry.as_string() == nullptr) {
        audience_ok = false;
        break;
      }
      audience_ok = audience_ok || *entry.as_string() == settings.client_id;
    }
  }
  if (!audience_ok) return std::unexpected(TokenError::invalid("InvalidAudience"));
  return {};
}

// A lone string becomes a list of one, and a missing claim gives an empty list. Entries that
// aren't strings are skipped, so ["a", 1, "b"] gives a and b, unlike `aud`, where such an entry
// refuses the token.
std::vector<std::string> read_groups(const json::Value& claims, const std::string& group_claim) {
  std::vector<std::string> groups;
  const json::Value* value = claims.find(group_claim);
  if (value == nullptr) return groups;
  if (const std::string* single = value->as_string()) {
    groups.push_back(*single);
  } else if (const json::Array* list = value->as_array()) {
    for (const json::Value& entry : *list)
      if (const std::string* text = entry.as_string()) groups.push_back(*text);
  }
  return groups;
}

std::optional<std::string> optional_text(const json::Value& claims, std::string_view name) {
  const std::string* text = string_claim(claims, name);
  return text == nullptr ? std::nullopt : std::optional<std::string>(*text);
}

// Accepts the boolean or the exact text "true", as some providers send it as a string. Everything
// else, such as "True" or 1, counts as not verified.
bool read_email_verified(const json::Value& claims) {
  const json::Value* value = claims.find("email_verified");
  if (value == nullptr) return false;
  if (const bool* flag = value->as_bool()) return *flag;
  const std::string* text = value->as_string();
  return text != nullptr && *text == "true";
}

}  // namespace

VerifierClocks system_clocks() {
  return {.unix_now =
              [] {
                const auto since = std::chrono::system_clock::now().time_since_epoch();
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
                // A clock set before 1970 reads as 0, so the time given here is never negative.
                return seconds < 0 ? std::int64_t{0} : static_cast<std::int64_t>(seconds);
              },
          .monotonic_now = [] { return std::chrono::steady_clock::now(); }};
}

// The cache sits behind a shared pointer, so copying a verifier copies the pointer: a key set
// fetched through one copy serves the others.
TokenVerifier::TokenVerifier(HttpClient http, VerifierClocks clocks)
    : http_(http), clocks_(std::move(clocks)), keys_(std::make_shared<KeyCache>()) {}

// Returns a copy that judges token times as if the Unix clock were `seconds` ahead, or behind when
// negative. The monotonic clock is left alone, so cached keys age the same, and the cache stays
// shared with the original.
TokenVerifier TokenVerifier::with_clock_ahead(std::int64_t seconds) const {
  TokenVerifier moved = *this;
  moved.clocks_.unix_now = [now = clocks_.unix_now, seconds] {
    std::int64_t then = 0;
    // A sum past the 64-bit range is held at the largest time instead of wrapping round to a
    // negative one.
    if (__builtin_add_overflow(now(), seconds, &then))
      return seconds > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    return then;
  };
  return moved;
}

// Depends on the exact texts check_standard_claims gives; change them in both places together.
// TooOld also stands for an `iat` too far ahead of the clock, so both directions of a wrong clock
// are covered.
bool refused_for_its_time(const TokenError& error) {
  if (error.kind() == TokenError::Kind::TooOld) return true;
  return error.kind() == TokenError::Kind::Invalid &&
         (error.text() == "ExpiredSignature" || error.text() == "ImmatureSignature");
}

std::expected<TokenVerifier, TokenError> new_token_verifier(bool dev) {
  auto http = build_http_client(dev);
  if (!http) return std::unexpected(TokenError::issuer_unavailable(http.error().message()));
  return TokenVerifier(*http);
}

std::expected<TokenVerifier, client::ClientError> make_token_verifier(bool dev) {
  auto verifier = new_token_verifier(dev);
  if (!verifier) return std::unexpected(client::ClientError::other(verifier.error().message()));
  return std::move(*verifier);
}

// With a `kid`, the first key that has it and can be read wins, and one that can't be read is
// passed over. Without one, the set must hold exactly one readable key.
std::optional<VerificationKey> choose_key(const JwkSet& set, const std::optional<std::string>& kid) {
  if (kid) {
    for (const json::Value& jwk : set.keys) {
      const json::Value* id = jwk.find("kid");
      if (id == nullptr || id->as_string() == nullptr || *id->as_string() != *kid) continue;
      if (auto key = VerificationKey::from_jwk(jwk)) return key;
    }
    return std::nullopt;
  }
  std::optional<VerificationKey> only;
  for (const json::Value& jwk : set.keys) {
    auto key = VerificationKey::from_jwk(jwk);
    if (!key) continue;
    // Two readable keys and no `kid` leave no way to tell which one signed, so none is chosen.
    if (only) return std::nullopt;
    only = std::move(key);
  }
  return only;
}

std::optional<TokenVerifier::CachedKeySet> TokenVerifier::cached(const std::string& issuer) const {
  const std::shared_lock lock(keys_->mutex);
  const auto entry = keys_->entries.find(issuer);
  if (entry == keys_->entries.end()) return std::nullopt;
  return entry->second;
}

// Replaces the issuer's whole entry, so keys the provider has withdrawn don't linger. It can be
// const because the cache is reached through a pointer.
void TokenVerifier::store(const std::string& issuer, CachedKeySet entry) const {
  const std::unique_lock lock(keys_->mutex);
  keys_->entries.insert_or_assign(issuer, std::move(entry));
}

std::expected<JwkSet, TokenError> TokenVerifier::fetch_key_set(const std::string& issuer) const {
  auto discovery = fetch_discovery(http_, issuer);
  if (!discovery) return std::unexpected(TokenError::issuer_unavailable(discovery.error().message()));
  auto response = http_.get(discovery->jwks_uri);
  if (!response) return std::unexpected(TokenError::issuer_unavailable(response.error().text()));
  if (response->status < 200 || response->status > 299)
    return std::unexpected(TokenError::key_set_status(response->status));
  // Checked before decoding, so a body that failed on its way isn't read as a key set.
  if (response->body_error) return std::unexpected(TokenError::issuer_unavailable(*response->body_error));
  auto set = read_jwk_set(response->body);
  if (!set) return std::unexpected(TokenError::issuer_unavailable(decode_failure_text(discovery->jwks_uri)));
  return std::move(*set);
}

std::expected<VerificationKey, TokenError> TokenVerifier::signing_key(const std::string& issuer,
                                                                      const std::optional<std::string>& kid) const {
  {
    // Readers share this lock, and it is released before the fetch below, so a slow provider holds
    // up no other verification. Two threads may therefore fetch at the same time, and the later
    // store stands.
    const std::shared_lock lock(keys_->mutex);
    if (const auto entry = keys_->entries.find(issuer); entry != keys_->entries.end()) {
      const auto age = clocks_.monotonic_now() - entry->second.fetched_at;
      auto key = choose_key(entry->second.key_set, kid);
      // Suppose a lifetime of 3600 seconds and a floor of 60. At age 100 a known key is served
      // from the cache and an unknown one causes a fetch; at age 30 the unknown one is refused
      // without a request; at age 4000 even a known key is fetched again.
      if (key && age < key_set_lifetime) return std::move(*key);
      // Tokens naming keys the provider does not publish must not make every
      // verification a request to the provider.
      if (age < key_set_refetch_floor) return std::unexpected(TokenError::key_not_found());
    }
  }
  auto set = fetch_key_set(issuer);
  if (!set) return std::unexpected(std::move(set.error()));
  // Chosen before the set is moved into the cache on the next line.
  auto key = choose_key(*set, kid);
  // Stored even when the key wasn't found, which starts the refetch floor for the next unknown
  // `kid`. A failed fetch never gets here, so the old entry stays and the next call may ask again.
  store(issuer, {.key_set = std::move(*set), .fetched_at = clocks_.monotonic_now()});
  if (!key) return std::unexpected(TokenError::key_not_found());
  return std::move(*key);
}

std::expected<VerifiedIdToken, TokenError> TokenVerifier::verify_id_token(
    const IdpSettings& settings, std::string_view token, std::optional<std::string_view> expected_nonce) const {
  if (token.empty() || token.size() > max_token_length) return std::unexpected(TokenError::malformed());
  const std::size_t last_dot = token.rfind('.');
  // A dot at position 0 is refused here because last_dot - 1 would wrap round and make the next
  // search start from the end.
  if (last_dot == std::string_view::npos || last_dot == 0) return std::unexpected(TokenError::malformed());
  // For "hh.ppp.ss" last_dot is 6 and header_end is 2: the header is the first 2 characters, the
  // payload the 3 from position 3, the signature starts at 7, and the signed text is the first 6.
  const std::size_t header_end = token.rfind('.', last_dot - 1);
  if (header_end == std::string_view::npos) return std::unexpected(TokenError::malformed());
  const auto header = read_header(token.substr(0, header_end));
  if (!header) return std::unexpected(TokenError::malformed());
  // Decided before the key is looked up, so a token with an algorithm that isn't accepted causes
  // no request to the provider.
  const auto algorithm = accepted_algorithm(header->algorithm);
  if (!algorithm) return std::unexpected(TokenError::algorithm_not_allowed());

  auto key = signing_key(settings.issuer, header->kid);
  if (!key) return std::unexpected(std::move(key.error()));
  // The algorithm is the token's own statement, so it must also fit the kind of key the provider
  // published.
  if (!key->suits(*algorithm)) return std::unexpected(TokenError::invalid("InvalidAlgorithm"));
  const auto signature = json::base64url_decode(token.substr(last_dot + 1));
  // The signature covers the encoded header and payload with the dot between them, so the text is
  // checked as received, not decoded and written again.
  if (!signature || !key->verify(*algorithm, crypto::as_bytes(token.substr(0, last_dot)), *signature))
    return std::unexpected(TokenError::invalid("InvalidSignature"));
  const auto payload = json::base64url_decode(token.substr(header_end + 1, last_dot - header_end - 1));
  if (!payload) return std::unexpected(TokenError::invalid("InvalidToken"));
  // Parsed only once the signature holds, so no claim is acted on before the provider's key has
  // vouched for it.
  auto claims = parse_claims_json(as_text(*payload));
  if (!claims) return std::unexpected(TokenError::invalid("InvalidToken"));

  // Read once, so that `exp`, `nbf` and `iat` are all judged at the same moment.
  const std::int64_t now = clocks_.unix_now();
  if (auto checked = check_standard_claims(*claims, settings, now); !checked)
    return std::unexpected(std::move(checked.error()));

  const std::string* sub = string_claim(*claims, "sub");
  if (sub == nullptr || sub->empty() || sub->size() > 255) return std::unexpected(TokenError::invalid("sub"));
  const auto iat = signed_integer(claims->find("iat"));
  if (!iat) return std::unexpected(TokenError::invalid("iat"));
  // Bounds `iat` on both sides whatever `exp` says: a token with a distant expiry is still refused
  // once max_token_age_seconds have passed since it was issued.
  if (Int128{now} - Int128{*iat} > max_token_age_seconds || Int128{*iat} - Int128{now} > clock_leeway_seconds)
    return std::unexpected(TokenError::too_old());
  // Compared only when the caller gave a nonce; a token without the claim then fails like one with
  // the wrong value.
  if (expected_nonce) {
    const std::string* nonce = string_claim(*claims, "nonce");
    if (nonce == nullptr || *nonce != *expected_nonce) return std::unexpected(TokenError::nonce_mismatch());
  }

  VerifiedIdToken verified;
  // Equal to the token's `iss`, which check_standard_claims has already compared with it.
  verified.issuer = settings.issuer;
  verified.sub = *sub;
  verified.groups = read_groups(*claims, settings.group_claim);
  verified.acr = optional_text(*claims, "acr");
  verified.email = optional_text(*claims, "email");
  verified.iat = *iat;
  verified.email_verified = read_email_verified(*claims);
  return verified;
}

}  // namespace tuq::oidc

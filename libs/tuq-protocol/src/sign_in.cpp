#include "tuq/protocol/sign_in.hpp"

#include <array>

#include "tuq/crypto/hash.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/protocol/url.hpp"
#include "tuq/protocol/wire/text.hpp"

namespace tuq::protocol {

namespace {

struct StatusPhrase {
  std::uint16_t status;
  std::string_view phrase;
};

constexpr std::array<StatusPhrase, 44> status_phrases{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {426, "Upgrade Required"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
}};

bool is_blank_or_control(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The endpoint as a URL serialiser writes it: a host-based URL without a path
// gets the root path, so that the query never lands in the host.
std::string with_root_path(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  const std::size_t path = url.find_first_of("/?", authority);
  if (path != std::string_view::npos && url[path] == '/') return std::string(url);
  std::string out(url.substr(0, path == std::string_view::npos ? url.size() : path));
  out.push_back('/');
  if (path != std::string_view::npos) out.append(url.substr(path));
  return out;
}

}  // namespace

std::string pkce_challenge(std::string_view verifier) {
  return json::base64url_encode(crypto::sha256(crypto::as_bytes(verifier)));
}

PkcePair new_pkce_pair(crypto::RandomSource& random) {
  const auto secret = random.secret_array<32>();
  PkcePair pair;
  pair.verifier = json::base64url_encode(secret);
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

PkcePair new_pkce_pair() { return new_pkce_pair(crypto::system_random()); }

ProtocolResult<std::string> authorization_url(const wire::Discovery& discovery, std::string_view client_id,
                                              std::string_view redirect_uri, std::string_view state,
                                              std::string_view nonce, const PkcePair& pkce,
                                              std::optional<std::string_view> login_hint) {
  std::string_view endpoint = discovery.authorization_endpoint;
  if (!is_absolute_url(endpoint)) return std::unexpected(ProtocolError::invalid_response("authorization endpoint"));
  while (!endpoint.empty() && is_blank_or_control(endpoint.front())) endpoint.remove_prefix(1);
  while (!endpoint.empty() && is_blank_or_control(endpoint.back())) endpoint.remove_suffix(1);

  const std::size_t hash = endpoint.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : endpoint.substr(hash);
  std::string url = with_root_path(endpoint.substr(0, hash == std::string_view::npos ? endpoint.size() : hash));
  const std::size_t question = url.find('?');
  if (question == std::string::npos)
    url.push_back('?');
  else if (question + 1 < url.size())
    url.push_back('&');

  auto append = [&url, first = true](std::string_view name, std::string_view value) mutable {
    if (!first) url.push_back('&');
    first = false;
    url.append(wire::form_urlencode(name));
    url.push_back('=');
    url.append(wire::form_urlencode(value));
  };
  append("response_type", "code");
  append("client_id", client_id);
  append("redirect_uri", redirect_uri);
  append("scope", "openid email");
  append("state", state);
  append("nonce", nonce);
  append("code_challenge", pkce.challenge);
  append("code_challenge_method", "S256");
  if (login_hint) append("login_hint", *login_hint);
  url.append(fragment);
  return url;
}

TokenError TokenError::key_set_status(std::uint16_t status) {
  return issuer_unavailable("JWKS status " + std::to_string(status) + " " + std::string(http_reason_phrase(status)));
}

std::string TokenError::message() const {
  switch (kind_) {
    case Kind::Malformed: return "token malformed";
    case Kind::AlgorithmNotAllowed: return "token algorithm not allowed";
    case Kind::KeyNotFound: return "signing key not found in issuer JWKS";
    case Kind::Invalid: return "token invalid: " + text_;
    case Kind::TooOld: return "token too old";
    case Kind::NonceMismatch: return "nonce mismatch";
    case Kind::IssuerUnavailable: return "issuer unavailable: " + text_;
  }
  return text_;
}

std::string fmt_token_error(const TokenError& error) { return error.message(); }

std::string_view http_reason_phrase(std::uint16_t status) noexcept {
  for (const StatusPhrase& row : status_phrases)
    if (row.status == status) return row.phrase;
  return "<unknown status code>";
}

}  // namespace tuq::protocol

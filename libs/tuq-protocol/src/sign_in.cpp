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
    {.status = 100, .phrase = "Continue"},
    {.status = 101, .phrase = "Switching Protocols"},
    {.status = 200, .phrase = "OK"},
    {.status = 201, .phrase = "Created"},
    {.status = 202, .phrase = "Accepted"},
    {.status = 203, .phrase = "Non-Authoritative Information"},
    {.status = 204, .phrase = "No Content"},
    {.status = 205, .phrase = "Reset Content"},
    {.status = 206, .phrase = "Partial Content"},
    {.status = 300, .phrase = "Multiple Choices"},
    {.status = 301, .phrase = "Moved Permanently"},
    {.status = 302, .phrase = "Found"},
    {.status = 303, .phrase = "See Other"},
    {.status = 304, .phrase = "Not Modified"},
    {.status = 305, .phrase = "Use Proxy"},
    {.status = 307, .phrase = "Temporary Redirect"},
    {.status = 308, .phrase = "Permanent Redirect"},
    {.status = 400, .phrase = "Bad Request"},
    {.status = 401, .phrase = "Unauthorized"},
    {.status = 402, .phrase = "Payment Required"},
    {.status = 403, .phrase = "Forbidden"},
    {.status = 404, .phrase = "Not Found"},
    {.status = 405, .phrase = "Method Not Allowed"},
    {.status = 406, .phrase = "Not Acceptable"},
    {.status = 407, .phrase = "Proxy Authentication Required"},
    {.status = 408, .phrase = "Request Timeout"},
    {.status = 409, .phrase = "Conflict"},
    {.status = 410, .phrase = "Gone"},
    {.status = 411, .phrase = "Length Required"},
    {.status = 412, .phrase = "Precondition Failed"},
    {.status = 413, .phrase = "Content Too Large"},
    {.status = 414, .phrase = "URI Too Long"},
    {.status = 415, .phrase = "Unsupported Media Type"},
    {.status = 416, .phrase = "Range Not Satisfiable"},
    {.status = 417, .phrase = "Expectation Failed"},
    {.status = 421, .phrase = "Misdirected Request"},
    {.status = 422, .phrase = "Unprocessable Content"},
    {.status = 426, .phrase = "Upgrade Required"},
    {.status = 500, .phrase = "Internal Server Error"},
    {.status = 501, .phrase = "Not Implemented"},
    {.status = 502, .phrase = "Bad Gateway"},
    {.status = 503, .phrase = "Service Unavailable"},
    {.status = 504, .phrase = "Gateway Timeout"},
    {.status = 505, .phrase = "HTTP Version Not Supported"},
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

std::string_view http_reason_phrase(std::uint16_t status) noexcept {
  for (const StatusPhrase& row : status_phrases)
    if (row.status == status) return row.phrase;
  return "<unknown status code>";
}

}  // namespace tuq::protocol

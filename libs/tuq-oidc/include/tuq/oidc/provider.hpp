#pragma once

// The two requests every sign-in makes to the identity provider itself: its
// discovery document, checked against the configured issuer, and the exchange
// of the authorization code for the ID token.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tuq/client/service_error.hpp"
#include "tuq/oidc/cancel.hpp"
#include "tuq/oidc/http.hpp"
#include "tuq/oidc/records.hpp"

namespace tuq::oidc {

inline constexpr std::string_view discovery_path = "/.well-known/openid-configuration";

// The issuer is compared with the document's `issuer` byte for byte, trailing
// slashes included; every endpoint must pass the URL rule.
std::expected<Discovery, client::ProtocolError> fetch_discovery(const HttpClient& http, std::string_view issuer,
                                                                const CancelSignal* cancel = nullptr);

struct CodeExchange {
  std::string client_id;
  std::optional<std::string> client_secret;  // sent in the form body only
  std::string redirect_uri;                  // the very text of the authorization request
  std::string code;
  std::string code_verifier;
};

// The form fields, in the order they are sent.
std::vector<std::pair<std::string, std::string>> code_exchange_form(const CodeExchange& exchange);

// Gives the `id_token` of the reply. Any status outside 200..299 is `Status`
// without the body being read.
std::expected<std::string, client::ProtocolError> exchange_code(const HttpClient& http, const Discovery& discovery,
                                                                const CodeExchange& exchange,
                                                                const CancelSignal* cancel = nullptr);

// The service client's reply rule for a refused reply whose body may be an
// error body.
client::ProtocolError refused_reply_error(const HttpResponse& response);

}  // namespace tuq::oidc

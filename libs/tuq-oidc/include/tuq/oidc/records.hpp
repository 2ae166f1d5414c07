#pragma once

// Readers of the identity provider's replies and of an ID token's payload. The
// records are the wire records of the protocol library; the provider adds
// members freely, so unknown members are skipped. A failure is the JSON
// reader's error, which callers replace with their own outcome.

#include <string_view>

#include "tuq/client/service/session.hpp"
#include "tuq/json/error.hpp"
#include "tuq/json/value.hpp"
#include "tuq/protocol/wire/service.hpp"

namespace tuq::oidc {

using protocol::wire::Discovery;
using protocol::wire::ErrorBody;
using protocol::wire::JwkSet;
using protocol::wire::TokenResponse;

json::Result<TokenResponse> read_token_response(std::string_view body);
json::Result<Discovery> read_discovery(std::string_view body);
json::Result<ErrorBody> read_error_body(std::string_view body);
json::Result<JwkSet> read_jwk_set(std::string_view body);

// Any JSON value; of a member given twice the last one counts. It stands
// beside the session record, whose expiry is read with it.
using client::parse_claims_json;

}  // namespace tuq::oidc

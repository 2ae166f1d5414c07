#pragma once

// The company user's stored sign-in, the content of "session.json". Its ID
// token is the bearer token of the organisation requests.

#include <cstdint>
#include <string>
#include <string_view>

#include "tuq/json/error.hpp"
#include "tuq/json/record.hpp"
#include "tuq/json/value.hpp"

namespace tuq::client {

struct Session {
  std::string id_token;
  std::string issuer;
  std::string sub;
  std::int64_t exp = 0;  // Unix seconds
  friend bool operator==(const Session&, const Session&) = default;
};

json::RecordDescriptor<Session> describe(json::Tag<Session>);

// The program's own file: all four members, nothing else, in any order.
json::Result<Session> parse_session_json(std::string_view text);
// Compact, members in the order id_token, issuer, sub, exp.
json::Result<std::string> write_session_json(const Session& session);

// The decoded payload of an ID token: any JSON value, and of a member given
// twice the last one counts, as token libraries read claims.
json::Result<json::Value> parse_claims_json(std::string_view payload);

}  // namespace tuq::client

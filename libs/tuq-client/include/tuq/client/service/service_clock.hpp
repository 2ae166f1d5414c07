#pragma once

// What the service's clock reads, asked when this computer's own may be what
// refused a sign-in: a token refused for its time is told as this computer's
// clock only where the service's clock says the two stand apart.

#include <cstdint>
#include <optional>
#include <string_view>

#include "tuq/client/client_error.hpp"
#include "tuq/protocol/http_client.hpp"

namespace tuq::client {

// How far apart the clocks must stand before this computer's is told as
// wrong: the leeway every check of a token's time allows.
inline constexpr std::int64_t clock_off_seconds = 60;

// The Date of the service's answer to its plain information request, in Unix
// seconds; nothing when it gave none or didn't answer.
std::optional<std::int64_t> service_time_now(const protocol::HttpClient& http, std::string_view service_url);

// ClientError::Clock (sign in again once it is set) when the service's clock
// stands at least clock_off_seconds from `local_now`; nothing otherwise.
std::optional<ClientError> clock_off_by(std::optional<std::int64_t> service_now, std::int64_t local_now);

// A reply refusing the sign-in's token that travelled in the request (401),
// told as this computer's clock when its Date says the clock is off; nothing
// for any other reply.
std::optional<ClientError> token_refused_for_the_clock(const protocol::HttpClient& http,
                                                       const protocol::HttpReply& reply);

}  // namespace tuq::client

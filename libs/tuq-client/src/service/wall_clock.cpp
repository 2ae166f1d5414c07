/*
 * Gives the client the protocol library's Unix time in seconds.
 */
#include "tuq/client/service/wall_clock.hpp"

#include "tuq/protocol/signed_request.hpp"

namespace tuq::client {

std::int64_t unix_now() noexcept { return protocol::unix_seconds_now(); }

}  // namespace tuq::client

#pragma once

// Revoking a protected file at the service: an administrator of the
// configured organisation names it by its artifact id or by a copy of the
// file, confirms it is them, and the service decides with the sign-in
// session's token whether they may.

#include <expected>
#include <string>
#include <string_view>

#include "tuq/client/client_error.hpp"
#include "tuq/client/service/service.hpp"

namespace tuq::client {

// `target` is trimmed; 32 hex digits are the artifact id, any other text a
// protected file whose header names it (read, not verified: the service
// judges the id anyway). The target is resolved before the user is asked,
// the user is asked before the session is read. Gives the revoked id in
// lower-case hex.
std::expected<std::string, ClientError> revoke_artifact(const ServiceClient& client, std::string_view target);

}  // namespace tuq::client

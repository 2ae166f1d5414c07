#pragma once

// A recipient's wish to keep a copy of a view-only file: its state read with a
// signed GET of the file's share resource, or a copy asked for with a signed
// POST of the same path. Neither request has a body.

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "tuq/client/account/personal_request.hpp"
#include "tuq/client/client_error.hpp"
#include "tuq/client/service/service.hpp"
#include "tuq/protocol/wire/account.hpp"

namespace tuq::client {

// "/v1/personal/share/" and the artifact id in lower-case hex.
std::string share_request_path(const std::array<std::uint8_t, 16>& artifact_id);

// GET reads the state, POST asks the sender; the reply is a ShareStatus.
std::expected<protocol::wire::ShareStatus, ClientError> send_share_request(const ServiceClient& client,
                                                                           HttpMethod method, std::string path);

}  // namespace tuq::client

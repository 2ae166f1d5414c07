#pragma once

#include "tuq/protocol/error.hpp"

namespace tuq::client {

// The service's error codes and the failure of a request, as the protocol
// layer reports them; client_error_from_service turns the latter into a ClientError.
using ErrorCode = protocol::ErrorCode;
using ProtocolError = protocol::ProtocolError;
using protocol::error_code_text;
using protocol::error_code_wire_name;

}  // namespace tuq::client

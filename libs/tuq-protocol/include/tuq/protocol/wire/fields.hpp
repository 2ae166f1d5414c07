#pragma once

// Field readers by codec, for readers written by hand around a json::Reader:
// each reads the next value at the reader's position.

#include <cstdint>
#include <optional>

#include "tuq/crypto/bytes.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/reader.hpp"

namespace tuq::protocol::wire {

json::Result<crypto::Bytes> read_hex_bytes(json::Reader& reader);
json::Result<crypto::Bytes> read_base64_field(json::Reader& reader);
// null gives nothing; anything else must be a signed 64-bit integer.
json::Result<std::optional<std::int64_t>> read_optional_number(json::Reader& reader);

}  // namespace tuq::protocol::wire

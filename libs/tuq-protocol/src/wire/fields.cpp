/*
 * Reads single field values straight from a reader, for code that doesn't go through a record
 * table.
 */
#include "tuq/protocol/wire/fields.hpp"

#include "tuq/json/record.hpp"

namespace tuq::protocol::wire {

namespace {
template <class Codec>
json::Result<typename Codec::value_type> read_with(json::Reader& reader) {
  typename Codec::value_type value{};
  // The codec's error passes through reader.fix before it is returned; the partly filled value is
  // dropped.
  if (auto ok = Codec::read(reader, value); !ok) return std::unexpected(reader.fix(std::move(ok.error())));
  return value;
}
}  // namespace

json::Result<crypto::Bytes> read_hex_bytes(json::Reader& reader) { return read_with<json::HexBytes>(reader); }
json::Result<crypto::Bytes> read_base64_field(json::Reader& reader) { return read_with<json::Base64Bytes>(reader); }

// Success with an empty optional means no number was given, which callers must keep apart from an
// error.
json::Result<std::optional<std::int64_t>> read_optional_number(json::Reader& reader) {
  std::optional<std::int64_t> value;
  if (auto ok = json::Optional<json::UnixTime>::read(reader, value); !ok) return std::unexpected(std::move(ok.error()));
  return value;
}

}  // namespace tuq::protocol::wire

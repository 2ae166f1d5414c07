#pragma once

// The shared shape of the wire-record targets (wire_<family>_fuzz.cpp): the
// first byte of an input picks one reply reader of the family, the rest is the
// reply body. A record a reader accepts must write back to a body that the same
// reader reads as the same record: what the client accepts, it could also have
// been sent.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "tuq/json/record.hpp"

namespace tuq::fuzz {

using WireCheck = void (*)(std::string_view body);

template <class T, class Codec = json::codec_for<T>>
void round_trip(json::Result<T> (*decode)(std::string_view), std::string_view body) {
  auto record = decode(body);
  if (!record) return;
  // A record read from JSON holds only UTF-8 texts, so it always writes.
  const std::string written = json::encode<T, Codec>(*record).value();
  auto again = decode(written);
  tuq_fuzz_require(again.has_value() && *again == *record);
}

// A record type read by json::decode, as the interface's forms are.
template <class T>
void round_trip_record(std::string_view body) {
  round_trip<T>(+[](std::string_view text) { return json::decode<T>(text); }, body);
}

inline int run_wire_checks(std::span<const WireCheck> checks, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  checks[data[0] % checks.size()](std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}

// A seed for the reader at `index`: the record as the service would send it.
template <class T, class Codec = json::codec_for<T>>
std::vector<std::uint8_t> wire_seed(std::uint8_t index, const T& record) {
  const std::string input = static_cast<char>(index) + json::encode<T, Codec>(record).value();
  return {input.begin(), input.end()};
}

inline std::vector<std::uint8_t> wire_seed_text(std::uint8_t index, std::string_view body) {
  const std::string input = static_cast<char>(index) + std::string(body);
  return {input.begin(), input.end()};
}

}  // namespace tuq::fuzz

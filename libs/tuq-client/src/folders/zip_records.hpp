#pragma once

// The fixed parts of a ZIP archive's records, shared by the writer and the
// reader.

#include <cstddef>
#include <cstdint>

namespace tuq::client::detail::zip_records {

inline constexpr std::uint32_t local_signature = 0x04034b50;
inline constexpr std::uint32_t central_signature = 0x02014b50;
inline constexpr std::uint32_t end_signature = 0x06054b50;
inline constexpr std::uint32_t zip64_end_signature = 0x06064b50;
inline constexpr std::uint32_t zip64_locator_signature = 0x07064b50;

inline constexpr std::size_t local_header_size = 30;
inline constexpr std::size_t central_header_size = 46;
inline constexpr std::size_t end_record_size = 22;
inline constexpr std::size_t zip64_locator_size = 20;
inline constexpr std::size_t zip64_end_size = 56;

// Made on Unix, by a writer of the ZIP version that brought Zip64 (4.5); 2.0
// is the version a reader needs for what has no Zip64 field.
inline constexpr std::uint16_t made_by_unix = 3 << 8;
inline constexpr std::uint16_t version_zip64 = 45;
inline constexpr std::uint16_t version_plain = 20;

inline constexpr std::uint16_t zip64_tag = 0x0001;
inline constexpr std::uint16_t data_descriptor_flag = 1u << 3;
inline constexpr std::uint16_t utf8_names_flag = 1u << 11;

// A 32-bit or 16-bit field that says its value lives in the Zip64 records.
inline constexpr std::uint64_t u32_max = 0xFFFFFFFF;
inline constexpr std::uint64_t u16_max = 0xFFFF;

// The little-endian number of `bytes` bytes at `at`.
[[nodiscard]] inline std::uint64_t le(const unsigned char* at, std::size_t bytes) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = bytes; i > 0; --i) value = (value << 8) | at[i - 1];
  return value;
}

}  // namespace tuq::client::detail::zip_records

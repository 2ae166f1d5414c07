#pragma once

// The view-only package: the ZIP archive a view-only file carries as its only
// content file. It holds the one document the viewer shows and, when that was
// converted from an Office document, a copy of the sender's file.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/client/client_error.hpp"
#include "tuq/client/folders/zip_archive.hpp"
#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/wiping_bytes.hpp"

namespace tuq::client {

inline constexpr std::array<std::string_view, 7> display_entry_names = {
    "display.pdf", "display.png", "display.jpg", "display.jpeg", "display.gif", "display.webp", "display.txt"};
inline constexpr std::string_view original_entry_prefix = "original/";
inline constexpr std::uint64_t display_entry_limit = 104'857'600;
inline constexpr std::uint64_t original_entry_limit = 268'435'456;

struct ViewOriginal {
  std::string name;  // one plain path component
  crypto::WipingBytes bytes;
};

struct ViewPackage {
  std::string display_entry;  // one of `display_entry_names`
  crypto::WipingBytes display_bytes;
  std::optional<ViewOriginal> original;
};

bool is_display_entry_name(std::string_view name) noexcept;

// The archive, the same bytes for the same package.
std::expected<crypto::WipingBytes, ClientError> write_view_package(const ViewPackage& package);
// Takes decrypted package bytes apart; refuses anything but the layout above.
std::expected<ViewPackage, ClientError> read_view_package(crypto::ByteView bytes);
// The open entry's bytes, refused when more than `limit` arrive.
std::expected<crypto::WipingBytes, ClientError> read_limited_entry(ZipReader& reader, std::uint64_t limit);

}  // namespace tuq::client

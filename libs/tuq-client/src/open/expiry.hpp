#pragma once

#include <cstdint>

#include "tuq/format/header.hpp"

namespace tuq::client::detail {

// A file is expired from the second its expiry names on: the check before an
// open and the description of a file read the one rule.
inline bool has_expired(const format::Header& file, std::int64_t now) noexcept {
  return file.expires_at && now >= *file.expires_at;
}

}  // namespace tuq::client::detail

#pragma once

// The value of a keychain entry: the key's kind byte (its index plus one),
// then the secret.

#include <algorithm>
#include <optional>

#include "tuq/crypto/secret.hpp"
#include "tuq/crypto/suite.hpp"

namespace tuq::client::detail {

inline std::optional<crypto::KeyKind> kind_of_entry(crypto::ByteView value) noexcept {
  if (value.empty()) return std::nullopt;
  return crypto::key_kind_of_byte(value[0]);
}

inline crypto::SecretBytes entry_value(crypto::KeyKind kind, crypto::ByteView secret) {
  crypto::SecretBytes value(1 + secret.size());
  value[0] = crypto::key_kind_byte(kind);
  std::ranges::copy(secret, value.data() + 1);
  return value;
}

}  // namespace tuq::client::detail

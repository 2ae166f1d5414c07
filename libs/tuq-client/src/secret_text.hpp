#pragma once

// A secret's bytes read in place as text, for the checks of a typed password
// or e-mailed code that must not copy it out of its wiped storage.

#include <string_view>

#include "tuq/crypto/secret.hpp"

namespace tuq::client::detail {

inline std::string_view text_of(const crypto::SecretBytes& secret) noexcept {
  return {reinterpret_cast<const char*>(secret.data()), secret.size()};
}

}  // namespace tuq::client::detail

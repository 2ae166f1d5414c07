#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tuq/crypto/bytes.hpp"

namespace tuq::oidc {

// The URL-safe alphabet without padding, as JSON Web Tokens and PKCE use it.
std::string base64url_encode(crypto::ByteView bytes);

// Canonical unpadded base64url only: a `=` anywhere, a symbol outside the
// alphabet, a length that leaves a single symbol over, or unused bits that are
// not zero give nothing.
std::optional<crypto::Bytes> base64url_decode(std::string_view text);

}  // namespace tuq::oidc

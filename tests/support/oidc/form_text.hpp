#pragma once

// A form as the browser and the identity provider doubles put it into a URL:
// the program's own form encoding, as plain text.

#include <string>
#include <utility>
#include <vector>

#include "tuq/crypto/bytes.hpp"
#include "tuq/oidc/url.hpp"

namespace tuq::oidc::test {

inline std::string form_text(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return std::string(crypto::as_text(encode_secret_form(pairs).view()));
}

}  // namespace tuq::oidc::test

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tuq/shell/assets.hpp"

namespace tuq::shell {

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
  friend bool operator==(const CspDirective&, const CspDirective&) = default;
};

// "name source source; name source" <-> directives, in their written order.
std::vector<CspDirective> parse_policy(std::string_view text);
std::string write_policy(const std::vector<CspDirective>& directives);

// Placeholders a page may carry where the shell puts a fresh nonce.
inline constexpr std::string_view script_nonce_placeholder = "__TUQ_SCRIPT_NONCE__";
inline constexpr std::string_view style_nonce_placeholder = "__TUQ_STYLE_NONCE__";

// The policy served with one page: the configured policy with "script-src"
// and "style-src" extended by "'self'", the nonces made for the page text (its
// placeholders are replaced in `page`) and the page's digests.
std::string compose_page_policy(std::string_view configured_policy, const std::vector<CspDigest>& digests,
                                std::string& page, crypto::RandomSource& random);

}  // namespace tuq::shell

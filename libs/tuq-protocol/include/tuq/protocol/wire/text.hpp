#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tuq/crypto/secret.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::protocol::wire {

// application/x-www-form-urlencoded bytes: ASCII letters, digits, `*`, `-`,
// `.` and `_` kept, a space as `+`, every other byte as `%XX` (upper case).
std::string form_urlencode(std::string_view text);
// The same, into wiped storage: for a field that is a code or a secret.
crypto::SecretBytes form_urlencode_secret(std::string_view text);

// The text without its control characters (U+0000..U+001F, U+007F..U+009F),
// stopping once `max_characters` characters are kept. Bytes that are not UTF-8
// are dropped with the control characters.
std::string sanitize_text(std::string_view text, std::size_t max_characters);

}  // namespace tuq::protocol::wire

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

// The format characters that show nothing and may reorder what is around
// them: U+200B..U+200F, U+202A..U+202E, U+2060..U+2064, U+2066..U+2069 and
// U+FEFF.
bool is_format_character_shown_as_nothing(char32_t c) noexcept;

// The text without its control characters (U+0000..U+001F, U+007F..U+009F)
// and those format characters, stopping once `max_characters` characters are
// kept: outside text shown to the person can neither hide nor reverse part
// of itself, or of the sentence it stands in. Bytes that are not UTF-8 are
// dropped with the control characters.
std::string sanitize_text(std::string_view text, std::size_t max_characters);
// The same with no limit: for another party's text shown whole (a sender's
// name, the service's words).
std::string without_hidden_characters(std::string_view text);

}  // namespace tuq::protocol::wire

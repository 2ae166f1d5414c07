/*
 * Reads one JSON text front to back with a single cursor, index_; the caller asks for the value it
 * expects at that point. A container is read as begin, then next_key, member_colon and a value (or
 * next_element and a value) until no more come, then the matching end; finish() closes the whole
 * text. first_member_ is shared by all nesting levels and decides whether a comma is due. Strings
 * come back as views into text_ or, once unescaped, into scratch_, which the next string read
 * reuses. Syntax errors carry a line and column unless positions_ is off.
 */
#include "tuq/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "tuq/crypto/secret.hpp"

#include "tuq/json/utf8.hpp"
#include "tuq/json/writer.hpp"

namespace tuq::json {

namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Index of the first quote, backslash or control character at or after `i`,
// eight bytes at a time: string bodies are mostly long runs of plain text.
std::size_t find_string_special(std::string_view text, std::size_t i) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  while (text.size() - i >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // The xor turns each byte equal to the wanted character into zero; (x - ones) & ~x then sets
    // that byte's high bit.
    const std::uint64_t quote = word ^ (ones * '"');
    const std::uint64_t backslash = word ^ (ones * '\\');
    // The last term finds bytes below 0x20: 1F - 20 borrows and sets the high bit, while & ~word
    // drops bytes from 80 up, so non-ASCII text does not stop the scan. A borrow can also mark the
    // byte above a real hit, but never without one, so the word is searched again byte by byte.
    const std::uint64_t special =
        ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((word - ones * 0x20) & ~word);
    if (special & highs) break;
    i += 8;
  }
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++i;
  }
  return i;
}

// The caller has ruled out surrogates and values above 0x10FFFF. U+20AC takes the three-byte
// branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// A text as a quoted literal for messages: quotes, backslashes and control
// characters escaped, everything printable kept.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\0':
        out += "\\0";
        ++i;
        continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    // C1 controls arrive as the two bytes C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", next);
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::optional<std::int64_t> Number::as_i64() const noexcept {
  switch (kind_) {
    case Kind::unsigned_integer:
      if (unsigned_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(unsigned_);
    case Kind::negative_integer: return negative_;
    case Kind::floating: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Number::as_u64() const noexcept {
  if (kind_ == Kind::unsigned_integer) return unsigned_;
  return std::nullopt;
}

double Number::as_f64() const noexcept {
  switch (kind_) {
    case Kind::unsigned_integer: return static_cast<double>(unsigned_);
    case Kind::negative_integer: return static_cast<double>(negative_);
    case Kind::floating: return floating_;
  }
  return 0;
}

Unexpected Unexpected::of(const Number& number) {
  Unexpected u;
  switch (number.kind()) {
    case Number::Kind::unsigned_integer:
      u.kind = Kind::unsigned_integer;
      u.unsigned_integer = *number.as_u64();
      break;
    case Number::Kind::negative_integer:
      u.kind = Kind::signed_integer;
      u.signed_integer = *number.as_i64();
      break;
    case Number::Kind::floating:
      u.kind = Kind::floating;
      u.floating = number.as_f64();
      break;
  }
  return u;
}

std::string Unexpected::describe() const {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return fmt::format("boolean `{}`", boolean ? "true" : "false");
    case Kind::unsigned_integer: return fmt::format("integer `{}`", unsigned_integer);
    case Kind::signed_integer: return fmt::format("integer `{}`", signed_integer);
    case Kind::floating: return fmt::format("floating point `{}`", format_double(floating));
    case Kind::string: return "string " + debug_quoted(string);
    case Kind::sequence: return "sequence";
    case Kind::map: return "map";
  }
  return {};
}

// For a value of the wrong kind; invalid_value is for the right kind with a value out of range,
// such as 300 for a std::uint8_t.
Error invalid_type(const Unexpected& found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", found.describe(), expected));
}

Error invalid_value(const Unexpected& found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", found.describe(), expected));
}

// ---- positions and failures ----

Position Reader::position_at(std::size_t index) const noexcept {
  index = std::min(index, text_.size());
  const std::string_view before = text_.substr(0, index);
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const auto lines = static_cast<std::size_t>(
      std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  return Position{.line = 1 + lines, .column = index - line_start};
}

Error Reader::error_at(std::string_view message, std::size_t index) const {
  if (!positions_) return Error(std::string(message));
  return Error(std::string(message), position_at(index));
}

Error Reader::error(std::string_view message) const { return error_at(message, index_); }

// For a character looked at but not consumed: one past it is the index error() would use after
// consuming it, so both name the same column. At the end of the text it stays at the end.
Error Reader::peek_error(std::string_view message) const {
  return error_at(message, std::min(text_.size(), index_ + 1));
}

// Adds the cursor's position to an error built without one; a position already set is kept.
Error Reader::fix(Error e) const {
  if (!e.has_position() && positions_) e.set_position(position_at(index_));
  return e;
}

void Reader::skip_whitespace() noexcept {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++index_;
  }
}

// Moves past white space, so it suits the gaps between tokens; inside a number it would join "1 2"
// into 12.
std::optional<char> Reader::peek() {
  skip_whitespace();
  if (at_end()) return std::nullopt;
  return text_[index_];
}

Result<void> Reader::finish() {
  if (peek()) return std::unexpected(peek_error(message::trailing_characters));
  return {};
}

// Refuses at zero, so a start value of n allows n - 1 containers open at once. The end functions
// pair it with leave().
Result<void> Reader::enter() {
  if (--remaining_depth_ == 0) return std::unexpected(peek_error(message::recursion_limit_exceeded));
  return {};
}

// The first letter is already consumed. The character after the word is not looked at: in `nullx`
// the x is left for whatever call reads next.
Result<void> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return std::unexpected(error(message::eof_value));
    if (text_[index_++] != expected) return std::unexpected(error(message::expected_ident));
  }
  return {};
}

// ---- numbers ----

Result<Number> Reader::parse_number(bool positive) {
  const std::size_t begin = positive ? index_ : index_ - 1;
  if (at_end()) return std::unexpected(error(message::eof_value));
  const char first = text_[index_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  bool floating = false;
  long long magnitude = 0;  // decimal digits before the point, negative for leading fraction zeros
  if (first == '0') {
    if (is_digit(peek_or_null())) return std::unexpected(peek_error(message::invalid_number));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    magnitude = 1;
    while (is_digit(peek_or_null())) {
      const auto digit = static_cast<std::uint64_t>(text_[index_] - '0');
      // Tests before multiplying, so significand cannot wrap. At 1844674407370955161 a further 5
      // gives the largest 64-bit value and passes; a 6 sets overflow. The digits are still
      // consumed, since from_chars reads the number from the text.
      if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++magnitude;
      ++index_;
    }
  } else {
    return std::unexpected(error(message::invalid_number));
  }

  if (peek_or_null() == '.') {
    ++index_;
    floating = true;
    bool any_digit = false;
    // Zeros right after the point lower magnitude only when the whole part is 0: 0.001 gives -2,
    // 1.001 stays at 1.
    bool nonzero_seen = magnitude > 0;
    while (is_digit(peek_or_null())) {
      if (!nonzero_seen) {
        if (text_[index_] == '0')
          --magnitude;
        else
          nonzero_seen = true;
      }
      any_digit = true;
      ++index_;
    }
    if (!any_digit) {
      if (at_end()) return std::unexpected(peek_error(message::eof_value));
      return std::unexpected(peek_error(message::invalid_number));
    }
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    ++index_;
    floating = true;
    bool negative_exponent = false;
    if (peek_or_null() == '+' || peek_or_null() == '-') negative_exponent = text_[index_++] == '-';
    if (at_end()) return std::unexpected(error(message::eof_value));
    if (!is_digit(text_[index_++])) return std::unexpected(error(message::invalid_number));
    long long exponent = text_[index_ - 1] - '0';
    while (is_digit(peek_or_null())) {
      // Capped so that a long run of digits cannot overflow the exponent; a billion is already far
      // outside a double's range.
      exponent = std::min<long long>(exponent * 10 + (text_[index_] - '0'), 1'000'000'000);
      ++index_;
    }
    magnitude += negative_exponent ? -exponent : exponent;
  }

  if (!floating && !overflow) {
    if (positive) return Number::from_u64(significand);
    // The bound is 2^63, one more than the largest positive value, so that -9223372036854775808
    // stays an integer. Subtracting from 0 wraps and the cast gives the negative: 5 becomes 2^64 -
    // 5 and then -5.
    if (significand != 0 && significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return Number::from_i64(static_cast<std::int64_t>(0 - significand));
    }
    // -0 and negatives beyond 64 bits are floating values.
  }
  double value = 0;
  // from_chars gets the text without the '-'; the sign is put back on return, which also turns -0
  // into -0.0.
  const char* text_begin = text_.data() + begin + (positive ? 0 : 1);
  auto [end, ec] = std::from_chars(text_begin, text_.data() + index_, value);
  (void)end;
  // from_chars reports too large and too small alike, so magnitude tells them apart: 1e400 has 1 +
  // 400 = 401 and fails, 1e-400 has 1 - 400 = -399 and reads as 0.
  if (ec == std::errc::result_out_of_range || std::isinf(value)) {
    // Too large is refused; too small reads as zero.
    if (magnitude > 0) return std::unexpected(error(message::number_out_of_range));
    value = 0;
  }
  return Number::from_f64(positive ? value : -value);
}

Result<Number> Reader::read_number(std::string_view expected) {
  const auto next = peek();
  if (!next) return std::unexpected(peek_error(message::eof_value));
  if (*next == '-') {
    ++index_;
    return parse_number(false);
  }
  if (is_digit(*next)) return parse_number(true);
  return std::unexpected(invalid_type_here(expected));
}

Result<std::int64_t> Reader::read_i64(std::string_view expected) {
  auto number = read_number(expected);
  if (!number) return std::unexpected(std::move(number.error()));
  if (auto value = number->as_i64()) return *value;
  // An integer too large for the type is an invalid value; what is left after this test is
  // floating, an invalid type even for 1.0.
  if (number->kind() == Number::Kind::unsigned_integer)
    return std::unexpected(fix(invalid_value(Unexpected::of(*number), expected)));
  return std::unexpected(fix(invalid_type(Unexpected::of(*number), expected)));
}

Result<std::uint64_t> Reader::read_u64(std::string_view expected) {
  auto number = read_number(expected);
  if (!number) return std::unexpected(std::move(number.error()));
  if (auto value = number->as_u64()) return *value;
  if (number->kind() == Number::Kind::negative_integer)
    return std::unexpected(fix(invalid_value(Unexpected::of(*number), expected)));
  return std::unexpected(fix(invalid_type(Unexpected::of(*number), expected)));
}

namespace {
template <class T>
Result<T> narrow_unsigned(Reader& reader, std::string_view expected) {
  auto number = reader.read_number(expected);
  if (!number) return std::unexpected(std::move(number.error()));
  if (number->kind() == Number::Kind::floating)
    return std::unexpected(reader.fix(invalid_type(Unexpected::of(*number), expected)));
  const auto value = number->as_u64();
  // as_u64 is empty for a negative integer, so -1 and, for std::uint8_t, 256 end in the same
  // error.
  if (!value || *value > std::numeric_limits<T>::max())
    return std::unexpected(reader.fix(invalid_value(Unexpected::of(*number), expected)));
  return static_cast<T>(*value);
}
}  // namespace

Result<std::uint32_t> Reader::read_u32(std::string_view expected) {
  return narrow_unsigned<std::uint32_t>(*this, expected);
}
Result<std::uint16_t> Reader::read_u16(std::string_view expected) {
  return narrow_unsigned<std::uint16_t>(*this, expected);
}
Result<std::uint8_t> Reader::read_u8(std::string_view expected) {
  return narrow_unsigned<std::uint8_t>(*this, expected);
}

Result<double> Reader::read_f64(std::string_view expected) {
  auto number = read_number(expected);
  if (!number) return std::unexpected(std::move(number.error()));
  return number->as_f64();
}

// ---- literals ----

Result<bool> Reader::read_bool(std::string_view expected) {
  const auto next = peek();
  if (!next) return std::unexpected(peek_error(message::eof_value));
  if (*next == 't' || *next == 'f') {
    ++index_;
    const bool value = *next == 't';
    if (auto ok = parse_ident(value ? "rue" : "alse"); !ok) return std::unexpected(std::move(ok.error()));
    return value;
  }
  return std::unexpected(invalid_type_here(expected));
}

Result<void> Reader::read_null(std::string_view expected) {
  const auto next = peek();
  if (!next) return std::unexpected(peek_error(message::eof_value));
  if (*next == 'n') {
    ++index_;
    return parse_ident("ull");
  }
  return std::unexpected(invalid_type_here(expected));
}

// False means that another value or the end of the text comes next, with nothing but white space
// consumed; an n that does not go on as null is an error.
Result<bool> Reader::take_null() {
  if (peek() != 'n') return false;
  ++index_;
  if (auto ok = parse_ident("ull"); !ok) return std::unexpected(std::move(ok.error()));
  return true;
}

// ---- strings ----

Result<std::uint16_t> Reader::decode_hex_escape() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return std::unexpected(error(message::eof_string));
  }
  int value = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    const int digit = crypto::hex_digit_value(text_[index_ + static_cast<std::size_t>(i)]);
    valid = valid && digit >= 0;
    // A bad digit is -1, which the mask cuts to four bits; the value is dropped below anyway. All
    // four characters are consumed first, so the error lies after the whole escape.
    value = (value << 4) | (digit & 0x0F);
  }
  index_ += 4;
  if (!valid) return std::unexpected(error(message::invalid_escape));
  return static_cast<std::uint16_t>(value);
}

// The cursor is just past the backslash. The unescaped character goes to scratch_, which
// parse_string_body has made large enough.
Result<void> Reader::parse_escape() {
  if (at_end()) return std::unexpected(error(message::eof_string));
  switch (text_[index_++]) {
    case '"': scratch_.push_back('"'); return {};
    case '\\': scratch_.push_back('\\'); return {};
    case '/': scratch_.push_back('/'); return {};
    case 'b': scratch_.push_back('\b'); return {};
    case 'f': scratch_.push_back('\f'); return {};
    case 'n': scratch_.push_back('\n'); return {};
    case 'r': scratch_.push_back('\r'); return {};
    case 't': scratch_.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error(message::invalid_escape));
  }
  auto first = decode_hex_escape();
  if (!first) return std::unexpected(std::move(first.error()));
  const std::uint16_t n1 = *first;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return std::unexpected(error(message::lone_leading_surrogate));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(scratch_, n1);
    return {};
  }
  // A leading surrogate must be followed at once by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (at_end()) return std::unexpected(error(message::eof_string));
    if (text_[index_++] != expected) return std::unexpected(error(message::unexpected_end_of_hex_escape));
  }
  auto second = decode_hex_escape();
  if (!second) return std::unexpected(std::move(second.error()));
  const std::uint16_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error(message::lone_leading_surrogate));
  // Each surrogate gives ten bits: for D83D DE00, 0x3D << 10 | 0x200 is 0xF600, and adding 0x10000
  // gives U+1F600.
  append_utf8(scratch_,
              ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | static_cast<std::uint32_t>(n2 - 0xDC00)) + 0x10000);
  return {};
}

Reader::~Reader() {
  // Growing to the full capacity lets the wipe reach bytes left from earlier, longer strings, and
  // does not move the buffer. The scratch text may have held a secret.
  scratch_.resize(scratch_.capacity());
  crypto::wipe(crypto::MutableByteView(reinterpret_cast<std::uint8_t*>(scratch_.data()), scratch_.size()));
}

// Room for the whole string that starts at `start` once unescaped (never
// longer than its escaped form), so that the scratch text never moves while
// it is filled and leaves no copy behind; room it leaves is wiped first.
void Reader::reserve_scratch(std::size_t start) {
  std::size_t end = start;
  while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
  const std::size_t needed = std::min(end, text_.size()) - start;
  if (scratch_.capacity() >= needed) return;
  // The old buffer is wiped before reserve() gives it up. Its contents are not needed: the caller
  // has cleared it and copied nothing yet.
  scratch_.resize(scratch_.capacity());
  crypto::wipe(crypto::MutableByteView(reinterpret_cast<std::uint8_t*>(scratch_.data()), scratch_.size()));
  scratch_.clear();
  scratch_.reserve(needed);
}

// Called just after the opening quote. A string without escapes is returned as a view into text_
// and costs no copy; the first backslash switches to scratch_, and from then on `start` marks the
// plain run not yet copied. For a\nb, a is copied, the escape adds a line feed, and b is appended
// at the closing quote.
Result<std::string_view> Reader::parse_string_body() {
  bool copied = false;
  std::size_t start = index_;
  scratch_.clear();
  for (;;) {
    index_ = find_string_special(text_, index_);
    if (at_end()) return std::unexpected(error(message::eof_string));
    const char c = text_[index_];
    if (c == '"') {
      std::string_view result;
      if (copied) {
        scratch_.append(text_.substr(start, index_ - start));
        result = scratch_;
      } else {
        result = text_.substr(start, index_ - start);
      }
      ++index_;
      // Checked on the whole string, as raw bytes from the input are taken unexamined until here;
      // the error position is therefore after the closing quote.
      if (!is_valid_utf8(result)) return std::unexpected(error(message::invalid_unicode_code_point));
      return result;
    }
    if (c == '\\') {
      if (!copied) reserve_scratch(start);
      scratch_.append(text_.substr(start, index_ - start));
      copied = true;
      ++index_;
      if (auto ok = parse_escape(); !ok) return std::unexpected(std::move(ok.error()));
      start = index_;
      continue;
    }
    ++index_;
    return std::unexpected(error(message::control_character));
  }
}

// The view holds until the next string is read, keys and wrongly typed strings included;
// read_string returns a copy that lasts.
Result<std::string_view> Reader::read_string_view(std::string_view expected) {
  const auto next = peek();
  if (!next) return std::unexpected(peek_error(message::eof_value));
  if (*next == '"') {
    ++index_;
    return parse_string_body();
  }
  return std::unexpected(invalid_type_here(expected));
}

Result<std::string> Reader::read_string(std::string_view expected) {
  auto view = read_string_view(expected);
  if (!view) return std::unexpected(std::move(view.error()));
  return std::string(*view);
}

// ---- wrong kinds ----

Error Reader::invalid_type_here(std::string_view expected) {
  // Callers have skipped white space. A wrong scalar is parsed in full, so a malformed one yields
  // its own syntax error rather than a type error, and the position lies after it. For a container
  // the cursor stays on the bracket, and a character that starts no value is reported as such.
  Unexpected found;
  switch (peek_or_null()) {
    case 'n':
      ++index_;
      if (auto ok = parse_ident("ull"); !ok) return std::move(ok.error());
      found.kind = Unexpected::Kind::null;
      break;
    case 't':
    case 'f': {
      const bool value = text_[index_++] == 't';
      if (auto ok = parse_ident(value ? "rue" : "alse"); !ok) return std::move(ok.error());
      found.kind = Unexpected::Kind::boolean;
      found.boolean = value;
      break;
    }
    case '-': {
      ++index_;
      auto number = parse_number(false);
      if (!number) return std::move(number.error());
      found = Unexpected::of(*number);
      break;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      auto number = parse_number(true);
      if (!number) return std::move(number.error());
      found = Unexpected::of(*number);
      break;
    }
    case '"': {
      ++index_;
      auto text = parse_string_body();
      if (!text) return std::move(text.error());
      found.kind = Unexpected::Kind::string;
      found.string = std::string(*text);
      break;
    }
    case '[': found.kind = Unexpected::Kind::sequence; break;
    case '{': found.kind = Unexpected::Kind::map; break;
    default: return peek_error(message::expected_value);
  }
  return fix(invalid_type(found, expected));
}

// ---- containers ----

Result<Reader::Container> Reader::begin_container(std::string_view expected) {
  const auto next = peek();
  if (!next) return std::unexpected(peek_error(message::eof_value));
  if (*next != '{' && *next != '[') return std::unexpected(invalid_type_here(expected));
  // The depth is tested before the bracket is consumed, so the error names the bracket.
  // begin_object and begin_array do the same.
  if (auto ok = enter(); !ok) return std::unexpected(std::move(ok.error()));
  ++index_;
  // No comma is due before the first member. The end functions set this to false, since the
  // enclosing container then has at least one member.
  first_member_ = true;
  return *next == '{' ? Container::object : Container::array;
}

Result<void> Reader::begin_object(std::string_view expected) {
  const auto next = peek();
  if (!next) return std::unexpected(peek_error(message::eof_value));
  if (*next != '{') return std::unexpected(invalid_type_here(expected));
  if (auto ok = enter(); !ok) return std::unexpected(std::move(ok.error()));
  ++index_;
  first_member_ = true;
  return {};
}

Result<void> Reader::begin_array(std::string_view expected) {
  const auto next = peek();
  if (!next) return std::unexpected(peek_error(message::eof_value));
  if (*next != '[') return std::unexpected(invalid_type_here(expected));
  if (auto ok = enter(); !ok) return std::unexpected(std::move(ok.error()));
  ++index_;
  first_member_ = true;
  return {};
}

// An empty optional means that the object is finished; the '}' is left for end_object. A key may
// lie in scratch_, so it must be compared or copied before a string value is read.
Result<std::optional<std::string_view>> Reader::next_key() {
  auto next = peek();
  if (next == '}') return std::optional<std::string_view>{};
  // A comma right after '{' is not taken here and ends in the key_must_be_a_string error; one
  // between members is consumed and must be followed by a key.
  if (next == ',' && !first_member_) {
    ++index_;
    next = peek();
  } else if (next) {
    if (!first_member_) return std::unexpected(peek_error(message::expected_object_comma_or_end));
  } else {
    return std::unexpected(peek_error(message::eof_object));
  }
  first_member_ = false;
  if (next == '"') {
    ++index_;
    auto key = parse_string_body();
    if (!key) return std::unexpected(std::move(key.error()));
    return std::optional<std::string_view>(*key);
  }
  if (next == '}') return std::unexpected(peek_error(message::trailing_comma));
  if (next) return std::unexpected(peek_error(message::key_must_be_a_string));
  return std::unexpected(peek_error(message::eof_value));
}

Result<void> Reader::member_colon() {
  const auto next = peek();
  if (next == ':') {
    ++index_;
    return {};
  }
  if (next) return std::unexpected(peek_error(message::expected_colon));
  return std::unexpected(peek_error(message::eof_object));
}

// True leaves the cursor on the element, false on the ']' that end_array consumes. For `[,` the
// result is true and the value reader then reports the comma.
Result<bool> Reader::next_element() {
  auto next = peek();
  if (next == ']') return false;
  if (next == ',' && !first_member_) {
    ++index_;
    next = peek();
  } else if (next) {
    if (!first_member_) return std::unexpected(peek_error(message::expected_list_comma_or_end));
  } else {
    return std::unexpected(peek_error(message::eof_list));
  }
  first_member_ = false;
  if (next == ']') return std::unexpected(peek_error(message::trailing_comma));
  if (next) return true;
  return std::unexpected(peek_error(message::eof_value));
}

Result<void> Reader::end_object() {
  const auto next = peek();
  if (next == '}') {
    ++index_;
    leave();
    first_member_ = false;
    return {};
  }
  if (next == ',') return std::unexpected(peek_error(message::trailing_comma));
  if (next) return std::unexpected(peek_error(message::trailing_characters));
  return std::unexpected(peek_error(message::eof_object));
}

Result<void> Reader::end_array() {
  const auto next = peek();
  if (next == ']') {
    ++index_;
    leave();
    first_member_ = false;
    return {};
  }
  // Lets a caller that takes a fixed number of elements tell `[1,2,]` (trailing comma) from
  // `[1,2,3]` (trailing characters) after two.
  if (next == ',') {
    ++index_;
    if (peek() == ']') return std::unexpected(peek_error(message::trailing_comma));
    return std::unexpected(peek_error(message::trailing_characters));
  }
  if (next) return std::unexpected(peek_error(message::trailing_characters));
  return std::unexpected(peek_error(message::eof_list));
}

// Like end_object, but a comma gets no message of its own: any character except '}' is an
// expected_value error, placed one column earlier than end_object would place it.
Result<void> Reader::end_variant_object() {
  const auto next = peek();
  if (next == '}') {
    ++index_;
    leave();
    first_member_ = false;
    return {};
  }
  if (next) return std::unexpected(error(message::expected_value));
  return std::unexpected(error(message::eof_object));
}

// For an error found in an object's contents that has no position yet: the object is closed first,
// so the error is placed after the '}'. If closing fails, that second error is dropped and `e` is
// placed where the cursor stopped.
Error Reader::close_object_after(Error e) {
  if (e.has_position()) return e;
  (void)end_object();
  return fix(std::move(e));
}

Error Reader::close_array_after(Error e) {
  if (e.has_position()) return e;
  (void)end_array();
  return fix(std::move(e));
}

// ---- skipping ----

Result<void> Reader::ignore_escape() {
  // Checks the form of an escape but builds nothing. Surrogates need not pair up here, unlike in
  // parse_escape.
  if (at_end()) return std::unexpected(error(message::eof_string));
  switch (text_[index_++]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return {};
    case 'u': {
      auto ok = decode_hex_escape();
      if (!ok) return std::unexpected(std::move(ok.error()));
      return {};
    }
    default: return std::unexpected(error(message::invalid_escape));
  }
}

// Follows parse_string_body without touching scratch_, so a key view returned earlier can still be
// read; UTF-8 is not checked.
Result<void> Reader::ignore_string_body() {
  for (;;) {
    index_ = find_string_special(text_, index_);
    if (at_end()) return std::unexpected(error(message::eof_string));
    const char c = text_[index_];
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c != '\\') return std::unexpected(error(message::control_character));
    ++index_;
    if (auto ok = ignore_escape(); !ok) return ok;
  }
}

// Checks the grammar alone: 1e999 passes, though parse_number refuses it. The caller has consumed
// any '-'.
Result<void> Reader::ignore_number() {
  const char first = at_end() ? '\0' : text_[index_++];
  if (first == '0') {
    if (is_digit(peek_or_null())) return std::unexpected(peek_error(message::invalid_number));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek_or_null())) ++index_;
  } else {
    return std::unexpected(error(message::invalid_number));
  }
  if (peek_or_null() == '.') {
    ++index_;
    if (!is_digit(peek_or_null())) return std::unexpected(peek_error(message::invalid_number));
    while (is_digit(peek_or_null())) ++index_;
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    ++index_;
    if (peek_or_null() == '+' || peek_or_null() == '-') ++index_;
    const char digit = at_end() ? '\0' : text_[index_++];
    if (!is_digit(digit)) return std::unexpected(error(message::invalid_number));
    while (is_digit(peek_or_null())) ++index_;
  }
  return {};
}

// Steps over one value of any kind, checking its syntax. Each round of the outer loop reads a
// scalar or an opening bracket, then the inner loop consumes the closing brackets and the comma
// that may follow. Nesting does not go through enter(), so the depth limit does not apply. For
// `[[1],2]` the inner '[' pushes the outer one onto frames_; after 1 the first ']' pops it, the
// comma starts another round, and the last ']' finds frames_ empty and returns.
Result<void> Reader::skip_value() {
  // Iterative: open brackets go on a heap stack instead of the call stack, so
  // an ignored value of any depth cannot exhaust the thread's stack.
  frames_.clear();
  char enclosing = 0;  // the innermost open bracket not on the stack, or 0
  for (;;) {
    const auto next = peek();
    if (!next) return std::unexpected(peek_error(message::eof_value));
    char opened = 0;
    Result<void> scalar;
    switch (*next) {
      case 'n':
        ++index_;
        scalar = parse_ident("ull");
        break;
      case 't':
        ++index_;
        scalar = parse_ident("rue");
        break;
      case 'f':
        ++index_;
        scalar = parse_ident("alse");
        break;
      case '-':
        ++index_;
        scalar = ignore_number();
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': scalar = ignore_number(); break;
      case '"':
        ++index_;
        scalar = ignore_string_body();
        break;
      case '[':
      case '{':
        if (enclosing != 0) frames_.push_back(enclosing);
        enclosing = 0;
        ++index_;
        opened = *next;
        break;
      default: return std::unexpected(peek_error(message::expected_value));
    }
    if (!scalar) return scalar;

    bool accept_comma = true;
    char frame = 0;
    if (opened != 0) {
      accept_comma = false;
      frame = opened;
    } else if (enclosing != 0) {
      frame = enclosing;
      enclosing = 0;
    } else if (!frames_.empty()) {
      frame = frames_.back();
      frames_.pop_back();
    } else {
      return {};
    }

    for (;;) {
      const auto after = peek();
      if (after == ',' && accept_comma) {
        ++index_;
        break;
      }
      const bool closes = (after == ']' && frame == '[') || (after == '}' && frame == '{');
      if (!closes) {
        if (!after) return std::unexpected(peek_error(frame == '[' ? message::eof_list : message::eof_object));
        if (accept_comma)
          return std::unexpected(
              peek_error(frame == '[' ? message::expected_list_comma_or_end : message::expected_object_comma_or_end));
        break;
      }
      ++index_;
      if (frames_.empty()) return {};
      frame = frames_.back();
      frames_.pop_back();
      // The container just closed is itself a member of `frame`, so a comma may follow.
      accept_comma = true;
    }

    if (frame == '{') {
      // Key and colon are consumed here, so that the outer loop starts at a value in objects as in
      // arrays. This is also where {"a":1,} fails, while [1,] fails at the top of the loop.
      auto key = peek();
      if (key != '"') return std::unexpected(peek_error(key ? message::key_must_be_a_string : message::eof_object));
      ++index_;
      if (auto ok = ignore_string_body(); !ok) return ok;
      auto colon = peek();
      if (colon != ':') return std::unexpected(peek_error(colon ? message::expected_colon : message::eof_object));
      ++index_;
    }
    if (enclosing != 0) frames_.push_back(enclosing);
    enclosing = frame;
  }
}

}  // namespace tuq::json

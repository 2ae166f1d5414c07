#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tuq::json {

// Where a failure was found: line from 1, column counted in bytes from the start
// of the line (0 before the first byte of the line).
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A reader's failure. A failure raised by a record or codec carries no position
// at first; the nearest enclosing container gives it one (its reading position at
// that moment), so that every message from text input ends " at line L column C".
// Failures while re-reading an already parsed value never get a position.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::optional<Position> position = std::nullopt)
      : message_(std::move(message)), position_(position) {}

  // The failure without its position, e.g. "missing field `x`".
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const std::optional<Position>& position() const noexcept { return position_; }
  [[nodiscard]] bool has_position() const noexcept { return position_.has_value(); }
  void set_position(Position position) { position_ = position; }

  // The full text: the message, then " at line L column C" when known.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::optional<Position> position_;
};

template <class T>
using Result = std::expected<T, Error>;

// Messages of the reader that callers and tests compare with.
namespace message {
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_unicode_code_point = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_a_string = "key must be a string";
inline constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit_exceeded = "recursion limit exceeded";
}  // namespace message

// Builders of the data errors of record readers; none carries a position yet.
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
// "unknown field `k`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`"
// ("there are no fields" when the list is empty).
Error unknown_field(std::string_view key, std::span<const std::string_view> expected);
Error unknown_variant(std::string_view text, std::span<const std::string_view> expected);
Error invalid_length(std::size_t length, std::string_view expected);
// A failure of a field codec, with the codec's own text.
Error custom_error(std::string message);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

}  // namespace tuq::json

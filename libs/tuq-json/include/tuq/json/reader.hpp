#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tuq/crypto/bytes.hpp"
#include "tuq/json/error.hpp"

namespace tuq::json {

// A JSON number as read: a non-negative integer, a negative integer, or a value
// with a fraction or exponent (also any integer beyond 64 bits, and -0).
class Number {
 public:
  enum class Kind : std::uint8_t { unsigned_integer, negative_integer, floating };

  constexpr Number() noexcept = default;
  static constexpr Number from_u64(std::uint64_t v) noexcept { return Number(Kind::unsigned_integer, v, 0, 0); }
  // Non-negative values are kept as unsigned so that equal numbers compare equal.
  static constexpr Number from_i64(std::int64_t v) noexcept {
    return v >= 0 ? from_u64(static_cast<std::uint64_t>(v)) : Number(Kind::negative_integer, 0, v, 0);
  }
  static constexpr Number from_f64(double v) noexcept { return Number(Kind::floating, 0, 0, v); }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  [[nodiscard]] constexpr bool is_integer() const noexcept { return kind_ != Kind::floating; }
  [[nodiscard]] std::optional<std::int64_t> as_i64() const noexcept;
  [[nodiscard]] std::optional<std::uint64_t> as_u64() const noexcept;
  [[nodiscard]] double as_f64() const noexcept;

  friend bool operator==(const Number&, const Number&) = default;

 private:
  constexpr Number(Kind kind, std::uint64_t u, std::int64_t i, double f) noexcept
      : kind_(kind), unsigned_(u), negative_(i), floating_(f) {}
  Kind kind_ = Kind::unsigned_integer;
  std::uint64_t unsigned_ = 0;
  std::int64_t negative_ = 0;
  double floating_ = 0;
};

// What was found where a value of another kind was wanted, as the messages
// "invalid type: {found}, expected {wanted}" and "invalid value: ..." name it.
struct Unexpected {
  enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, sequence, map };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_integer = 0;
  std::int64_t signed_integer = 0;
  double floating = 0;
  std::string string;

  static Unexpected of(const Number& number);
  // "null", "boolean `true`", "integer `5`", "floating point `1.5`",
  // "string \"abc\"", "sequence", "map".
  [[nodiscard]] std::string describe() const;
};

Error invalid_type(const Unexpected& found, std::string_view expected);
Error invalid_value(const Unexpected& found, std::string_view expected);

// A pull reader over one JSON text. Every operation first skips JSON white
// space (space, tab, line feed, carriage return), then reads one token or one
// value. Failures carry the messages and the line/column convention the rest of
// the program and its tests rely on; a failure leaves the reader unusable.
//
// Objects and arrays nest at most 127 levels ("recursion limit exceeded" on
// opening the 128th). Values read over with skip_value are not counted: they are
// skipped without recursion, so their depth costs only heap proportional to it.
class Reader {
 public:
  static constexpr int max_depth = 127;

  explicit Reader(std::string_view text) noexcept : text_(text) {}
  explicit Reader(crypto::ByteView bytes) noexcept : text_(crypto::as_text(bytes)) {}
  // The room where escaped strings are unescaped is wiped when it goes: a
  // text read may be a typed secret.
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // For re-reading text this program wrote from an already parsed value: no
  // failure gets a position (it would point into text nobody saw), and the
  // messages that differ for parsed values take their form ("invalid length 4,
  // expected fewer elements in array"; an enumeration of another kind is
  // "invalid type: ..., expected string or map").
  void disable_positions() noexcept { positions_ = false; }
  [[nodiscard]] bool reading_parsed_value() const noexcept { return !positions_; }

  // The next byte after white space, not consumed; nothing at the end.
  [[nodiscard]] std::optional<char> peek();
  [[nodiscard]] std::size_t offset() const noexcept { return index_; }
  [[nodiscard]] std::string_view text() const noexcept { return text_; }

  // Scalars. `expected` names the wanted thing in the invalid-type message.
  Result<std::string> read_string(std::string_view expected = "a string");
  // As read_string, but a view valid until the next operation of the reader.
  Result<std::string_view> read_string_view(std::string_view expected = "a string");
  Result<bool> read_bool(std::string_view expected = "a boolean");
  Result<Number> read_number(std::string_view expected);
  Result<std::int64_t> read_i64(std::string_view expected = "i64");
  Result<std::uint64_t> read_u64(std::string_view expected = "u64");
  Result<std::uint32_t> read_u32(std::string_view expected = "u32");
  Result<std::uint16_t> read_u16(std::string_view expected = "u16");
  Result<std::uint8_t> read_u8(std::string_view expected = "u8");
  Result<double> read_f64(std::string_view expected = "f64");
  Result<void> read_null(std::string_view expected = "unit");
  // For optional values: consumes a `null` and gives true; gives false, reading
  // nothing, before any other value.
  Result<bool> take_null();

  // Reads over one complete value of any kind without keeping it.
  Result<void> skip_value();

  // Containers. begin_* check the kind and the depth and consume the bracket.
  enum class Container : std::uint8_t { object, array };
  Result<Container> begin_container(std::string_view expected);
  Result<void> begin_object(std::string_view expected);
  Result<void> begin_array(std::string_view expected);
  // The next member key (unescaped; valid until the next operation), or nothing
  // at the closing brace, which is left for end_object.
  Result<std::optional<std::string_view>> next_key();
  // The colon between a key and its value.
  Result<void> member_colon();
  // True when another element follows (positioned at it); false at `]`.
  Result<bool> next_element();
  Result<void> end_object();
  Result<void> end_array();

  // After a failure inside a container: finish as the container's end would (so
  // that the position is where its reader stopped), then give the failure its
  // position if it has none.
  Error close_object_after(Error error);
  Error close_array_after(Error error);

  // Gives a position-less failure the current position.
  [[nodiscard]] Error fix(Error error) const;
  // The failure for a value of the wrong kind at the current position: reads the
  // scalar to name it ("invalid type: integer `5`, expected a string").
  Error invalid_type_here(std::string_view expected);

  // Only white space may follow ("trailing characters").
  Result<void> finish();

  // The tail of an enumeration value in its one-member object form: after the
  // member's value only the closing brace may come.
  Result<void> end_variant_object();

  [[nodiscard]] Position position_at(std::size_t index) const noexcept;
  // A failure positioned after the last consumed byte, or at the next byte.
  [[nodiscard]] Error error(std::string_view message) const;
  [[nodiscard]] Error peek_error(std::string_view message) const;

 private:
  [[nodiscard]] Error error_at(std::string_view message, std::size_t index) const;
  void skip_whitespace() noexcept;
  [[nodiscard]] bool at_end() const noexcept { return index_ >= text_.size(); }
  [[nodiscard]] char peek_or_null() const noexcept { return at_end() ? '\0' : text_[index_]; }
  Result<void> parse_ident(std::string_view rest);
  Result<Number> parse_number(bool positive);
  Result<std::string_view> parse_string_body();
  void reserve_scratch(std::size_t start);
  Result<void> parse_escape();
  Result<std::uint16_t> decode_hex_escape();
  Result<void> ignore_string_body();
  Result<void> ignore_escape();
  Result<void> ignore_number();
  Result<void> enter();
  void leave() noexcept { ++remaining_depth_; }

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = max_depth + 1;
  bool positions_ = true;
  bool first_member_ = true;  // nothing read yet in the innermost open container
  std::string scratch_;
  std::vector<char> frames_;
};

}  // namespace tuq::json

#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/crypto/secret.hpp"

namespace tuq::json {

// Compact: no white space at all. Pretty: two-space indent, one member or element
// per line, ": " after keys, empty containers as [] and {}, no final newline.
enum class Style : std::uint8_t { compact, pretty };

// Appends `text` as a JSON string: only `"`, `\` and U+0000..U+001F are escaped
// (\" \\ \b \t \n \f \r, else \u00xx in lower case); everything else, `/`, U+007F
// and non-ASCII included, is copied as it is. The caller has checked that
// `text` is UTF-8; the Writer does so itself.
void append_string(std::string& out, std::string_view text);

// The shortest decimal text that reads back as the same double, always with a
// fraction or an exponent so that it reads back as a floating value: 1.0, 0.5,
// 1e300, 1.5e-7, -0.0. Used for writing and for messages.
std::string format_double(double value);

// Builds one JSON text. The caller keeps the calls well nested; commas,
// colons and (in pretty style) line breaks come from the writer.
//
// A string or key that is not well-formed UTF-8 has no JSON form: the writer
// records the failure "invalid UTF-8 in a JSON string" (or "... key") and
// writes the text with U+FFFD in place of each bad byte, so the output still
// reads; a caller that finds failure() set must not use the text.
//
// So that nothing it writes is refused by its own reader, the writer also
// refuses a key given twice in one object ("duplicate field `k`") and a
// container opened deeper than the reader's nesting limit ("recursion limit
// exceeded"); both are still written, so the text stays well nested.
class Writer {
 public:
  explicit Writer(Style style = Style::compact) : style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& boolean(bool value);
  Writer& null();
  Writer& integer(std::int64_t value);
  Writer& unsigned_integer(std::uint64_t value);
  // Non-finite values have no JSON form and are written as null.
  Writer& floating(double value);

  // A value that has no JSON form (a path or text that is not UTF-8) makes the
  // whole text unusable: a placeholder is written and the reason recorded. The
  // first reason a codec gives is kept; it also replaces the writer's own
  // "invalid UTF-8 ..." (a path's reason says more than that of a message
  // that quotes the path).
  void fail(std::string reason);
  [[nodiscard]] const std::optional<std::string>& failure() const noexcept { return failure_; }

  [[nodiscard]] const std::string& text() const noexcept { return out_; }
  [[nodiscard]] std::string take() noexcept { return std::move(out_); }

  // For texts that hold secrets: reserve room for the whole text first (so the
  // buffer never moves and leaves copies behind), then take the text as secret
  // bytes; the writer's own buffer is wiped.
  void reserve(std::size_t size) { out_.reserve(size); }
  [[nodiscard]] crypto::SecretBytes take_secret();

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent();
  void append_text(std::string_view text, std::string_view what);

  // Where one key's written form lies in out_. Escaping is one-to-one, so two
  // keys are equal exactly when their written forms are.
  struct KeySpan {
    std::size_t offset;
    std::size_t length;
  };
  struct Container {
    bool first = true;          // nothing written in it yet
    std::vector<KeySpan> keys;  // an object's keys so far
    // Past a few keys an ordered index takes over, so that a large object costs
    // n log n comparisons rather than n squared.
    std::set<std::string, std::less<>> index;
  };
  static constexpr std::size_t linear_limit = 16;
  void record_key(std::string_view name, KeySpan span);

  std::string out_;
  Style style_;
  std::vector<Container> open_;
  bool after_key_ = false;
  std::optional<std::string> failure_;
  bool failure_is_utf8_ = false;  // failure_ is the writer's own, not a codec's
};

}  // namespace tuq::json

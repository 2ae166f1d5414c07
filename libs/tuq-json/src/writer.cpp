/*
 * Builds JSON text in one string, adding commas, line breaks and escapes as values arrive. Keys
 * and values pass through before_value, which writes the separator that the innermost entry of
 * open_ calls for. Calls must nest: each key is followed by one value, and each begin has its end.
 * Bad input does not stop the writing; a reason is kept in failure_ and the text goes on, so
 * callers can finish their calls in the usual order.
 */
#include "tuq/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "tuq/json/error.hpp"
#include "tuq/json/reader.hpp"
#include "tuq/json/utf8.hpp"

namespace tuq::json {

void append_string(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x20 up, other than the quote and backslash, stay in the pending run, so UTF-8
    // sequences are written unescaped.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(start, i - start));
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0F]);
    }
  }
  out.append(text.substr(start));
  out.push_back('"');
}

std::string format_double(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
  std::string out;
  // The sign bit is tested instead of value < 0 so that negative zero comes out as -0.0.
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0) return out + "0.0";

  // Shortest round-trip digits and decimal exponent, then laid out the way the
  // common shortest-float printers do: plain notation for exponents that keep
  // the text short, scientific notation beyond.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  // The exponent has a sign and leading zeros, as in 1e+03, which atoi reads as 3.
  const int sci_exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = sci_exponent + 1;  // 10^(kk-1) <= value < 10^kk
  // A k of zero or more is the count of zeros to append; a negative k means -k digits stand after
  // the point. For 1000, digits is "1", kk is 4 and k is 3, giving 1000.0; for 1.5, digits is
  // "15", kk is 1 and k is -1, giving 1.5.
  const int k = kk - length;

  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(open_.size() * 2, ' ');
}

void Writer::before_value() {
  // A value right after its key belongs to the same member, so it takes no comma or line break and
  // leaves first alone.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (!open_.back().first) out_.push_back(',');
  open_.back().first = false;
  if (style_ == Style::pretty) newline_indent();
}

void Writer::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  // The reader refuses the container that would make the depth max_depth + 1.
  if (open_.size() == Reader::max_depth && !failure_) failure_ = std::string(message::recursion_limit_exceeded);
  open_.emplace_back();
}

void Writer::close(char bracket) {
  const bool empty = open_.back().first;
  // Popped before indenting, so the closing bracket lines up with the line that opened the
  // container. An open container is required.
  open_.pop_back();
  if (style_ == Style::pretty && !empty) newline_indent();
  out_.push_back(bracket);
}

Writer& Writer::begin_object() {
  open('{');
  return *this;
}
Writer& Writer::end_object() {
  close('}');
  return *this;
}
Writer& Writer::begin_array() {
  open('[');
  return *this;
}
Writer& Writer::end_array() {
  close(']');
  return *this;
}

void Writer::append_text(std::string_view text, std::string_view what) {
  if (is_valid_utf8(text)) {
    append_string(out_, text);
    return;
  }
  if (!failure_) {
    failure_ = "invalid UTF-8 in a JSON " + std::string(what);
    // Marks the reason as one that fail() may replace; other reasons stay once set.
    failure_is_utf8_ = true;
  }
  append_string(out_, with_replacement_characters(text));
}

// Compares keys in their escaped form, as they stand in out_. Spans are offsets because out_ may
// move when it grows. Up to linear_limit keys are scanned one by one; the next key fills the index
// from the stored spans, and from then on only the index grows.
void Writer::record_key(std::string_view name, KeySpan span) {
  if (open_.empty()) return;
  Container& container = open_.back();
  const std::string_view written(out_.data() + span.offset, span.length);
  bool seen = false;
  if (container.keys.size() < linear_limit) {
    for (const KeySpan& earlier : container.keys)
      seen = seen || std::string_view(out_.data() + earlier.offset, earlier.length) == written;
    container.keys.push_back(span);
  } else {
    if (container.index.empty())
      for (const KeySpan& earlier : container.keys)
        container.index.emplace(out_.data() + earlier.offset, earlier.length);
    seen = !container.index.emplace(written).second;
  }
  if (seen && !failure_) failure_ = duplicate_field(name).message();
}

Writer& Writer::key(std::string_view name) {
  before_value();
  const std::size_t start = out_.size();
  append_text(name, "key");
  record_key(name, {.offset = start, .length = out_.size() - start});
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_text(text, "string");
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

void Writer::fail(std::string reason) {
  if (failure_ && !failure_is_utf8_) return;
  failure_ = std::move(reason);
  failure_is_utf8_ = false;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::integer(std::int64_t value) {
  before_value();
  // The longest 64-bit integers, such as -9223372036854775808, take 20 characters, so the
  // conversion cannot run out of room.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out_.append(buffer, end);
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out_.append(buffer, end);
  return *this;
}

Writer& Writer::floating(double value) {
  // JSON has no NaN or infinity, so null stands in; null() writes the separator itself, hence the
  // return before before_value.
  if (!std::isfinite(value)) return null();
  before_value();
  out_ += format_double(value);
  return *this;
}

crypto::SecretBytes Writer::take_secret() {
  crypto::SecretBytes secret(crypto::as_bytes(out_));
  // Stretching the string to its capacity lets the wipe also reach bytes past the end of the text,
  // and does not reallocate. The secret must be built first, since the wipe destroys the text.
  out_.resize(out_.capacity());
  crypto::wipe({reinterpret_cast<std::uint8_t*>(out_.data()), out_.size()});
  out_.clear();
  return secret;
}

}  // namespace tuq::json

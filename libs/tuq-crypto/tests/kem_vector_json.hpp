/*
 * Reads a vector file whole into memory, parses it by recursive descent into a tree of JsonValue
 * nodes, and decodes hex strings from that tree into bytes. The parse methods share one offset
 * into the text: each starts at the first character of its own construct and leaves the offset
 * just behind the last one. The finished tree owns copies of all its strings, so it outlives both
 * the text and the parser. Tests then walk it by member name and by item.
 */
#pragma once

// A small JSON reader for the known-answer vector files, for tests only: it
// reads well-formed files and throws on anything else.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tuq/crypto/bytes.hpp"

namespace tuq::crypto::test {

// kind tells which of the other fields carries the value; the others keep their defaults, so text
// read from a number is simply empty. Members stay in file order, duplicates included.
struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  // Searches from the front, so the first of two members with the same name wins. A value that is
  // not an object has no members and gives null. The pointer leads into members and dies with
  // them.
  [[nodiscard]] const JsonValue* find(std::string_view key) const {
    for (const auto& [name, value] : members) {
      if (name == key) return &value;
    }
    return nullptr;
  }
  [[nodiscard]] bool has(std::string_view key) const { return find(key) != nullptr; }
  // Throws only when the name is absent; a member whose value is JSON null counts as present.
  [[nodiscard]] const JsonValue& operator[](std::string_view key) const {
    const JsonValue* value = find(key);
    if (value == nullptr) throw std::runtime_error("missing member " + std::string(key));
    return *value;
  }
  // The number went through a double, so integers are exact only up to 2^53, and a fraction is cut
  // off towards zero.
  [[nodiscard]] long long integer() const { return static_cast<long long>(number); }
};

class JsonParser {
 public:
  // Only a view is kept, so the text must outlive the parser.
  explicit JsonParser(std::string_view text) : text_(text) {}

  JsonValue parse_document() {
    JsonValue value = parse_value();
    skip_space();
    if (position_ != text_.size()) fail("text after the value");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw std::runtime_error("json: " + why + " at offset " + std::to_string(position_));
  }
  void skip_space() {
    while (position_ < text_.size() && (text_[position_] == ' ' || text_[position_] == '\n' ||
                                        text_[position_] == '\r' || text_[position_] == '\t')) {
      ++position_;
    }
  }
  char next() {
    if (position_ >= text_.size()) fail("unexpected end");
    return text_[position_++];
  }
  // substr shortens itself at the end of the text, so a cut-off "tru" compares unequal and fails
  // instead of reading past the end.
  void expect_word(std::string_view word) {
    if (text_.substr(position_, word.size()) != word) fail("unknown literal");
    position_ += word.size();
  }

  // The first character after white space settles the form. Null needs no assignment because it is
  // the default kind, and false likewise keeps the default of boolean.
  JsonValue parse_value() {
    skip_space();
    if (position_ >= text_.size()) fail("unexpected end");
    JsonValue value;
    switch (text_[position_]) {
      case '{': parse_object(value); break;
      case '[': parse_array(value); break;
      case '"':
        value.kind = JsonValue::Kind::String;
        value.text = parse_string();
        break;
      case 't': expect_word("true"); value.kind = JsonValue::Kind::Bool; value.boolean = true; break;
      case 'f': expect_word("false"); value.kind = JsonValue::Kind::Bool; break;
      case 'n': expect_word("null"); break;
      default: parse_number(value); break;
    }
    return value;
  }

  // Entered with the offset on the opening brace. The empty object is handled first because the
  // loop insists on a member name, which is also why a comma before the closing brace is refused.
  void parse_object(JsonValue& value) {
    value.kind = JsonValue::Kind::Object;
    ++position_;
    skip_space();
    if (position_ < text_.size() && text_[position_] == '}') {
      ++position_;
      return;
    }
    while (true) {
      skip_space();
      if (next() != '"') fail("expected a member name");
      // Steps back onto the quote, since parse_string skips the opening quote itself.
      --position_;
      std::string name = parse_string();
      skip_space();
      if (next() != ':') fail("expected ':'");
      value.members.emplace_back(std::move(name), parse_value());
      skip_space();
      const char separator = next();
      if (separator == '}') return;
      if (separator != ',') fail("expected ',' or '}'");
    }
  }

  // As with objects, the empty array is handled before the loop. In "[1,]" the value after the
  // comma is sought at the bracket, and parse_number refuses it.
  void parse_array(JsonValue& value) {
    value.kind = JsonValue::Kind::Array;
    ++position_;
    skip_space();
    if (position_ < text_.size() && text_[position_] == ']') {
      ++position_;
      return;
    }
    while (true) {
      value.items.push_back(parse_value());
      skip_space();
      const char separator = next();
      if (separator == ']') return;
      if (separator != ',') fail("expected ',' or ']'");
    }
  }

  // Escapes are kept as far as the vector files need them: \uXXXX below 0x80
  // becomes its byte, anything above is written as UTF-8.
  std::string parse_string() {
    ++position_;
    std::string out;
    while (true) {
      char c = next();
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      c = next();
      switch (c) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'u': append_code_point(out, std::stoul(std::string(text_.substr(position_, 4)), nullptr, 16)); position_ += 4; break;
        default: out.push_back(c); break;
      }
    }
  }
  // For example 0xe9 becomes c3 a9, and 0x20ac becomes e2 82 ac. Three bytes are enough because
  // four hex digits reach no further than 0xffff.
  static void append_code_point(std::string& out, unsigned long code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xe0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    }
  }

  // Takes the longest run of characters that can occur in a number and leaves the conversion to
  // stod. parse_value sends every character it does not know here, so an empty run means that no
  // value starts at this place.
  void parse_number(JsonValue& value) {
    const std::size_t start = position_;
    while (position_ < text_.size() && std::string_view("+-0123456789.eE").find(text_[position_]) != std::string_view::npos) {
      ++position_;
    }
    if (start == position_) fail("unexpected character");
    value.kind = JsonValue::Kind::Number;
    value.number = std::stod(std::string(text_.substr(start, position_ - start)));
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

// Reads a file below the shared vector folder, e.g. "wycheproof/mlkem_768_test.json".
inline JsonValue load_vectors(const std::string& relative_path) {
  const std::string path = std::string(TUQ_VECTORS_DIR) + "/" + relative_path;
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::stringstream contents;
  contents << file.rdbuf();
  // The temporary string lives until the end of this full expression, which covers the whole parse
  // that views it.
  return JsonParser(contents.str()).parse_document();
}

// The first digit of a pair is the high half, so "1f" gives 0x1f. Both letter cases are accepted,
// and an empty string gives no bytes.
inline Bytes from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("odd-length hex");
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    throw std::runtime_error("bad hex digit");
  };
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>((nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]));
  }
  return out;
}

inline Bytes hex_member(const JsonValue& object, std::string_view key) { return from_hex(object[key].text); }

}  // namespace tuq::crypto::test

/*
 * Loads a vector file into a tree of JsonValue and hands out its hex members as bytes.
 * read_vector_file reads the whole text, JsonReader walks it once by recursive descent with one
 * offset that only moves forward, and callers then index the tree and decode with hex_member. Text
 * that the reader or the hex decoder refuses ends in a std::runtime_error.
 */
#pragma once

// A small JSON reader for the known-answer vector files of the signature tests
// (its own namespace: other test readers of this program use the same names).
// It reads well-formed files only (the vector files are trusted data) and keeps
// numbers as their text; string escapes other than \" \\ \/ \n \t are not needed.

#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tuq/crypto/bytes.hpp"

namespace tuq::crypto::signature_vectors {

// The kind decides which field is filled: text for scalars, items for arrays, members for objects.
// The others stay empty, and a null fills none.
struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string text;  // strings, numbers, "true"/"false"
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  // A member that is present but null counts as absent, and a value that is no object gives false
  // rather than an exception.
  [[nodiscard]] bool has(const std::string& key) const {
    return kind == Kind::Object && members.contains(key) && members.at(key).kind != Kind::Null;
  }
  // A missing key throws std::out_of_range, so call has() first for an optional member.
  [[nodiscard]] const JsonValue& operator[](const std::string& key) const { return members.at(key); }
  // Conversion stops at the first character that can't continue an integer: the text 12.5 gives
  // 12.
  [[nodiscard]] long long as_int() const { return std::stoll(text); }
  [[nodiscard]] const std::string& as_string() const { return text; }
};

class JsonReader {
 public:
  explicit JsonReader(std::string text) : text_(std::move(text)) {}

  JsonValue parse() {
    JsonValue value = parse_value();
    skip_space();
    if (position_ != text_.size()) fail("text after the value");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("vector JSON: " + what + " at offset " + std::to_string(position_));
  }

  void skip_space() {
    while (position_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[position_]))) ++position_;
  }

  char peek() {
    skip_space();
    if (position_ == text_.size()) fail("unexpected end");
    return text_[position_];
  }

  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++position_;
  }

  bool take_literal(const std::string& word) {
    // compare() clamps the length at the end of the text, so a word longer than what is left
    // simply doesn't match.
    if (text_.compare(position_, word.size(), word) != 0) return false;
    position_ += word.size();
    return true;
  }

  std::string parse_string() {
    expect('"');
    std::string out;
    // Characters are read directly and not through peek(), which would skip the spaces inside the
    // string.
    while (position_ < text_.size() && text_[position_] != '"') {
      char c = text_[position_++];
      if (c == '\\') {
        if (position_ == text_.size()) fail("bad escape");
        const char escaped = text_[position_++];
        switch (escaped) {
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          case '"': case '\\': case '/': c = escaped; break;
          default: fail("unsupported escape");
        }
      }
      out.push_back(c);
    }
    // The loop also stops at the end of the text; an unclosed string then fails here with
    // "unexpected end".
    expect('"');
    return out;
  }

  JsonValue parse_value() {
    JsonValue value;
    const char c = peek();
    if (c == '{') {
      value.kind = JsonValue::Kind::Object;
      ++position_;
      if (peek() == '}') { ++position_; return value; }
      for (;;) {
        std::string key = parse_string();
        expect(':');
        // Assignment lets the last of two equal keys win.
        value.members[key] = parse_value();
        if (peek() == ',') { ++position_; continue; }
        expect('}');
        return value;
      }
    }
    if (c == '[') {
      value.kind = JsonValue::Kind::Array;
      ++position_;
      if (peek() == ']') { ++position_; return value; }
      for (;;) {
        value.items.push_back(parse_value());
        if (peek() == ',') { ++position_; continue; }
        expect(']');
        return value;
      }
    }
    if (c == '"') {
      value.kind = JsonValue::Kind::String;
      value.text = parse_string();
      return value;
    }
    // A fresh JsonValue is already of kind Null, so it is returned as it is.
    if (take_literal("null")) return value;
    for (const char* word : {"true", "false"}) {
      if (take_literal(word)) {
        value.kind = JsonValue::Kind::Bool;
        value.text = word;
        return value;
      }
    }
    const std::size_t start = position_;
    while (position_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[position_])) ||
                                        std::string("+-.eE").find(text_[position_]) != std::string::npos)) {
      ++position_;
    }
    // Nothing consumed means no value starts here, as at the closing bracket of [1,] after its
    // comma.
    if (start == position_) fail("unexpected character");
    value.kind = JsonValue::Kind::Number;
    value.text = text_.substr(start, position_ - start);
    return value;
  }

  std::string text_;
  std::size_t position_ = 0;
};

inline JsonValue read_vector_file(const std::string& relative_path) {
  const std::string path = std::string(TUQ_VECTORS_DIR) + "/" + relative_path;
  // Binary mode keeps line endings untouched, so the offsets in error messages match the bytes of
  // the file.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return JsonReader(buffer.str()).parse();
}

inline Bytes from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("odd-length hex");
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    throw std::runtime_error("bad hex digit");
  };
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The first digit is the high half: "3a" gives 3 << 4 | 10 = 0x3a.
    out[i] = static_cast<std::uint8_t>((nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]));
  }
  return out;
}

// An absent or null member becomes empty bytes, which a caller can't tell apart from a member
// holding an empty string.
inline Bytes hex_member(const JsonValue& object, const std::string& key) {
  return object.has(key) ? from_hex(object[key].as_string()) : Bytes{};
}

}  // namespace tuq::crypto::signature_vectors

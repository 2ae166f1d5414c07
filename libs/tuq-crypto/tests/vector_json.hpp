/*
 * Parses known-answer vector files into a Json tree and offers helpers to walk it. Json::load
 * reads a file and gives its text to Json::parse, which runs a recursive-descent Parser over it in
 * one pass. Errors the parser detects, and a file that can't be opened, print a message and abort
 * the program. A missing member or hex of odd length instead records a test failure and yields an
 * empty value. Asking a value for a type it doesn't hold throws std::bad_variant_access.
 */
#pragma once

// A small JSON reader for the known-answer vector files, for tests only:
// it accepts well-formed JSON and stops the test program on anything else.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tuq/crypto/bytes.hpp"

namespace tuq::crypto::primitive_vectors {

class Json {
 public:
  using Array = std::vector<Json>;
  using Object = std::map<std::string, Json, std::less<>>;

  // The first alternative of the variant is nullptr_t, so a default Json is a JSON null.
  Json() = default;
  explicit Json(std::nullptr_t) {}
  // A string literal passed to Json would land here, since pointer to bool beats the conversion to
  // std::string; pass a std::string.
  explicit Json(bool value) : value_(value) {}
  explicit Json(double value) : value_(value) {}
  explicit Json(std::string value) : value_(std::move(value)) {}
  explicit Json(Array value) : value_(std::make_shared<Array>(std::move(value))) {}
  explicit Json(Object value) : value_(std::make_shared<Object>(std::move(value))) {}

  [[nodiscard]] const std::string& str() const { return std::get<std::string>(value_); }
  // Numbers are held as double, so integers are exact up to 2^53, and a fraction is cut off: 12.9
  // gives 12.
  [[nodiscard]] std::int64_t integer() const { return static_cast<std::int64_t>(std::get<double>(value_)); }
  [[nodiscard]] const Array& array() const { return *std::get<std::shared_ptr<Array>>(value_); }
  [[nodiscard]] const Object& object() const { return *std::get<std::shared_ptr<Object>>(value_); }
  // A member holding null counts as present. The map's std::less<> lets it be searched by
  // string_view without building a string.
  [[nodiscard]] bool has(std::string_view key) const { return object().find(key) != object().end(); }
  [[nodiscard]] const Json& operator[](std::string_view key) const {
    const auto found = object().find(key);
    if (found == object().end()) {
      // The failure is recorded but the test goes on, so a reference must still be returned. It is
      // to a shared null, on which str() or array() then throws.
      ADD_FAILURE() << "vector lacks member " << key;
      static const Json empty;
      return empty;
    }
    return found->second;
  }
  // A member holding lower-case hex, as bytes.
  [[nodiscard]] Bytes hex(std::string_view key) const;

  static Json parse(std::string_view text);
  static Json load(const std::string& path);

 private:
  // Arrays and objects sit behind shared_ptr, so the variant needn't contain Json while that type
  // is incomplete, and a copied Json shares its children with the original.
  std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<Array>, std::shared_ptr<Object>> value_;
};

namespace detail {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Json document() {
    Json value = parse_value();
    skip_space();
    if (pos_ != text_.size()) fail("trailing characters");
    return value;
  }

 private:
  // Aborts rather than failing one test, so callers never receive a partly parsed tree.
  [[noreturn]] void fail(const char* what) const {
    std::fprintf(stderr, "vector JSON: %s at offset %zu\n", what, pos_);
    std::abort();
  }
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' ||
                                   text_[pos_] == '\t')) {
      ++pos_;
    }
  }
  char peek() {
    skip_space();
    if (pos_ >= text_.size()) fail("unexpected end");
    return text_[pos_];
  }
  void expect(char c) {
    if (peek() != c) fail("unexpected character");
    ++pos_;
  }
  bool literal(std::string_view word) {
    // substr() shortens at the end of the text, so a cut-off word compares unequal and pos_ stays
    // where it was.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Json parse_value() {
    const char c = peek();
    if (c == '{') return parse_object();
    if (c == '[') return parse_array();
    if (c == '"') return Json(parse_string());
    if (literal("true")) return Json(true);
    if (literal("false")) return Json(false);
    if (literal("null")) return Json(nullptr);
    // Whatever matched nothing above comes here, so a stray character is reported as "expected a
    // value".
    return parse_number();
  }

  Json parse_object() {
    expect('{');
    Json::Object members;
    if (peek() == '}') {
      ++pos_;
      return Json(std::move(members));
    }
    for (;;) {
      // Checked again after each comma, which is how {"a":1,} is refused at its closing brace.
      if (peek() != '"') fail("expected a member name");
      std::string key = parse_string();
      expect(':');
      // emplace() keeps the first of two equal names; the later value is parsed and dropped.
      members.emplace(std::move(key), parse_value());
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      expect('}');
      return Json(std::move(members));
    }
  }

  Json parse_array() {
    expect('[');
    Json::Array items;
    if (peek() == ']') {
      ++pos_;
      return Json(std::move(items));
    }
    for (;;) {
      items.push_back(parse_value());
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      expect(']');
      return Json(std::move(items));
    }
  }

  // Escapes are kept only as far as the vector files use them: \uXXXX below
  // 0x80 becomes its byte, anything else is written as UTF-8.
  std::string parse_string() {
    expect('"');
    std::string out;
    // Reads text_ directly because peek() would drop spaces inside the string. An unclosed string
    // leaves the loop at the end of the text, and the expect() after it fails.
    while (pos_ < text_.size() && text_[pos_] != '"') {
      char c = text_[pos_++];
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) fail("unfinished escape");
      c = text_[pos_++];
      switch (c) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'u': {
          if (pos_ + 4 > text_.size()) fail("short \\u escape");
          const auto code = static_cast<unsigned>(std::stoul(std::string(text_.substr(pos_, 4)), nullptr, 16));
          pos_ += 4;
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
          break;
        }
        // Covers the quote, the backslash and the slash, which stand for themselves.
        default: out.push_back(c); break;
      }
    }
    expect('"');
    return out;
  }

  Json parse_number() {
    const std::size_t start = pos_;
    // Only gathers characters that can occur in a number; stod() does the conversion and throws if
    // they don't begin with one.
    while (pos_ < text_.size() && std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
    if (start == pos_) fail("expected a value");
    return Json(std::stod(std::string(text_.substr(start, pos_ - start))));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace detail

inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  // An odd length gives empty bytes along with the recorded failure, so the loop below can take
  // two digits at a time.
  if (hex.size() % 2 != 0) {
    ADD_FAILURE() << "odd hex length: " << hex;
    return out;
  }
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Defined outside the class because it needs from_hex, which is declared after it.
inline Bytes Json::hex(std::string_view key) const { return from_hex((*this)[key].str()); }

// The parser only views the text, but the tree owns copies of its strings, so the text may go once
// this returns.
inline Json Json::parse(std::string_view text) { return detail::Parser(text).document(); }

inline Json Json::load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "vector file missing: %s\n", path.c_str());
    std::abort();
  }
  std::ostringstream text;
  text << file.rdbuf();
  return parse(text.str());
}

inline std::string vector_path(std::string_view relative) { return std::string(TUQ_VECTORS_DIR) + "/" + std::string(relative); }

// Calls body(group, test) for every test of a Wycheproof file.
template <typename Body>
void for_each_wycheproof_case(const Json& file, Body&& body) {
  // The group is handed over with each test so that body can read members stored at group level.
  for (const Json& group : file["testGroups"].array()) {
    for (const Json& test : group["tests"].array()) body(group, test);
  }
}

inline bool has_flag(const Json& test, std::string_view flag) {
  // The test must have a flags array: without one, operator[] records a failure and array() throws
  // on the null.
  for (const Json& item : test["flags"].array()) {
    if (item.str() == flag) return true;
  }
  return false;
}

}  // namespace tuq::crypto::primitive_vectors

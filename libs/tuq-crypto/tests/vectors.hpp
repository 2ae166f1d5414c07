#pragma once

// The known-answer vector files (shared/vectors) as the tests read them. A file
// that is missing or does not parse, or a member a test needs that is missing or
// of another kind, fails the running test naming the member; the accessor then
// gives an empty value, so that the test goes on with its other cases.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "tuq/crypto/bytes.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/value.hpp"

namespace tuq::crypto {

inline Bytes to_bytes(ByteView view) { return Bytes(view.begin(), view.end()); }

}  // namespace tuq::crypto

namespace tuq::crypto::vectors {

using json::Value;

inline const Value& null_value() {
  static const Value null;
  return null;
}

inline const json::Array& empty_array() {
  static const json::Array empty;
  return empty;
}

inline Bytes from_hex(std::string_view text) {
  auto bytes = json::hex_decode(text);
  if (!bytes) {
    ADD_FAILURE() << "hex \"" << text << "\": " << bytes.error();
    return {};
  }
  return std::move(*bytes);
}

inline const Value& member(const Value& object, std::string_view key) {
  const Value* value = object.find(key);
  if (value == nullptr) {
    ADD_FAILURE() << "vector lacks member `" << key << "`";
    return null_value();
  }
  return *value;
}

// Present and not null: optional members of the files are written either way.
inline bool has(const Value& object, std::string_view key) {
  const Value* value = object.find(key);
  return value != nullptr && !value->is_null();
}

inline std::string text(const Value& object, std::string_view key) {
  const std::string* value = member(object, key).as_string();
  if (value == nullptr) {
    ADD_FAILURE() << "vector member `" << key << "` is not a string";
    return {};
  }
  return *value;
}

inline std::int64_t integer(const Value& object, std::string_view key) {
  const json::Number* number = member(object, key).as_number();
  const auto value = number != nullptr ? number->as_i64() : std::nullopt;
  if (!value) {
    ADD_FAILURE() << "vector member `" << key << "` is not an integer";
    return 0;
  }
  return *value;
}

inline const json::Array& array(const Value& object, std::string_view key) {
  const json::Array* items = member(object, key).as_array();
  if (items == nullptr) {
    ADD_FAILURE() << "vector member `" << key << "` is not an array";
    return empty_array();
  }
  return *items;
}

inline Bytes hex(const Value& object, std::string_view key) { return from_hex(text(object, key)); }

// An optional hex member: absent or null is no bytes.
inline Bytes hex_or_empty(const Value& object, std::string_view key) {
  return has(object, key) ? hex(object, key) : Bytes{};
}

inline bool has_flag(const Value& test, std::string_view flag) {
  for (const Value& item : array(test, "flags")) {
    if (const std::string* name = item.as_string(); name != nullptr && *name == flag) return true;
  }
  return false;
}

// One vector file, read and parsed once; `path` is relative to the vector folder.
class File {
 public:
  explicit File(std::string path) : path_(std::move(path)) {
    const std::string full_path = std::string(TUQ_VECTORS_DIR) + "/" + path_;
    std::ifstream in(full_path, std::ios::binary);
    if (!in) {
      ADD_FAILURE() << "cannot read " << full_path;
      return;
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    auto root = json::parse_value(contents.str());
    if (!root) {
      ADD_FAILURE() << path_ << ": " << root.error().text();
      return;
    }
    root_ = std::move(*root);
  }

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const Value& root() const { return root_; }
  // Wycheproof files: cases in groups sharing keys or parameters.
  [[nodiscard]] const json::Array& groups() const { return array(root_, "testGroups"); }
  // Files without groups.
  [[nodiscard]] const json::Array& tests() const { return array(root_, "tests"); }

  // "file tcId N (comment)", to name a case in failures.
  [[nodiscard]] std::string where(const Value& test) const {
    std::string out = path_ + " tcId " + std::to_string(integer(test, "tcId"));
    if (const Value* comment = test.find("comment");
        comment != nullptr && comment->as_string() != nullptr && !comment->as_string()->empty()) {
      out += " (" + *comment->as_string() + ")";
    }
    return out;
  }

  // A test that skipped or lost cases must not pass unnoticed.
  void expect_count(std::size_t cases) const {
    EXPECT_EQ(static_cast<std::int64_t>(cases), integer(root_, "numberOfTests")) << path_;
  }

  // Calls body(group, test) for every case of every group, each under a trace
  // naming the case, then checks the count.
  template <typename Body>
  void for_each_case(Body&& body) const {
    std::size_t cases = 0;
    for (const Value& group : groups()) {
      for (const Value& test : array(group, "tests")) {
        ++cases;
        SCOPED_TRACE(where(test));
        body(group, test);
      }
    }
    expect_count(cases);
  }

 private:
  std::string path_;
  Value root_;
};

}  // namespace tuq::crypto::vectors

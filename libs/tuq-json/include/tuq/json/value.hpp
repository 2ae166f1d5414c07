#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tuq/crypto/secret.hpp"
#include "tuq/json/error.hpp"
#include "tuq/json/reader.hpp"
#include "tuq/json/writer.hpp"

namespace tuq::json {

class Value;
struct Member;
using Array = std::vector<Value>;
// Members keep the order in which they were read or added.
using Object = std::vector<Member>;

// A parsed JSON value, for data whose shape is only known at run time
// (command arguments, held members). Numbers keep the integer/float split.
class Value {
 public:
  enum class Type : std::uint8_t { null, boolean, number, string, array, object };

  // Defined below, once Member is complete: the variant's special members
  // need the element type of every vector it can hold.
  Value() noexcept;
  Value(std::nullptr_t) noexcept;  // implicit like the JSON literal
  Value(bool value) noexcept;
  Value(Number value) noexcept;
  Value(std::int64_t value) noexcept;
  Value(std::uint64_t value) noexcept;
  Value(int value) noexcept;
  Value(double value) noexcept;
  Value(std::string value) noexcept;
  Value(std::string_view value);
  Value(const char* value);
  Value(Array value) noexcept;
  Value(Object value) noexcept;

  [[nodiscard]] Type type() const noexcept { return static_cast<Type>(data_.index()); }
  [[nodiscard]] bool is_null() const noexcept { return type() == Type::null; }
  [[nodiscard]] const bool* as_bool() const noexcept { return std::get_if<bool>(&data_); }
  [[nodiscard]] const Number* as_number() const noexcept { return std::get_if<Number>(&data_); }
  [[nodiscard]] const std::string* as_string() const noexcept { return std::get_if<std::string>(&data_); }
  [[nodiscard]] const Array* as_array() const noexcept { return std::get_if<Array>(&data_); }
  [[nodiscard]] const Object* as_object() const noexcept { return std::get_if<Object>(&data_); }
  [[nodiscard]] Array* as_array() noexcept { return std::get_if<Array>(&data_); }
  [[nodiscard]] Object* as_object() noexcept { return std::get_if<Object>(&data_); }

  // The member's value, or nothing (also when this is not an object).
  [[nodiscard]] const Value* find(std::string_view key) const noexcept;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() noexcept = default;
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool value) noexcept : data_(value) {}
inline Value::Value(Number value) noexcept : data_(value) {}
inline Value::Value(std::int64_t value) noexcept : data_(Number::from_i64(value)) {}
inline Value::Value(std::uint64_t value) noexcept : data_(Number::from_u64(value)) {}
inline Value::Value(int value) noexcept : data_(Number::from_i64(value)) {}
inline Value::Value(double value) noexcept : data_(Number::from_f64(value)) {}
inline Value::Value(std::string value) noexcept : data_(std::move(value)) {}
inline Value::Value(std::string_view value) : data_(std::string(value)) {}
inline Value::Value(const char* value) : data_(std::string(value)) {}
inline Value::Value(Array value) noexcept : data_(std::move(value)) {}
inline Value::Value(Object value) noexcept : data_(std::move(value)) {}

// A key given twice in one object: refused ("duplicate field `k`"), or the
// later value replaces the earlier (documents of other parties, such as token
// claims, where that is the accepted reading).
enum class Duplicates : std::uint8_t { refuse, keep_last };

// Reads one value at the reader's position (nesting limited as for records).
Result<Value> read_value(Reader& reader, Duplicates duplicates = Duplicates::refuse);
// One value and nothing but white space after it.
Result<Value> parse_value(std::string_view text, Duplicates duplicates = Duplicates::refuse);

void write_value(Writer& writer, const Value& value);
// The text of the value; a string or key in it that is not UTF-8 is the
// writer's failure.
Result<std::string> to_json(const Value& value, Style style = Style::compact);

// The compact text of the value in storage that is wiped when it goes,
// written into room reserved for the whole text first, so that no copy of a
// secret in the value is left behind in freed memory.
Result<crypto::SecretBytes> to_secret_json(const Value& value);

}  // namespace tuq::json

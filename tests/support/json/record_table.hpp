#pragma once

// Every record checked from its own descriptor: the same table of unknown,
// missing, duplicate, null and wrong-type members and the array form, and a
// write-then-read round trip of a filled-in value.

#include <gtest/gtest.h>

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tuq/json/record.hpp"
#include "tuq/json/value.hpp"

namespace tuq::json::testing {

json::Value parsed(std::string_view text);
json::Object members_of(const json::Value& value);
std::string object_text(json::Object members);

template <class T>
std::string outcome(std::string_view text) {
  auto value = json::decode<T>(text);
  return value ? std::string("ok") : value.error().text();
}

// The written form of `sample` after one field took its value for a missing key.
template <class T>
std::string with_field_reset(const std::string& text, const json::FieldSpec& field) {
  auto value = json::decode<T>(text);
  if (!value) return "unreadable";
  field.reset(&*value);
  return json::encode(*value).value();
}

template <class T>
void check_record(const T& sample) {
  const json::RecordDescriptor<T> record = describe(json::Tag<T>{});
  SCOPED_TRACE(std::string(record.expecting));
  const std::string text = json::encode(sample).value();
  const json::Object members = members_of(parsed(text));
  const std::size_t n = record.fields.size();

  // Round trip.
  auto back = json::decode<T>(text);
  ASSERT_TRUE(back) << back.error().text();
  if constexpr (std::equality_comparable<T>) {
    EXPECT_TRUE(*back == sample);
  }
  EXPECT_EQ(json::encode(*back), text);

  // Not a record.
  EXPECT_EQ(outcome<T>("7"), fmt::format("invalid type: integer `7`, expected {} at line 1 column 1", record.expecting));
  EXPECT_EQ(outcome<T>("\"x\""), fmt::format("invalid type: string \"x\", expected {} at line 1 column 3", record.expecting));

  // Array form: the same values in declaration order.
  json::Array elements;
  const json::Value whole(members);
  for (std::string_view name : record.names) {
    const json::Value* value = whole.find(name);
    ASSERT_NE(value, nullptr) << name;
    elements.push_back(*value);
  }
  auto from_array = json::decode<T>(json::to_json(json::Value(elements)).value());
  ASSERT_TRUE(from_array) << from_array.error().text();
  EXPECT_EQ(json::encode(*from_array), text);
  json::Array longer = elements;
  longer.push_back(json::Value(1));
  const std::string too_long = outcome<T>(json::to_json(json::Value(longer)).value());
  EXPECT_TRUE(too_long.starts_with("trailing characters at line 1 column ")) << too_long;
  if (record.fields[0].presence != json::Presence::defaulted) {
    EXPECT_EQ(outcome<T>("[]"), fmt::format("invalid length 0, expected {} with {} element{} at line 1 column 2",
                                            record.expecting, n, n == 1 ? "" : "s"));
  }

  // A key the record does not name.
  json::Object unknown = members;
  unknown.push_back({"zz_unknown", parsed(R"({"a":[1,{"b":null}],"c":-1.5e3})")});
  const std::string unknown_text = object_text(unknown);
  if (record.unknown == json::UnknownKeys::refuse) {
    const std::size_t column = unknown_text.find("\"zz_unknown\"") + 12;
    EXPECT_EQ(outcome<T>(unknown_text), fmt::format("unknown field `zz_unknown`, expected {} at line 1 column {}",
                                                    json::one_of(record.names), column));
  } else {
    auto skipped = json::decode<T>(unknown_text);
    ASSERT_TRUE(skipped) << skipped.error().text();
    EXPECT_EQ(json::encode(*skipped), text);
  }

  for (std::size_t i = 0; i < n; ++i) {
    const json::FieldSpec& field = record.fields[i];
    const std::string name(field.name);
    SCOPED_TRACE(name);
    const std::string key = "\"" + name + "\":";

    // Given twice, even with the same value.
    json::Object twice = members;
    twice.push_back(members[i]);
    const std::string twice_text = object_text(twice);
    EXPECT_EQ(outcome<T>(twice_text),
              fmt::format("duplicate field `{}` at line 1 column {}", name, twice_text.rfind(key) + key.size() - 1));

    // Left out.
    json::Object without = members;
    without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
    const std::string without_text = object_text(without);
    const std::string expected_missing = with_field_reset<T>(text, field);
    if (field.presence == json::Presence::required) {
      EXPECT_EQ(outcome<T>(without_text), fmt::format("missing field `{}` at line 1 column {}", name, without_text.size()));
    } else {
      auto read = json::decode<T>(without_text);
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(json::encode(*read), expected_missing);
    }

    // Given as null: absent for optional fields, refused for required ones.
    json::Object nulled = members;
    nulled[i].value = json::Value();
    auto read_null = json::decode<T>(object_text(nulled));
    if (field.presence == json::Presence::optional) {
      ASSERT_TRUE(read_null) << read_null.error().text();
      EXPECT_EQ(json::encode(*read_null), expected_missing);
    } else if (field.presence == json::Presence::required) {
      EXPECT_FALSE(read_null);
    } else if (read_null) {
      EXPECT_EQ(json::encode(*read_null), expected_missing);
    }

    // A value of the wrong JSON kind.
    json::Object wrong = members;
    wrong[i].value = wrong[i].value.as_bool() ? json::Value("x") : json::Value(true);
    const std::string message = outcome<T>(object_text(wrong));
    EXPECT_TRUE(message.starts_with("invalid type: ") || message.starts_with("expected value at ")) << message;
  }
}

}  // namespace tuq::json::testing

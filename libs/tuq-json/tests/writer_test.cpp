#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tuq/json/json.hpp"

namespace tuq::json {
namespace {

TEST(Writer, EscapesOnlyQuoteBackslashAndControlCharacters) {
  std::string out;
  append_string(out, std::string("a\"b\\c\x01\x1f\x7f/\xc3\xa9\b\t\n\f\r\0", 17));
  EXPECT_EQ(out, std::string("\"a\\\"b\\\\c\\u0001\\u001f\x7f/\xc3\xa9\\b\\t\\n\\f\\r\\u0000\""));
}

TEST(Writer, CompactHasNoWhiteSpace) {
  Writer w;
  w.begin_object().key("a").integer(-1).key("b").begin_array().unsigned_integer(2).boolean(true).null().end_array();
  w.key("c").begin_object().end_object().key("d").string("x").end_object();
  EXPECT_EQ(w.text(), R"({"a":-1,"b":[2,true,null],"c":{},"d":"x"})");
}

TEST(Writer, PrettyIndentsTwoSpaces) {
  Writer w(Style::pretty);
  w.begin_object().key("a").integer(1).key("b").begin_array().integer(1).begin_array().end_array().end_array();
  w.key("c").begin_object().end_object().key("d").begin_object().key("e").null().end_object().end_object();
  EXPECT_EQ(w.text(),
            "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    []\n  ],\n  \"c\": {},\n  \"d\": {\n    \"e\": null\n  }\n}");
  Writer empty(Style::pretty);
  empty.begin_array().end_array();
  EXPECT_EQ(empty.text(), "[]");
}

TEST(Writer, FloatingValuesUseTheShortestForm) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},         {0.5, "0.5"},       {100.0, "100.0"},    {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {1.5e16, "1.5e16"}, {0.001, "0.001"},    {1e-5, "0.00001"},
      {1e-6, "1e-6"},       {1.2345e-7, "1.2345e-7"}, {123.456, "123.456"}, {-2.5, "-2.5"},
      {-0.0, "-0.0"},       {1e300, "1e300"},   {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
  Writer w;
  w.begin_array().floating(std::numeric_limits<double>::quiet_NaN()).floating(2.0).end_array();
  EXPECT_EQ(w.text(), "[null,2.0]");
}

TEST(Value, RoundTripsThroughText) {
  const char* text = R"({"s":"\u0001é","n":[0,-1,1.5,18446744073709551615],"o":{"t":true,"f":false,"z":null}})";
  auto value = parse_value(text);
  ASSERT_TRUE(value);
  const std::string written = to_json(*value).value();
  EXPECT_EQ(written, R"({"s":"\u0001é","n":[0,-1,1.5,18446744073709551615],"o":{"t":true,"f":false,"z":null}})");
  auto again = parse_value(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *value);
  EXPECT_EQ(to_json(*value, Style::pretty).value().substr(0, 12), "{\n  \"s\": \"\\u");
}

TEST(Value, FieldReadersNameTheExpectedKind) {
  struct Case {
    const char* text;
    const char* as_string;
    const char* to_i64;
  };
  const Case cases[] = {
      {"\"abc\"", "abc", "invalid type: string \"abc\", expected i64"},
      {"5", "invalid type: integer `5`, expected a string", "5"},
      {"-5", "invalid type: integer `-5`, expected a string", "-5"},
      {"null", "invalid type: null, expected a string", "none"},
      {"1.5", "invalid type: floating point `1.5`, expected a string", "invalid type: floating point `1.5`, expected i64"},
      {"9223372036854775808", "invalid type: integer `9223372036854775808`, expected a string",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"[]", "invalid type: sequence, expected a string", "invalid type: sequence, expected i64"},
      {"{}", "invalid type: map, expected a string", "invalid type: map, expected i64"},
      {"true", "invalid type: boolean `true`, expected a string", "invalid type: boolean `true`, expected i64"},
  };
  for (const auto& c : cases) {
    auto value = parse_value(c.text);
    ASSERT_TRUE(value) << c.text;
    auto text = value_as_string(*value);
    EXPECT_EQ(text ? *text : text.error().text(), c.as_string) << c.text;
    auto number = value_to_i64(*value);
    const std::string shown = number ? (*number ? std::to_string(**number) : "none") : number.error().text();
    EXPECT_EQ(shown, c.to_i64) << c.text;
  }
}

}  // namespace
}  // namespace tuq::json

/*
 * Checks the JSON writer: escaping, compact and indented layout, number formatting, and its
 * refusal of documents that the reader would not take. Calls are chained on a Writer, which places
 * commas, colons and indentation itself and remembers a failure instead of stopping, so text() can
 * be compared or parsed afterwards. The later tests go through to_json, parse_value and
 * from_value, so that writer and reader are held to the same rules and the same messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <limits>

#include "tuq/json/json.hpp"

namespace tuq::json {
namespace {

TEST(Writer, EscapesOnlyQuoteBackslashAndControlCharacters) {
  std::string out;
  // The explicit length of 17 keeps the final null byte, which would otherwise end the string
  // early. DEL, the slash and the two bytes of é must pass through unescaped.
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
  // An empty array or object stays on one line even when it is nested, while a filled one puts its
  // members on lines of their own.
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
  // Whole numbers keep ".0" so that they still read as floating point. The pairs mark where the
  // notation changes: 1e15 is written out but 1e16 uses an exponent, and 0.00001 is written out
  // but 1e-6 is not. The sign of negative zero survives.
  const Case cases[] = {
      {1.0, "1.0"},         {0.5, "0.5"},
      {100.0, "100.0"},     {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {1.5e16, "1.5e16"},
      {0.001, "0.001"},     {1e-5, "0.00001"},
      {1e-6, "1e-6"},       {1.2345e-7, "1.2345e-7"},
      {123.456, "123.456"}, {-2.5, "-2.5"},
      {-0.0, "-0.0"},       {1e300, "1e300"},
      {5e-324, "5e-324"},   {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
  Writer w;
  // JSON has no form for NaN, so null takes its place.
  w.begin_array().floating(std::numeric_limits<double>::quiet_NaN()).floating(2.0).end_array();
  EXPECT_EQ(w.text(), "[null,2.0]");
}

// What the writer makes must be what its own reader takes: a key given twice in
// one object and nesting past the reader's limit are refused, as the reader
// refuses them, and the text is still written well nested.
TEST(Writer, RefusesWhatItsReaderRefuses) {
  // Writes k0 up to k(count - 1) and then, unless repeated is negative, one of those keys again.
  // With 40 and 3 that makes 41 members, with k3 given twice.
  const auto keys = [](Writer& w, int count, int repeated) {
    for (int i = 0; i < count; ++i) w.key("k" + std::to_string(i)).integer(i);
    if (repeated >= 0) w.key("k" + std::to_string(repeated)).null();
  };
  const auto nested = [](Writer& w, int depth) {
    for (int i = 0; i < depth; ++i) w.begin_array();
    for (int i = 0; i < depth; ++i) w.end_array();
  };
  struct Case {
    const char* name;
    std::function<void(Writer&)> build;
    std::optional<std::string> failure;
  };
  // Keys are compared per object and by their unescaped text, which is also how the message shows
  // them. An optional without a value means that the document must be accepted.
  const Case cases[] = {
      {"a key twice", [](Writer& w) { w.begin_object().key("a").integer(1).key("a").integer(2).end_object(); },
       "duplicate field `a`"},
      {"a key twice that needs escapes",
       [](Writer& w) { w.begin_object().key("a\n\"").null().key("b").null().key("a\n\"").null().end_object(); },
       "duplicate field `a\n\"`"},
      {"a key twice past the linear search",
       [&](Writer& w) {
         w.begin_object();
         keys(w, 40, 3);
         w.end_object();
       },
       "duplicate field `k3`"},
      {"the last key again past the linear search",
       [&](Writer& w) {
         w.begin_object();
         // The repeated k16 is the key written just before, so a lookup for larger objects must
         // already include the newest key.
         keys(w, 17, 16);
         w.end_object();
       },
       "duplicate field `k16`"},
      {"a key twice in an inner object",
       [](Writer& w) {
         w.begin_object().key("a").begin_object().key("b").null().key("b").null().end_object().end_object();
       },
       "duplicate field `b`"},
      {"a key twice after an inner object",
       [](Writer& w) {
         // Closing the inner object must bring back the keys of the outer one, or the second "a"
         // would go unnoticed.
         w.begin_object().key("a").begin_object().key("b").null().end_object().key("a").null().end_object();
       },
       "duplicate field `a`"},
      {"many distinct keys",
       [&](Writer& w) {
         w.begin_object();
         keys(w, 100, -1);
         w.end_object();
       },
       std::nullopt},
      {"one key in an object and in the one inside it",
       [](Writer& w) { w.begin_object().key("a").begin_object().key("a").null().end_object().end_object(); },
       std::nullopt},
      {"one key in sibling objects",
       [](Writer& w) {
         // The keys of a closed object must be forgotten, or the second sibling would be refused
         // for its "a".
         w.begin_array().begin_object().key("a").null().end_object().begin_object().key("a").null().end_object();
         w.end_array();
       },
       std::nullopt},
      {"keys that differ only by case",
       [](Writer& w) { w.begin_object().key("a").null().key("A").null().end_object(); }, std::nullopt},
      {"nesting at the reader's limit", [&](Writer& w) { nested(w, Reader::max_depth); }, std::nullopt},
      {"nesting past the reader's limit", [&](Writer& w) { nested(w, Reader::max_depth + 1); },
       "recursion limit exceeded"},
      {"objects past the reader's limit",
       [](Writer& w) {
         // The <= makes one object more than the limit. The innermost key still needs a value,
         // hence the null before closing.
         for (int i = 0; i <= Reader::max_depth; ++i) w.begin_object().key("a");
         w.null();
         for (int i = 0; i <= Reader::max_depth; ++i) w.end_object();
       },
       "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Layout must not influence what is refused, so both styles run the same cases.
    for (const Style style : {Style::compact, Style::pretty}) {
      Writer w(style);
      c.build(w);
      EXPECT_EQ(w.failure(), c.failure);
      // Here the offending text is kept as written, so the reader can be shown to refuse it too.
      // The comparison uses message(), which carries no position, unlike text().
      const auto read = parse_value(w.text());
      EXPECT_EQ(read.has_value(), !c.failure.has_value()) << w.text().substr(0, 80);
      if (c.failure) {
        EXPECT_EQ(read.error().message(), *c.failure) << "the reader refuses it for the same reason";
      }
    }
  }
}

TEST(Writer, RefusesAValueBuiltWithAKeyTwice) {
  // Built directly, a value never passes the parser's check for repeated keys, so the writer has
  // to catch it, here in an inner object.
  const auto twice = to_json(Value(Object{{"a", Value(true)}, {"b", Value(Object{{"c", Value()}, {"c", Value()}})}}));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "duplicate field `c`");
  // Starts as one empty array and is wrapped max_depth times, which gives max_depth + 1 levels,
  // one too many.
  Value deep(Array{});
  for (int i = 0; i < Reader::max_depth; ++i) deep = Value(Array{std::move(deep)});
  const auto too_deep = to_json(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message(), "recursion limit exceeded");
}

TEST(Value, RoundTripsThroughText) {
  // 18446744073709551615 is the largest unsigned 64-bit number; a double could not hold it
  // exactly, so its digits show that it is kept as an integer. The control character stays escaped
  // and é stays as it is.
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

// As the shell reads a command's text and number arguments from the parsed call.
TEST(Value, FieldReadersNameTheExpectedKind) {
  struct Case {
    const char* text;
    const char* as_string;
    const char* to_i64;
  };
  // 9223372036854775808 is one more than the largest i64: the kind is right but the range is not,
  // so the message says "invalid value" rather than "invalid type".
  const Case cases[] = {
      {"\"abc\"", "abc", "invalid type: string \"abc\", expected i64"},
      {"5", "invalid type: integer `5`, expected a string", "5"},
      {"-5", "invalid type: integer `-5`, expected a string", "-5"},
      {"null", "invalid type: null, expected a string", "none"},
      {"1.5", "invalid type: floating point `1.5`, expected a string",
       "invalid type: floating point `1.5`, expected i64"},
      {"9223372036854775808", "invalid type: integer `9223372036854775808`, expected a string",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"[]", "invalid type: sequence, expected a string", "invalid type: sequence, expected i64"},
      {"{}", "invalid type: map, expected a string", "invalid type: map, expected i64"},
      {"true", "invalid type: boolean `true`, expected a string", "invalid type: boolean `true`, expected i64"},
  };
  for (const auto& c : cases) {
    auto value = parse_value(c.text);
    ASSERT_TRUE(value) << c.text;
    auto text = from_value<std::string>(*value);
    EXPECT_EQ(text ? *text : text.error().text(), c.as_string) << c.text;
    // Reading through an optional turns null into no value, while other failures still name i64 as
    // the expected type.
    auto number = from_value<std::optional<std::int64_t>>(*value);
    // Folds the three outcomes, a number, no value or an error, into one string to compare with
    // the table.
    const std::string shown = number ? (*number ? std::to_string(**number) : "none") : number.error().text();
    EXPECT_EQ(shown, c.to_i64) << c.text;
  }
}

}  // namespace
}  // namespace tuq::json

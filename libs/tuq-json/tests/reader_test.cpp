/*
 * Pins down what the reader accepts, the values it yields and the wording and position of its
 * errors. The tests cover three ways in: parse_value builds a tree, decode reads a given C++ type,
 * and skip_value passes over a value without keeping it. Malformed cases are shared in form
 * between parsing and skipping, but the two report some faults differently, so each has its own
 * table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tuq/json/json.hpp"

namespace tuq::json {
namespace {

struct Malformed {
  const char* name;
  std::string input;
  std::string message;  // full text, position included
};

// Parsing into a value tree: the syntax errors and their positions.
TEST(Reader, MalformedTextsFailWithTheirMessageAndPosition) {
  // One bracket beyond the deepest nesting that parsing accepts; the error comes at the 128th
  // bracket, before the missing ends could matter.
  const std::string deep_128(128, '[');
  const Malformed cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"only white space", " \t\r\n", "EOF while parsing a value at line 2 column 0"},
      {"open list", "[", "EOF while parsing a list at line 1 column 1"},
      {"list without end", "[1", "EOF while parsing a list at line 1 column 2"},
      {"list trailing comma", "[1,]", "trailing comma at line 1 column 4"},
      {"list missing comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"open object", "{", "EOF while parsing an object at line 1 column 1"},
      {"key without colon at end", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"key without colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"object trailing comma", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"object missing comma", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"number key", "{1:2}", "key must be a string at line 1 column 2"},
      {"value missing after colon", "{\"a\":}", "expected value at line 1 column 6"},
      {"trailing characters", "{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"second value", "1 2", "trailing characters at line 1 column 3"},
      {"short literal", "nul", "EOF while parsing a value at line 1 column 3"},
      {"wrong literal", "nulx", "expected ident at line 1 column 4"},
      {"capital literal", "True", "expected value at line 1 column 1"},
      {"bare word", "x", "expected value at line 1 column 1"},
      {"single quotes", "'a'", "expected value at line 1 column 1"},
      {"unterminated string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"control character", "\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw line feed in string", "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"unknown escape", "\"\\x\"", "invalid escape at line 1 column 3"},
      {"short unicode escape", "\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"bad unicode escape", "\"\\u12zz\"", "invalid escape at line 1 column 7"},
      {"lone trailing surrogate", "\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"lone leading surrogate", "\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"leading surrogate then letter", "\"\\ud800\\u0041\"",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"invalid UTF-8", "\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"overlong UTF-8", "\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"minus alone", "-", "EOF while parsing a value at line 1 column 1"},
      {"minus letter", "-a", "invalid number at line 1 column 2"},
      {"point at end", "1.", "EOF while parsing a value at line 1 column 2"},
      {"point letter", "1.x", "invalid number at line 1 column 3"},
      {"exponent at end", "1e", "EOF while parsing a value at line 1 column 2"},
      {"exponent letter", "1e+x", "invalid number at line 1 column 4"},
      {"exponent too large", "1e400", "number out of range at line 1 column 5"},
      {"leading plus", "+1", "expected value at line 1 column 1"},
      {"too deep", deep_128, "recursion limit exceeded at line 1 column 128"},
      {"duplicate key", "{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
      {"position on a later line", "{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
  };
  for (const auto& c : cases) {
    auto value = parse_value(c.input);
    // Stops the test at a text that is wrongly accepted, as there would be no error to read in the
    // next line.
    ASSERT_FALSE(value) << c.name;
    EXPECT_EQ(value.error().text(), c.message) << c.name;
  }
}

TEST(Reader, AcceptsTheWholeGrammar) {
  // The deepest nesting that parsing accepts, one level below the case refused above.
  const std::string deep_127 = std::string(127, '[') + std::string(127, ']');
  // The number 1e-400 is too small for a double and is still accepted, whereas 1e400 is refused as
  // out of range.
  const char* cases[] = {
      "null",
      "true",
      "false",
      "0",
      "-0",
      "1.5e-3",
      "1E+2",
      "\"\"",
      "[]",
      "{}",
      " [ 1 , { \"a\" : [ ] } ] \r\n",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"",
      "1e-400",
  };
  for (const char* text : cases) EXPECT_TRUE(parse_value(text)) << text;
  EXPECT_TRUE(parse_value(deep_127));
}

TEST(Reader, UnescapesStrings) {
  auto value = parse_value("\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"");
  ASSERT_TRUE(value);
  // A value of another kind gives a null pointer here; the substitute text turns that into a
  // failed comparison instead of a crash.
  EXPECT_EQ(value->as_string() ? *value->as_string() : "not a string", "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(Reader, KeepsIntegersApartFromFloatingValues) {
  struct Case {
    const char* text;
    Number number;
  };
  // The spelling decides the kind first: a fraction or exponent makes a floating value even when
  // it is whole, as with 1.0 and 1e2. Plain integers stay exact from the smallest i64 to the
  // largest u64, and one step beyond either end they become floating. The double nearest to
  // -9223372036854775809 equals the smallest i64, so that case can be told apart only by its kind.
  const Case cases[] = {
      {"0", Number::from_u64(0)},
      {"18446744073709551615", Number::from_u64(18446744073709551615ULL)},
      {"18446744073709551616", Number::from_f64(18446744073709551616.0)},
      {"-1", Number::from_i64(-1)},
      {"-9223372036854775808", Number::from_i64(INT64_MIN)},
      {"-9223372036854775809", Number::from_f64(-9223372036854775809.0)},
      {"1.0", Number::from_f64(1.0)},
      {"1e2", Number::from_f64(100.0)},
      {"-2.5E-1", Number::from_f64(-0.25)},
  };
  for (const auto& c : cases) {
    auto value = parse_value(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(value->as_number() ? *value->as_number() : Number(), c.number) << c.text;
  }
  // -0 is a floating value with its sign.
  auto negative_zero = parse_value("-0");
  ASSERT_TRUE(negative_zero);
  const Number zero = negative_zero->as_number() ? *negative_zero->as_number() : Number();
  EXPECT_EQ(zero.kind(), Number::Kind::floating);
  // Negative zero compares equal to zero, so the sign bit has to be looked at directly.
  EXPECT_TRUE(std::signbit(zero.as_f64()));
}

// Typed reads name what they expected and what they found.
TEST(Reader, TypedReadsReportInvalidTypesAndValues) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; each fixes one
    // target type for decode.
    std::string (*read)(const char*);
    const char* input;
    const char* message;
  };
  // The whole text has to be one value: decode also refuses what follows it, as the case with junk
  // after the string shows.
  const auto i64 = [](const char* t) {
    auto r = decode<std::int64_t>(t);
    return r ? std::string("ok") : r.error().text();
  };
  const auto u64 = [](const char* t) {
    auto r = decode<std::uint64_t>(t);
    return r ? std::string("ok") : r.error().text();
  };
  const auto u32 = [](const char* t) {
    auto r = decode<std::uint32_t>(t);
    return r ? std::string("ok") : r.error().text();
  };
  const auto text = [](const char* t) {
    auto r = decode<std::string>(t);
    return r ? std::string("ok") : r.error().text();
  };
  const auto boolean = [](const char* t) {
    auto r = decode<bool>(t);
    return r ? std::string("ok") : r.error().text();
  };
  const auto list = [](const char* t) {
    auto r = decode<std::vector<std::int64_t>>(t);
    return r ? std::string("ok") : r.error().text();
  };
  // A whole number outside the range is an invalid value, while a fraction, an exponent or -0 is
  // an invalid type, since those are floating. Scalars are consumed before the complaint, so the
  // column is that of their last character; lists and objects are refused before their bracket is
  // consumed, hence column 0. The number found is printed from its parsed value, so 1e3 appears as
  // 1000.0 and 18446744073709551616 as 1.8446744073709552e19.
  const Case cases[] = {
      {"i64 max", i64, "9223372036854775807", "ok"},
      {"i64 min", i64, "-9223372036854775808", "ok"},
      {"i64 one above max", i64, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"i64 fraction", i64, "1.5", "invalid type: floating point `1.5`, expected i64 at line 1 column 3"},
      {"i64 exponent", i64, "1e3", "invalid type: floating point `1000.0`, expected i64 at line 1 column 3"},
      {"i64 negative zero", i64, "-0", "invalid type: floating point `-0.0`, expected i64 at line 1 column 2"},
      {"i64 beyond 64 bits", i64, "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 20"},
      {"i64 string", i64, "\"1\"", "invalid type: string \"1\", expected i64 at line 1 column 3"},
      {"u64 negative", u64, "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"u32 too large", u32, "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"u32 max", u32, "4294967295", "ok"},
      {"string null", text, "null", "invalid type: null, expected a string at line 1 column 4"},
      {"string integer", text, " 12", "invalid type: integer `12`, expected a string at line 1 column 3"},
      {"string boolean", text, "true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {"string list", text, "[1]", "invalid type: sequence, expected a string at line 1 column 0"},
      {"string object", text, "{}", "invalid type: map, expected a string at line 1 column 0"},
      {"string then junk", text, "\"a\" x", "trailing characters at line 1 column 5"},
      {"string then CR LF", text, "\"a\"\r\n", "ok"},
      {"boolean string", boolean, "\"x\\n\"", "invalid type: string \"x\\n\", expected a boolean at line 1 column 5"},
      {"boolean number", boolean, "0", "invalid type: integer `0`, expected a boolean at line 1 column 1"},
      {"list object", list, "{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"list element", list, "[1,\"a\"]", "invalid type: string \"a\", expected i64 at line 1 column 6"},
      {"list trailing comma", list, "[1,]", "trailing comma at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.message) << c.name;
}

TEST(Reader, SkipsValuesOfAnyDepthWithoutRecursion) {
  // Far deeper than the 127 levels that parsing accepts: skipping has no such limit, and a call
  // per level would risk the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Reader reader(deep);
  EXPECT_TRUE(reader.skip_value());
  EXPECT_TRUE(reader.finish());

  // A second value follows so that the test can see where skipping stops: exactly after the first
  // value, with the 7 still to be read.
  Reader nested(R"({"a":[1,{"b":"\u00e9\n"},-1.5e3,true,null],"c":{}} 7)");
  EXPECT_TRUE(nested.skip_value());
  EXPECT_EQ(nested.peek(), '7');
}

TEST(Reader, SkippingStillRefusesMalformedText) {
  // Several texts also appear in the parsing table with other results. After a comma the skipper
  // simply wants the next item, so a trailing comma in a list reads "expected value" and in an
  // object "key must be a string". A lone minus is an invalid number instead of an early end, and
  // the control character is reported one column earlier. The mismatched bracket shows that the
  // skipper remembers which kind of container it is in.
  const Malformed cases[] = {
      {"list trailing comma", "[1,]", "expected value at line 1 column 4"},
      {"object trailing comma", "{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"missing comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"object missing comma", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"unclosed", "[[1]", "EOF while parsing a list at line 1 column 4"},
      {"unclosed object", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"mismatched bracket", "[1}", "expected `,` or `]` at line 1 column 3"},
      {"minus alone", "-", "invalid number at line 1 column 1"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"control character", "\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"bad escape", "\"\\q\"", "invalid escape at line 1 column 3"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    Reader reader(c.input);
    // There is no call to finish() here, so each error must come from the skipping itself,
    // including the second digit of 01.
    auto ok = reader.skip_value();
    ASSERT_FALSE(ok) << c.name;
    EXPECT_EQ(ok.error().text(), c.message) << c.name;
  }
}

TEST(Reader, PositionsCanBeLeftOut) {
  Reader reader("[1,]");
  reader.disable_positions();
  auto value = read_value(reader);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().text(), "trailing comma");
}

}  // namespace
}  // namespace tuq::json

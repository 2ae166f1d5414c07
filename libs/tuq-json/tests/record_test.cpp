/*
 * Exercises turning JSON into C++ records and enumerations and back, with small sample types that
 * exist for these tests. A sample type is tied to JSON by a descriptor, which its describe
 * overload returns for a json::Tag of that type. The tests then go through decode and encode for
 * text, or from_value and to_value for parsed values, and compare results and exact error wording.
 * Errors from text end in a line and column, while those from parsed values have none, so changing
 * field order, names or expected-type words in a descriptor changes the expected strings.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tuq/json/json.hpp"

namespace sample {

using namespace tuq;

enum class Colour { red, dark_green, blue };
// The json::Tag argument carries a sample type, so argument-dependent lookup also searches
// namespace sample, and an unqualified call to describe made from tuq::json can find this
// overload. It is declared ahead of the descriptors further down that build on it.
json::EnumDescriptor<Colour> describe(json::Tag<Colour>);

// Has one field of each kind: name is required, at may be absent or null, and flag falls back to
// false when its key is missing. The defaulted equality lets tests compare whole values after
// reading.
struct Inner {
  std::string name;
  std::optional<std::int64_t> at;
  bool flag = false;
  friend bool operator==(const Inner&, const Inner&) = default;
};
json::RecordDescriptor<Inner> describe(json::Tag<Inner>);

// Combines a codec field, an enumeration, a list of records and an optional text, so that errors
// raised deep inside still have to come out with the right position.
struct Outer {
  json::Bytes16 id{};
  Colour colour = Colour::red;
  std::vector<Inner> items;
  std::optional<std::string> note;
  friend bool operator==(const Outer&, const Outer&) = default;
};
json::RecordDescriptor<Outer> describe(json::Tag<Outer>);

struct Loose {
  std::string name;
};
json::RecordDescriptor<Loose> describe(json::Tag<Loose>);

// Its descriptor mixes fields that vanish from the output when absent with one that is written
// regardless, which is what the leave-out test compares.
struct Patch {
  std::optional<bool> a;
  std::optional<std::int64_t> b;
  bool revoke = false;
  std::vector<std::string> list;
};
json::RecordDescriptor<Patch> describe(json::Tag<Patch>);

// The position in this array is what links a spelling to an enumerator: index 1 is "dark_green"
// for Colour::dark_green. Reordering either list without the other would silently swap meanings.
// Error messages list the spellings in this order too.
constexpr std::string_view colours[] = {"red", "dark_green", "blue"};
json::EnumDescriptor<Colour> describe(json::Tag<Colour>) { return {colours}; }

// The order of the fields here is the order in which they are written, the order the array form
// expects, and the order in which unknown-field errors list them. The text "struct Inner" appears
// word for word after "expected" in type errors.
constexpr auto inner =
    json::record<Inner>("struct Inner", json::UnknownKeys::refuse, json::field<&Inner::name>("name"),
                        json::optional_field<&Inner::at>("at"), json::defaulted_field<&Inner::flag>("flag"));
json::RecordDescriptor<Inner> describe(json::Tag<Inner>) { return inner; }

// Hex16 makes the 16 bytes of id appear as 32 hexadecimal digits in a JSON string. The note field
// has no omit option, so an absent note is written as null.
constexpr auto outer =
    json::record<Outer>("struct Outer", json::UnknownKeys::refuse, json::field<&Outer::id, json::Hex16>("id"),
                        json::field<&Outer::colour>("colour"), json::field<&Outer::items>("items"),
                        json::optional_field<&Outer::note>("note"));
json::RecordDescriptor<Outer> describe(json::Tag<Outer>) { return outer; }

// With UnknownKeys::skip a member that is not described is read over instead of being refused,
// unlike in the other records here.
constexpr auto loose = json::record<Loose>("struct Loose", json::UnknownKeys::skip, json::field<&Loose::name>("name"));
json::RecordDescriptor<Loose> describe(json::Tag<Loose>) { return loose; }

// Only revoke lacks Omit::when_absent, so it is written even when false. For the list, absent
// means empty, as there is no optional around it.
constexpr auto patch = json::record<Patch>(
    "struct Patch", json::UnknownKeys::refuse, json::optional_field<&Patch::a>("a", json::Omit::when_absent),
    json::optional_field<&Patch::b>("b", json::Omit::when_absent), json::defaulted_field<&Patch::revoke>("revoke"),
    json::defaulted_field<&Patch::list>("list", json::Omit::when_absent));
json::RecordDescriptor<Patch> describe(json::Tag<Patch>) { return patch; }

}  // namespace sample

namespace tuq::json {
namespace {

using sample::Colour;
using sample::Inner;
using sample::Outer;

// Folds a decode into one comparable string: "ok" on success, otherwise the error text with its
// position. The value read is dropped, so tests that care about the content decode again
// themselves.
template <class T>
std::string outcome(std::string_view text) {
  auto value = decode<T>(text);
  return value ? "ok" : value.error().text();
}

// Column just after the first occurrence of `marker`.
std::size_t after(std::string_view text, std::string_view marker) { return text.find(marker) + marker.size(); }

// Columns count from one and point at the last character consumed when the error is found. For
// {"at":1} the missing name is noticed at the closing brace, column 8. For an unknown or repeated
// key it is the closing quote of that key, so the value after it has not been looked at yet.
TEST(Record, ObjectFormMessages) {
  struct Case {
    const char* name;
    std::string input;
    std::string result;
  };
  // A null is accepted for the optional at but refused for the defaulted flag: a default covers a
  // missing key, not a null value.
  const Case cases[] = {
      {"required only", R"({"name":"a"})", "ok"},
      {"any order", R"({"flag":true,"at":-3,"name":"a"})", "ok"},
      {"empty object", "{}", "missing field `name` at line 1 column 2"},
      {"required missing", R"({"at":1})", "missing field `name` at line 1 column 8"},
      {"unknown key", R"({"name":"a","x":1})",
       "unknown field `x`, expected one of `name`, `at`, `flag` at line 1 column 15"},
      {"key case matters", R"({"NAME":"a"})",
       "unknown field `NAME`, expected one of `name`, `at`, `flag` at line 1 column 7"},
      {"duplicate key", R"({"name":"a","name":"a"})", "duplicate field `name` at line 1 column 18"},
      {"null for text", R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {"null for defaulted boolean", R"({"name":"a","flag":null})",
       "invalid type: null, expected a boolean at line 1 column 23"},
      {"null for optional", R"({"name":"a","at":null})", "ok"},
      {"fraction for integer", R"({"name":"a","at":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 20"},
      {"number for record", "7", "invalid type: integer `7`, expected struct Inner at line 1 column 1"},
      {"string for record", "\"x\"", "invalid type: string \"x\", expected struct Inner at line 1 column 3"},
      {"null for record", "null", "invalid type: null, expected struct Inner at line 1 column 4"},
      {"trailing comma", R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {"unterminated", R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {"trailing characters", R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Inner>(c.input), c.result) << c.name;
}

// A record may also come as an array, matched to the fields by position.
TEST(Record, ArrayFormHoldsTheFieldsInOrder) {
  struct Case {
    const char* name;
    std::string input;
    std::string result;
  };
  // A defaulted field at the end may be left out, but an optional one must hold its place with
  // null: ["a",null] reads, while ["a"] stops with length 1 because the second element is missing.
  // An extra element is reported where it starts, so the fourth one in ["a",null,true,1] gives
  // column 16.
  const Case cases[] = {
      {"all fields", R"(["a",5,true])", "ok"},
      {"defaulted left out", R"(["a",null])", "ok"},
      {"too few", R"(["a"])", "invalid length 1, expected struct Inner with 3 elements at line 1 column 5"},
      {"empty", "[]", "invalid length 0, expected struct Inner with 3 elements at line 1 column 2"},
      {"too many", R"(["a",null,true,1])", "trailing characters at line 1 column 16"},
      {"wrong kind", R"([1])", "invalid type: integer `1`, expected a string at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Inner>(c.input), c.result) << c.name;
  auto read = decode<Inner>(R"(["a",5,true])");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (Inner{"a", 5, true}));
}

// A missing key and an explicit null must give equal records for an optional field, so a reader of
// the struct cannot tell the two apart.
TEST(Record, MissingOptionalAndDefaultedFieldsReadAsAbsent) {
  auto read = decode<Inner>(R"({"name":"n"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (Inner{"n", std::nullopt, false}));
  auto with_null = decode<Inner>(R"({"name":"n","at":null})");
  ASSERT_TRUE(with_null);
  EXPECT_EQ(*with_null, *read);
}

TEST(Record, SkippingRecordsReadOverUnknownMembers) {
  // Unknown members stand both before and after the known one and hold nested arrays, objects and
  // an escape, so skipping must find the true end of a value rather than the next comma or
  // bracket.
  auto read = decode<sample::Loose>(R"({"zzz":[[{"q":1}]],"name":"a","n2":{"deep":[true,null,"\u00e9"]}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "a");
  // Skipped does not mean unchecked: the stray comma inside the unknown array is still an error,
  // at the bracket in column 11. Required fields are still demanded at the closing brace.
  EXPECT_EQ(outcome<sample::Loose>(R"({"zzz":[1,],"name":"a"})"), "expected value at line 1 column 11");
  EXPECT_EQ(outcome<sample::Loose>(R"({"zzz":1})"), "missing field `name` at line 1 column 9");
  // 5000 nested arrays under an unknown key must still read, so skipping a value must not fail on
  // its depth.
  const std::string deep = R"({"name":"a","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_EQ(outcome<sample::Loose>(deep), "ok");
}

TEST(Record, NestedRecordsEnumerationsAndCodecs) {
  // 32 digits for 16 bytes, in both letter cases, so the successful cases also show that
  // upper-case digits are accepted on reading.
  const std::string id = "0123456789abcdefABCDEF0123456789";
  // Builds an Outer text with chosen parts. An empty the_id stands for the valid id above, so a
  // case names only the part it wants to be wrong. The colour and items arguments are raw JSON and
  // must bring their own quotes or brackets.
  const auto with = [&](std::string_view colour, std::string_view items = "[]", std::string_view the_id = "") {
    return fmt::format(R"({{"id":"{}","colour":{},"items":{},"note":null}})", the_id.empty() ? id : the_id, colour,
                       items);
  };
  struct Case {
    const char* name;
    std::string input;
    std::string result;
  };
  // Texts whose error position is needed are kept in variables, because after() has to search the
  // same text that is decoded. Its zero-based offset past the marker equals the one-based column
  // of the marker's last character, so it can go straight into the expected message.
  const std::string unknown_colour = with("\"Red\"");
  const std::string number_colour = with("1");
  const std::string short_id = with("\"red\"", "[]", "abcd");
  const std::string bad_item = with("\"red\"", R"([{"name":"a"},{"name":"b","bad":0}])");
  const std::string object_colour_value = with(R"({"red":1})");
  const std::string object_colour_extra = with(R"({"red":null,"x":1})");
  // An enumeration reads as a string or as an object with one spelling mapped to null. Other kinds
  // give "expected value" on their first character, hence the + 1 past the colon. The null case
  // can borrow number_colour for its column since both texts are identical up to that point. A map
  // given for items is reported at the colon, before the brace is consumed.
  const Case cases[] = {
      {"spelling", with("\"dark_green\""), "ok"},
      {"object form", with(R"({ "blue" : null })"), "ok"},
      {"unknown spelling", unknown_colour,
       fmt::format("unknown variant `Red`, expected one of `red`, `dark_green`, `blue` at line 1 column {}",
                   after(unknown_colour, "\"Red\""))},
      {"number for enumeration", number_colour,
       fmt::format("expected value at line 1 column {}", after(number_colour, "\"colour\":") + 1)},
      {"null for enumeration", with("null"),
       fmt::format("expected value at line 1 column {}", after(number_colour, "\"colour\":") + 1)},
      {"object form with value", object_colour_value,
       fmt::format("invalid type: integer `1`, expected unit at line 1 column {}",
                   after(object_colour_value, "\"red\":1"))},
      {"object form with two members", object_colour_extra,
       fmt::format("expected value at line 1 column {}", after(object_colour_extra, "\"red\":null"))},
      {"codec failure", short_id,
       fmt::format("invalid string length at line 1 column {}", after(short_id, "\"abcd\""))},
      {"failure inside a list element", bad_item,
       fmt::format("unknown field `bad`, expected one of `name`, `at`, `flag` at line 1 column {}",
                   after(bad_item, "\"bad\""))},
      {"list of wrong kind", with("\"red\"", "{}"),
       fmt::format("invalid type: map, expected a sequence at line 1 column {}",
                   after(with("\"red\"", "{}"), "\"items\":"))},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Outer>(c.input), c.result) << c.name;
}

TEST(Record, WritesCompactInDeclarationOrderAndReadsBack) {
  Outer value;
  // Only the first byte is set; id is value-initialised, so the remaining 15 bytes appear as
  // zeros. The digits come out in lower case.
  value.id[0] = 0xAB;
  value.colour = Colour::dark_green;
  value.items = {Inner{"x\"y", std::nullopt, true}, Inner{"", -7, false}};
  const std::string text = encode(value).value();
  EXPECT_EQ(
      text,
      R"({"id":"ab000000000000000000000000000000","colour":"dark_green","items":[{"name":"x\"y","at":null,"flag":true},{"name":"","at":-7,"flag":false}],"note":null})");
  auto back = decode<Outer>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, value);
  // The two spelling lookups are inverse to each other and match case exactly; an unknown spelling
  // gives an empty optional rather than an error.
  EXPECT_EQ(spelling(Colour::blue), "blue");
  EXPECT_EQ(from_spelling<Colour>("blue"), Colour::blue);
  EXPECT_EQ(from_spelling<Colour>("Blue"), std::nullopt);
}

TEST(Record, LeavesOutAbsentFieldsWhereAsked) {
  // Absence is what counts, not a zero value: b set to 0 is written, while b without a value and
  // an empty list leave no key behind. No stray comma may remain where a field was dropped.
  EXPECT_EQ(encode(sample::Patch{}), R"({"revoke":false})");
  EXPECT_EQ(encode(sample::Patch{true, 5, true, {"x"}}), R"({"a":true,"b":5,"revoke":true,"list":["x"]})");
  EXPECT_EQ(encode(sample::Patch{std::nullopt, 0, false, {}}), R"({"b":0,"revoke":false})");
}

TEST(Record, ReadsFromParsedValuesWithoutPositions) {
  auto value = parse_value(R"({"name":5})");
  ASSERT_TRUE(value);
  // The wording matches the text reader's, but a parsed value no longer knows where it stood, so
  // the line and column are missing.
  auto read = from_value<Inner>(*value);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "invalid type: integer `5`, expected a string");
  // Goes from record to value and back with no text in between.
  auto good = from_value<Inner>(to_value(Inner{"n", 1, true}).value());
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, (Inner{"n", 1, true}));
}

// Bytes that are not UTF-8 have no JSON form: a reader refuses any text
// holding them, so the writer refuses them too, in strings and in keys.
TEST(Writer, TextsThatAreNotUtf8AreRefused) {
  const std::string bad_texts[] = {
      "\xff",              // never a UTF-8 byte
      "abc\xc3",           // a sequence cut short
      "\xc0\xaf",          // an overlong "/"
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // beyond U+10FFFF
      "\x80x",             // a lone continuation byte
  };
  for (const std::string& bad : bad_texts) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    Writer in_key;
    // The chain goes on after the refused key, so callers may write a whole document and ask
    // failure() once at the end. The text must stay well formed even then, which the parse below
    // confirms.
    in_key.begin_object().key(bad).integer(1).end_object();
    ASSERT_TRUE(in_key.failure());
    EXPECT_EQ(*in_key.failure(), "invalid UTF-8 in a JSON key");
    EXPECT_TRUE(parse_value(in_key.text())) << "the placeholder text still reads";

    Writer in_string;
    in_string.begin_array().string(bad).end_array();
    ASSERT_TRUE(in_string.failure());
    EXPECT_EQ(*in_string.failure(), "invalid UTF-8 in a JSON string");
    EXPECT_TRUE(parse_value(in_string.text()));

    // The same refusal must surface through the higher-level calls, as an error result instead of
    // a writer state: encode and to_value for a record, to_json for a hand-built value with a bad
    // key.
    const auto encoded = encode(Inner{bad, 1, true});
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().message(), "invalid UTF-8 in a JSON string");
    EXPECT_FALSE(to_value(Inner{bad, 1, true}));
    const auto keyed = to_json(Value(Object{{bad, Value(true)}}));
    ASSERT_FALSE(keyed);
    EXPECT_EQ(keyed.error().message(), "invalid UTF-8 in a JSON key");
  }
  // The accepted side of the limits: sequences of two, three and four bytes, DEL, and U+10FFFF,
  // whose next code point is among the refused texts above.
  for (const char* good_text : {"", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "\x7f"}) {
    const std::string good = good_text;
    Writer writer;
    writer.begin_object().key(good).string(good).end_object();
    EXPECT_FALSE(writer.failure()) << ::testing::PrintToString(good);
    const auto value = to_value(Inner{good, 1, true});
    ASSERT_TRUE(value);
    // Comparing the expected result with a record holds only if reading succeeded and the content
    // is equal, so no separate check is needed.
    EXPECT_EQ(from_value<Inner>(*value), (Inner{good, 1, true}));
  }
}

TEST(Record, PrettyFormForLocalFiles) {
  EXPECT_EQ(encode(Inner{"a", std::nullopt, false}, Style::pretty),
            "{\n  \"name\": \"a\",\n  \"at\": null,\n  \"flag\": false\n}");
}

}  // namespace
}  // namespace tuq::json

namespace tuq::json {
namespace {

TEST(Record, ParsedValuesFollowTheirOwnConventions) {
  // All elements are already counted in a parsed array, so the error can give the full length 4,
  // where the text reader stops at the first extra element with "trailing characters".
  auto too_long = parse_value(R"(["a",1,true,"extra"])");
  ASSERT_TRUE(too_long);
  auto read = from_value<Inner>(*too_long);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "invalid length 4, expected fewer elements in array");

  struct Case {
    const char* json;
    const char* result;
  };
  // Enumerations accept the same two forms as from text, but the refusals differ: 5 and null are
  // named as wrong types, and an object with no member or with two is refused for its member
  // count.
  const Case cases[] = {
      {R"("blue")", "ok"},
      {R"({"blue":null})", "ok"},
      {R"("Blue")", "unknown variant `Blue`, expected one of `red`, `dark_green`, `blue`"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"blue":null,"red":null})", "invalid value: map, expected map with a single key"},
      {R"({"blue":1})", "invalid type: integer `1`, expected unit"},
  };
  for (const auto& c : cases) {
    auto value = parse_value(c.json);
    ASSERT_TRUE(value) << c.json;
    auto colour = from_value<Colour>(*value);
    EXPECT_EQ(colour ? "ok" : colour.error().text(), c.result) << c.json;
  }
}

TEST(Value, DuplicateKeysCanKeepTheLaterValue) {
  // With keep_last the second "a" replaces the value 1 by 3, and the key is written once, ahead of
  // "b". Without that argument a repeated key is an error.
  auto value = parse_value(R"({"a":1,"b":2,"a":3})", Duplicates::keep_last);
  ASSERT_TRUE(value);
  EXPECT_EQ(to_json(*value), R"({"a":3,"b":2})");
  EXPECT_FALSE(parse_value(R"({"a":1,"a":3})"));
}

TEST(Writer, SecretTextsAreTakenIntoWipedStorage) {
  Writer w;
  w.reserve(64);
  // The quote inside the secret has to be escaped as in an ordinary string. That makes 8 bytes in
  // all, well within the 64 reserved.
  SecretText::write(w, crypto::SecretBytes(crypto::as_bytes("pa\"ss")));
  const crypto::SecretBytes body = w.take_secret();
  // The view takes an explicit size, as the bytes are not claimed to end in a null. After
  // take_secret the writer must hold no text.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), "\"pa\\\"ss\"");
  EXPECT_TRUE(w.text().empty());
}

}  // namespace
}  // namespace tuq::json

namespace tuq::json {
namespace {

// Local files are written indented; their readers report lines and columns.
TEST(Record, PositionsInIndentedText) {
  const std::string text = "{\n  \"name\": \"a\",\n  \"at\": 1.5\n}";
  EXPECT_EQ(outcome<Inner>(text), "invalid type: floating point `1.5`, expected i64 at line 3 column 11");
  EXPECT_EQ(outcome<Inner>("{\n  \"at\": 1\n}"), "missing field `name` at line 3 column 1");
  EXPECT_EQ(outcome<Inner>("{\n  \"name\": \"a\",\n  \"extra\": true\n}"),
            "unknown field `extra`, expected one of `name`, `at`, `flag` at line 3 column 9");
  auto pretty = decode<Inner>(encode(Inner{"a", 2, true}, Style::pretty).value());
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty, (Inner{"a", 2, true}));
}

}  // namespace
}  // namespace tuq::json

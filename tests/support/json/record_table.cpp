/*
 * Takes a record's sample text and feeds variations of it to that record's own reader, comparing
 * the rewritten text or the error message with what the descriptor predicts. The sample is parsed
 * into members once, and most steps edit a copy of them, write it out and call the probe's reread.
 * The checks on the whole record come first and stop the function if the sample itself does not
 * read, since the later ones build on it. The loop over fields uses one index for both table and
 * members, so the sample must write its members in table order.
 */
#include "json/record_table.hpp"

#include <cstddef>

#include <fmt/format.h>

namespace tuq::json::testing {

json::Value parsed(std::string_view text) {
  auto value = json::parse_value(text);
  // A text that does not parse fails the test but still yields a default Value, so the caller runs
  // on and reports its own checks too.
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

json::Object members_of(const json::Value& value) {
  const json::Object* object = value.as_object();
  return object ? *object : json::Object{};
}

// value() throws if the writer refuses the members, so callers must pass distinct keys.
std::string object_text(json::Object members) { return json::to_json(json::Value(std::move(members))).value(); }

namespace {

// "ok", or the message the record's reader gave.
std::string outcome(const RecordProbe& probe, std::string_view text) {
  auto value = probe.reread(text);
  return value ? std::string("ok") : value.error().text();
}

}  // namespace

void check_record(const RecordProbe& probe) {
  SCOPED_TRACE(std::string(probe.expecting));
  const std::string& text = probe.text;
  const json::Object members = members_of(parsed(text));
  const std::size_t n = probe.fields.size();

  // Round trip.
  auto back = probe.reread(text);
  ASSERT_TRUE(back) << back.error().text();
  if (probe.round_trip_equal) {
    EXPECT_TRUE(*probe.round_trip_equal);
  }
  EXPECT_EQ(*back, text);

  // Not a record.
  EXPECT_EQ(outcome(probe, "7"),
            fmt::format("invalid type: integer `7`, expected {} at line 1 column 1", probe.expecting));
  // The column is that of the value's last character: 1 for the single digit above, 3 for a string
  // of three characters with its quotes.
  EXPECT_EQ(outcome(probe, "\"x\""),
            fmt::format("invalid type: string \"x\", expected {} at line 1 column 3", probe.expecting));

  // Array form: the same values in declaration order.
  json::Array elements;
  const json::Value whole(members);
  for (std::string_view name : probe.names) {
    const json::Value* value = whole.find(name);
    // Asserted, not expected, because the next line dereferences the pointer.
    ASSERT_NE(value, nullptr) << name;
    elements.push_back(*value);
  }
  auto from_array = probe.reread(json::to_json(json::Value(elements)).value());
  ASSERT_TRUE(from_array) << from_array.error().text();
  EXPECT_EQ(*from_array, text);
  json::Array longer = elements;
  longer.push_back(json::Value(1));
  // The column depends on how long the sample's values are, so only the start of the message is
  // compared.
  const std::string too_long = outcome(probe, json::to_json(json::Value(longer)).value());
  EXPECT_TRUE(too_long.starts_with("trailing characters at line 1 column ")) << too_long;
  // The table must have at least one field. If the first has a default, the reader may get past
  // element 0, and this message would not be the one to expect.
  if (probe.fields[0].presence != json::Presence::defaulted) {
    EXPECT_EQ(outcome(probe, "[]"), fmt::format("invalid length 0, expected {} with {} element{} at line 1 column 2",
                                                probe.expecting, n, n == 1 ? "" : "s"));
  }

  // A key the record does not name.
  json::Object unknown = members;
  // The value is nested so that skipping it has to pass through an array, an object, a null and an
  // exponent.
  unknown.push_back({"zz_unknown", parsed(R"({"a":[1,{"b":null}],"c":-1.5e3})")});
  const std::string unknown_text = object_text(unknown);
  if (probe.unknown == json::UnknownKeys::refuse) {
    // find gives the zero-based offset of the opening quote, and the quoted key is 12 characters
    // long, so the sum is the one-based column of its closing quote. In {"a":1,"zz_unknown":...}
    // that is 7 + 12 = 19.
    const std::size_t column = unknown_text.find("\"zz_unknown\"") + 12;
    EXPECT_EQ(outcome(probe, unknown_text), fmt::format("unknown field `zz_unknown`, expected {} at line 1 column {}",
                                                        json::one_of(probe.names), column));
  } else {
    auto skipped = probe.reread(unknown_text);
    ASSERT_TRUE(skipped) << skipped.error().text();
    EXPECT_EQ(*skipped, text);
  }

  for (std::size_t i = 0; i < n; ++i) {
    const json::FieldSpec& field = probe.fields[i];
    const std::string name(field.name);
    SCOPED_TRACE(name);
    const std::string key = "\"" + name + "\":";

    // Given twice, even with the same value. The writer refuses to write a
    // key twice, so the second one is added to its text by hand.
    std::string twice_text = object_text(members);
    // Goes in before the closing brace: {"a":1} becomes {"a":1,"a":1}. There rfind gives 7 and the
    // key with its colon has 4 characters, so the error is due at column 10, the second key's
    // closing quote.
    twice_text.insert(twice_text.size() - 1, "," + key + json::to_json(members[i].value).value());
    EXPECT_EQ(outcome(probe, twice_text),
              fmt::format("duplicate field `{}` at line 1 column {}", name, twice_text.rfind(key) + key.size() - 1));

    // Left out.
    json::Object without = members;
    without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
    const std::string without_text = object_text(without);
    // Resetting the field in the full sample gives the text that a read without the key must
    // match.
    const std::string expected_missing = probe.reread_with_reset(text, field);
    if (field.presence == json::Presence::required) {
      // A missing field is only known at the closing brace, whose column equals the text's length.
      EXPECT_EQ(outcome(probe, without_text),
                fmt::format("missing field `{}` at line 1 column {}", name, without_text.size()));
    } else {
      auto read = probe.reread(without_text);
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, expected_missing);
    }

    // Given as null: absent for optional fields, refused for required ones.
    json::Object nulled = members;
    nulled[i].value = json::Value();
    auto read_null = probe.reread(object_text(nulled));
    if (field.presence == json::Presence::optional) {
      ASSERT_TRUE(read_null) << read_null.error().text();
      EXPECT_EQ(*read_null, expected_missing);
    } else if (field.presence == json::Presence::required) {
      EXPECT_FALSE(read_null);
    } else if (read_null) {
      EXPECT_EQ(*read_null, expected_missing);
    }

    // A value of the wrong JSON kind.
    json::Object wrong = members;
    // A boolean becomes a string and the rest become true, so the kind changes whatever the sample
    // holds.
    wrong[i].value = wrong[i].value.as_bool() ? json::Value("x") : json::Value(true);
    const std::string message = outcome(probe, object_text(wrong));
    EXPECT_TRUE(message.starts_with("invalid type: ") || message.starts_with("expected value at ")) << message;
  }
}

}  // namespace tuq::json::testing

// Every record, checked from its own descriptor: the same table of unknown,
// missing, duplicate, null and wrong-type members and the array form, and a
// write-then-read round trip of a filled-in value.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "samples.hpp"

namespace tuq::protocol::wire {
namespace {

json::Value parsed(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

json::Object members_of(const json::Value& value) {
  const json::Object* object = value.as_object();
  return object ? *object : json::Object{};
}

std::string object_text(json::Object members) { return json::to_json(json::Value(std::move(members))); }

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
  return json::encode(*value);
}

template <class T>
void check_record(const T& sample) {
  const json::RecordDescriptor<T> record = describe(json::Tag<T>{});
  SCOPED_TRACE(std::string(record.expecting));
  const std::string text = json::encode(sample);
  const json::Object members = members_of(parsed(text));
  const std::size_t n = record.fields.size();

  // Round trip.
  auto back = json::decode<T>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == sample);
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
  auto from_array = json::decode<T>(json::to_json(json::Value(elements)));
  ASSERT_TRUE(from_array) << from_array.error().text();
  EXPECT_EQ(json::encode(*from_array), text);
  json::Array longer = elements;
  longer.push_back(json::Value(1));
  const std::string too_long = outcome<T>(json::to_json(json::Value(longer)));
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

TEST(WireRecords, EveryRecordFollowsItsTable) {
  using namespace samples;
  check_record(service_info());
  check_record(signed_service_record());
  check_record(signed_org_record());
  check_record(key_entry());
  check_record(agent_key());
  check_record(agent_keys());
  check_record(signed_release_manifest());
  check_record(platform_release());
  check_record(error_body());
  check_record(discovery());
  check_record(token_response());
  check_record(jwk_set());
  check_record(sealed_share());
  check_record(signed_grant());
  check_record(release_response());
  check_record(agent_release_response());
  check_record(release_request());
  check_record(agent_release_request());
  check_record(personal_release_request());
  check_record(pending_release());
  check_record(released_share());
  check_record(opened_receipt());
  check_record(artifact_registration());
  check_record(admin_entry());
  check_record(key_detail());
  check_record(org_overview());
  check_record(register_org_response());
  check_record(register_org_request());
  check_record(verify_org_request());
  check_record(org_settings_form());
  check_record(add_admin_request());
  check_record(put_key_request());
  check_record(audit_entry(1));
  check_record(audit_page());
  check_record(policy());
  check_record(account());
  check_record(account_name());
  check_record(email_code_response());
  check_record(approval_request());
  check_record(share_status());
  check_record(email_code_request());
  check_record(password_reset_request());
  check_record(email_sign_up_request());
  check_record(provider_sign_up_request());
  check_record(password_change_request());
  check_record(name_change_request());
  check_record(file_rules());
  check_record(recipient_status());
  check_record(received_file());
  check_record(file_status());
  check_record(history());
  check_record(personal_upload());
  check_record(update_file_request());
}

}  // namespace
}  // namespace tuq::protocol::wire

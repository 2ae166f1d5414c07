#include "json/record_table.hpp"

namespace tuq::json::testing {

json::Value parsed(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

json::Object members_of(const json::Value& value) {
  const json::Object* object = value.as_object();
  return object ? *object : json::Object{};
}

std::string object_text(json::Object members) { return json::to_json(json::Value(std::move(members))).value(); }

}  // namespace tuq::json::testing

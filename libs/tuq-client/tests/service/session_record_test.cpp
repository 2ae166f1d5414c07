/*
 * Pins how strictly the client reads its JSON records. Session and backup body texts must hold
 * exactly the expected members with the expected types, while token claims are read leniently and
 * looked up by key afterwards. Sessions are also written and read back, so reader and writer have
 * to agree.
 */
#include <gtest/gtest.h>

#include <string>

#include "tuq/client/keys/backup_body.hpp"
#include "tuq/client/service/session.hpp"

namespace tuq::client {
namespace {

TEST(SessionRecord, ReadsExactlyItsFourMembers) {
  struct Case {
    const char* name;
    std::string text;
    bool read;
  };
  // Order is free and an array is read by position, but members may not be missing, repeated or
  // added. For exp, 1.7e9 is refused although it is a whole number, and 9223372036854775808 is one
  // more than a signed 64-bit integer holds.
  const Case cases[] = {
      {"in order", R"({"id_token":"t","issuer":"i","sub":"s","exp":5})", true},
      {"another order", R"({"exp":5,"sub":"s","issuer":"i","id_token":"t"})", true},
      {"negative exp", R"({"id_token":"t","issuer":"i","sub":"s","exp":-5})", true},
      {"white space after", "{\"id_token\":\"t\",\"issuer\":\"i\",\"sub\":\"s\",\"exp\":5}\n   ", true},
      {"array form", R"(["t","i","s",5])", true},
      {"a fifth member", R"({"id_token":"t","issuer":"i","sub":"s","exp":5,"x":1})", false},
      {"missing sub", R"({"id_token":"t","issuer":"i","exp":5})", false},
      {"exp with an exponent", R"({"id_token":"t","issuer":"i","sub":"s","exp":1.7e9})", false},
      {"exp as text", R"({"id_token":"t","issuer":"i","sub":"s","exp":"5"})", false},
      {"exp beyond 64 bits", R"({"id_token":"t","issuer":"i","sub":"s","exp":9223372036854775808})", false},
      {"null text", R"({"id_token":null,"issuer":"i","sub":"s","exp":5})", false},
      {"member twice", R"({"id_token":"t","id_token":"u","issuer":"i","sub":"s","exp":5})", false},
      {"second value", R"({"id_token":"t","issuer":"i","sub":"s","exp":5} {})", false},
      {"trailing comma", R"({"id_token":"t","issuer":"i","sub":"s","exp":5,})", false},
      {"not an object", R"("session")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_session_json(c.text).has_value(), c.read) << c.name;
}

// The exact text is pinned, without spaces, and reading it back must give an equal session.
TEST(SessionRecord, IsWrittenCompactInItsOrder) {
  const Session session{"a", "b", "c", 5};
  EXPECT_EQ(write_session_json(session), R"({"id_token":"a","issuer":"b","sub":"c","exp":5})");
  EXPECT_EQ(parse_session_json(write_session_json(session).value()), session);
}

TEST(BackupBodyRecord, ReadsExactlyItsFiveMembers) {
  const auto body = [](std::string_view v) {
    return R"({"v":)" + std::string(v) + R"(,"account":"u.1","email":"a@b","signing":"0a","kem":"0b"})";
  };
  const auto read = parse_backup_body_json(body("1"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->v, 1U);
  EXPECT_EQ(read->account, "u.1");
  // The hex stays as its two characters here; turning it into key bytes is left to a later step.
  EXPECT_EQ(read->signing, crypto::SecretBytes(crypto::as_bytes("0a")));
  // The version is an unsigned 32-bit number: 4294967295 is read and 4294967296 is not. Which
  // versions are supported is not decided here.
  for (const char* v : {"-1", "4294967296", "1.0", "null"}) EXPECT_FALSE(parse_backup_body_json(body(v))) << v;
  EXPECT_TRUE(parse_backup_body_json(body("4294967295")).has_value());
  EXPECT_FALSE(parse_backup_body_json(R"({"v":1,"account":"u.1","email":"a@b","signing":"0a"})").has_value());
  EXPECT_FALSE(parse_backup_body_json(R"({"v":1,"account":"u.1","email":"a@b","signing":"0a","kem":"0b","extra":0})")
                   .has_value());
}

// Gives a marker text for an absent key, so a comparison fails with a readable value instead of
// following a null pointer.
json::Value member(const json::Value& object, std::string_view key) {
  const json::Value* found = object.find(key);
  return found != nullptr ? *found : json::Value("(missing)");
}

// The last exp wins, where a session with a repeated member is refused. Numbers keep their kind up
// to the largest unsigned 64-bit value, and an array passes too, but text after the value does
// not.
TEST(ClaimsReader, KeepsTheLastOfARepeatedMemberAndAnyValue) {
  const auto claims = parse_claims_json(R"({"exp":1,"exp":2,"n":1.5,"big":18446744073709551615})");
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(member(*claims, "exp"), json::Value(2));
  EXPECT_EQ(member(*claims, "n"), json::Value(1.5));
  EXPECT_EQ(member(*claims, "big"), json::Value(std::uint64_t{UINT64_MAX}));
  EXPECT_TRUE(parse_claims_json("[1,2]").has_value());
  EXPECT_FALSE(parse_claims_json("{} x").has_value());
}

}  // namespace
}  // namespace tuq::client

/*
 * Tests Argon2id key derivation against a published vector, then checks that each input affects
 * the key and that out-of-range parameters are refused with the output zeroed. Parameters are
 * written as memory, passes, lanes.
 */
#include <gtest/gtest.h>

#include "tuq/crypto/argon2.hpp"
#include "vectors.hpp"

namespace tuq::crypto {
namespace {

using vectors::from_hex;

// RFC 9106, section 5.3: four lanes, with a secret key and associated data.
TEST(Argon2id, Rfc9106TestVector) {
  Bytes tag(32);
  ASSERT_TRUE(argon2id::derive(Bytes(32, 0x01), Bytes(16, 0x02), Bytes(8, 0x03), Bytes(12, 0x04),
                               argon2id::Parameters{32, 3, 4}, tag));
  EXPECT_EQ(tag, from_hex("0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"));
}

TEST(Argon2id, KeyDependsOnPasswordSaltAndCost) {
  const Bytes salt(16, 0x22);
  const argon2id::Parameters parameters{8, 1, 1};
  const Bytes key = to_bytes(argon2id::derive_key(as_bytes("password"), salt, parameters)->view());
  EXPECT_EQ(to_bytes(argon2id::derive_key(as_bytes("password"), salt, parameters)->view()), key);
  // Differs from the first password in its last letter only.
  EXPECT_NE(to_bytes(argon2id::derive_key(as_bytes("passworc"), salt, parameters)->view()), key);
  EXPECT_NE(to_bytes(argon2id::derive_key(as_bytes("password"), Bytes(16, 0x23), parameters)->view()), key);
  EXPECT_NE(to_bytes(argon2id::derive_key(as_bytes("password"), salt, {16, 1, 1})->view()), key);
  EXPECT_NE(to_bytes(argon2id::derive_key(as_bytes("password"), salt, {8, 2, 1})->view()), key);
  // Two lanes need at least 16 units of memory, so memory rises along with the lanes; the line
  // with {16, 1, 1} covers memory alone.
  EXPECT_NE(to_bytes(argon2id::derive_key(as_bytes("password"), salt, {16, 1, 2})->view()), key);
  // An empty password is accepted.
  EXPECT_TRUE(argon2id::derive_key({}, salt, parameters).has_value());
}

TEST(Argon2id, RefusedParametersLeaveNoOutput) {
  const struct {
    const char* name;
    argon2id::Parameters parameters;
    std::size_t salt_size;
  } cases[] = {
      {"no lanes", {8, 1, 0}, 16},       {"five lanes", {64, 1, 5}, 16},
      {"no passes", {8, 0, 1}, 16},      {"memory below 8 per lane", {15, 1, 2}, 16},
      {"memory below 8", {7, 1, 1}, 16}, {"salt below 8 bytes", {8, 1, 1}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as 0xff, so zeros afterwards prove that the refusal cleared it.
    Bytes output(32, 0xff);
    EXPECT_FALSE(argon2id::derive(as_bytes("pw"), Bytes(c.salt_size, 1), {}, {}, c.parameters, output));
    EXPECT_EQ(output, Bytes(32, 0));
  }
  // The smallest accepted settings: exactly 8 units per lane, with two lanes and with four.
  EXPECT_TRUE(argon2id::derive_key(as_bytes("pw"), Bytes(16, 1), {16, 1, 2}).has_value());
  EXPECT_TRUE(argon2id::derive_key(as_bytes("pw"), Bytes(16, 1), {32, 1, 4}).has_value());
}

}  // namespace
}  // namespace tuq::crypto

/*
 * Passes when a one-field JSON error body gives a truthy decode result.
 */
#include <gtest/gtest.h>
#include "tuq/protocol/wire/wire.hpp"
TEST(WireSmoke, Builds) { EXPECT_TRUE(tuq::protocol::wire::decode_error_body(R"({"error":"declined"})")); }

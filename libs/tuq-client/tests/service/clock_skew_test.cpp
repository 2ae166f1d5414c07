// A record outside its freshness window is told as this computer's clock:
// how far it stands from the service's, and what to do. The computer's clock
// is the client's own, set by the test; the machine's is never read.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/test_service.hpp"
#include "tuq/client/client_error.hpp"
#include "tuq/protocol/http_client.hpp"
#include "tuq/protocol/registry.hpp"
#include "tuq/protocol/service_record.hpp"

namespace tuq::client {
namespace {

// When the service issued the records it serves in this test.
constexpr std::int64_t issued_at = 1'800'000'000;

protocol::HttpClient client_at(std::int64_t now) {
  protocol::HttpClientSettings settings;
  settings.wall_clock = [now] { return now; };
  return *protocol::build_http_client(true, settings);
}

class ClockSkew : public ::testing::Test {
 protected:
  ClockSkew() {
    service.add_org(test::test_org("acme"));
    service.set_issued_at(issued_at);
    service.set_clock(issued_at);
  }
  test::TestService service;
};

TEST_F(ClockSkew, ARecordOutsideTheWindowNamesTheClockAndTheWayForward) {
  struct Case {
    std::string_view name;
    std::int64_t computer_ahead;         // seconds; negative when the computer's clock is behind
    std::optional<std::string> message;  // none: the record is fresh
  };
  const auto told = [](std::string_view how_far) {
    return "This computer's clock is " + std::string(how_far) +
           " the TUQ service. Set the date and time automatically, then try again.";
  };
  const Case cases[] = {
      {"a minute behind, the window's edge", -60, std::nullopt},
      {"just past the edge behind", -61, told("1 minute behind")},
      {"two minutes behind", -120, told("2 minutes behind")},
      {"fifteen minutes ahead, the window's edge", 900, std::nullopt},
      {"just past the edge ahead", 901, told("15 minutes ahead of")},
      {"three hours ahead", 3 * 3600 + 200, told("3 hours ahead of")},
      {"a year behind", -365 * 86400, told("365 days behind")},
  };
  for (const Case& c : cases) {
    const protocol::HttpClient http = client_at(issued_at + c.computer_ahead);
    auto service_record = protocol::fetch_service_record(http, service.base_url(), service.registry_public_key());
    auto org_record = protocol::fetch_org_record(http, service.base_url(), "acme", service.registry_public_key());
    if (!c.message) {
      EXPECT_TRUE(service_record) << c.name;
      EXPECT_TRUE(org_record) << c.name;
      continue;
    }
    ASSERT_FALSE(service_record || org_record) << c.name;
    for (const protocol::ProtocolError& failure : {service_record.error(), org_record.error()}) {
      // The protocol layer's own words stay as they were.
      EXPECT_EQ(failure.message(), "invalid response: registry record is stale") << c.name;
      EXPECT_EQ(failure.clock_offset(), -c.computer_ahead) << c.name;
      const ClientError error = client_error_from_service(failure);
      EXPECT_EQ(error.kind(), ClientErrorKind::Clock) << c.name;
      EXPECT_EQ(error.message(), *c.message) << c.name;
    }
  }
}

// The service renews its records every few minutes: how far this computer's
// clock stands from the service's is read from the service's clock when it
// answered (its Date header), not from the record's issue time.
TEST_F(ClockSkew, TheFigureIsTheServicesClockAtItsReply) {
  constexpr std::int64_t service_now = issued_at + 299;
  service.set_clock(service_now);
  struct Case {
    std::string_view name;
    std::int64_t computer_ahead;
    std::optional<std::string> told;  // none: the record is fresh
  };
  const Case cases[] = {
      {"twenty minutes fast", 20 * 60, "20 minutes ahead of"},
      {"six minutes forty slow", -400, "7 minutes behind"},
      {"right", 0, std::nullopt},
      {"two minutes slow, the record still young enough", -120, std::nullopt},
  };
  for (const Case& c : cases) {
    const protocol::HttpClient http = client_at(service_now + c.computer_ahead);
    auto record = protocol::fetch_service_record(http, service.base_url(), service.registry_public_key());
    if (!c.told) {
      EXPECT_TRUE(record) << c.name;
      continue;
    }
    ASSERT_FALSE(record) << c.name;
    EXPECT_EQ(record.error().clock_offset(), -c.computer_ahead) << c.name;
    EXPECT_EQ(client_error_from_service(record.error()).message(),
              "This computer's clock is " + *c.told +
                  " the TUQ service. Set the date and time automatically, then try again.")
        << c.name;
  }
  // A record old by the service's own clock is the service's fault: no clock is blamed.
  service.set_clock(issued_at + 901);
  auto old =
      protocol::fetch_service_record(client_at(issued_at + 901), service.base_url(), service.registry_public_key());
  ASSERT_FALSE(old);
  EXPECT_FALSE(old.error().clock_offset());
  EXPECT_EQ(client_error_from_service(old.error()).kind(), ClientErrorKind::Other);
}

}  // namespace
}  // namespace tuq::client

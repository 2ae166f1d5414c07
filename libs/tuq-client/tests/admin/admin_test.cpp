/*
 * Checks what the administrator's calls send and how they read the answers, with a loopback
 * service and key agent in place of real ones. A test scripts the service's reply for a method and
 * path, makes the call, then looks at the recorded requests. Replies must be scripted before the
 * call that uses them, and recorded requests add up until they are cleared. Calls that must be
 * refused early are checked by their error kind.
 */
#include <gtest/gtest.h>

#include "org_fixture.hpp"
#include "tuq/client/admin/admin.hpp"
#include "tuq/client/service/wall_clock.hpp"
#include "tuq/client/service/session_file.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::client {
namespace {

namespace wire = protocol::wire;

class AdminRequests : public testing::OrgExchange {
 protected:
  ServiceClient client = client_for("acme");
};

TEST_F(AdminRequests, TheOverviewWithTheBearerToken) {
  wire::OrgOverview overview;
  overview.org_id = "acme";
  overview.display_name = "Acme";
  overview.key_agent_url = agent.base_url();
  // The reply is the encoded form of the very record compared below, so a field lost in encoding
  // or decoding breaks the equality.
  service.script("GET", "/v1/admin/orgs/acme", {test::scripted(200, json::encode(overview).value())});
  auto fetched = fetch_org_overview(client, "admin-token");
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(*fetched, overview);
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/admin/orgs/acme");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer admin-token");
  EXPECT_TRUE(seen[0].body.empty());
}

TEST_F(AdminRequests, AuditQueriesAreFormEncoded) {
  const auto query = [](std::uint32_t limit, std::optional<std::int64_t> before, std::optional<std::string> event) {
    AuditQuery made;
    made.limit = limit;
    made.before_seq = before;
    made.event = std::move(event);
    return made;
  };
  struct Case {
    AuditQuery query;
    std::string target;
  };
  // An empty event is left out like a missing one, while before_seq is sent whenever it is set,
  // even as 0 or -5. In the event a space becomes a plus, and "a&b=c" becomes "a%26b%3Dc", so it
  // stays one value and adds no parameter.
  const std::vector<Case> cases = {
      {query(1000, std::nullopt, std::string()), "/v1/admin/orgs/acme/audit?limit=1000"},
      {query(200, std::nullopt, "artifact opened"), "/v1/admin/orgs/acme/audit?limit=200&event=artifact+opened"},
      {query(50, 77, "a&b=c"), "/v1/admin/orgs/acme/audit?limit=50&before_seq=77&event=a%26b%3Dc"},
      {query(5, 0, std::nullopt), "/v1/admin/orgs/acme/audit?limit=5&before_seq=0"},
      {query(5, -5, std::nullopt), "/v1/admin/orgs/acme/audit?limit=5&before_seq=-5"},
  };
  for (const Case& c : cases) {
    // Without this the second case would find two requests, and index 0 would still be the first
    // case's.
    service.clear_requests();
    service.script("GET", "/v1/admin/orgs/acme/audit", {test::scripted(200, R"({"entries":[],"chain_valid":true})")});
    auto page = fetch_audit_page(client, "t", c.query);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_TRUE(page->chain_valid);
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].target, c.target);
  }
}

TEST_F(AdminRequests, TheSignedInAuditNeedsASession) {
  auto none = audit_page_signed_in(client, AuditQuery{10, std::nullopt, std::nullopt});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ClientErrorKind::NotLoggedIn);
  // The missing session is noticed before anything is sent.
  EXPECT_TRUE(service.requests().empty());

  // The session names the client's own issuer and ends 3600 seconds from now, so it is a current
  // one for this client.
  ASSERT_TRUE(save_session(client.paths.session,
                           Session{"stored-token", client.config.idp_issuer, "alice", unix_now() + 3600}));
  service.script("GET", "/v1/admin/orgs/acme/audit", {test::scripted(200, R"({"entries":[],"chain_valid":false})")});
  auto page = audit_page_signed_in(client, AuditQuery{10, std::nullopt, std::nullopt});
  // A page whose chain_valid is false is still a successful fetch; judging it is left to the
  // caller.
  ASSERT_TRUE(page) << page.error().message();
  // Index 0 is this call's request, as the try without a session sent none.
  EXPECT_EQ(service.requests()[0].header("authorization"), "Bearer stored-token");
}

TEST_F(AdminRequests, KeyRegistrationBody) {
  const crypto::KemPublicKey& key = recipient.kem_key->public_key();
  // The expected entry has a key id, but the request body below does not: the caller sends only
  // kind, key and status, and reads the id from the reply.
  wire::KeyEntry entry{crypto::compute_kem_key_id(key).bytes, key.kind(),
                       crypto::Bytes(key.encoded().begin(), key.encoded().end()), wire::KeyStatus::active};
  service.script("PUT", "/v1/admin/orgs/acme/keys", {test::scripted(200, json::encode(entry).value())});
  auto registered = put_org_key(client, "admin-token", key.kind(), key.encoded(), wire::KeyStatus::active);
  ASSERT_TRUE(registered) << registered.error().message();
  EXPECT_EQ(*registered, entry);
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer admin-token");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // Compared as exact text, so the order of the fields counts as well.
  EXPECT_EQ(seen[0].body, "{\"kind\":\"mlkem1024-p384\",\"public_key\":\"" + crypto::to_hex(key.encoded()) +
                              "\",\"status\":\"active\"}");
}

TEST_F(AdminRequests, RefusalsOfTheService) {
  // The three replies are used up in order, one for each call below. A bare code is put into
  // words, a message from the service is shown as it is, and a 500 without a readable body counts
  // as Unavailable.
  service.script("GET", "/v1/admin/orgs/acme",
                 {test::scripted(403, test::error_body("not_authorized")),
                  test::scripted(400, test::error_body("invalid_request", "you are not an administrator")),
                  test::scripted(500, "no body")});
  EXPECT_EQ(fetch_org_overview(client, "t").error().message(), "access denied: not authorized");
  EXPECT_EQ(fetch_org_overview(client, "t").error().message(), "you are not an administrator");
  EXPECT_EQ(fetch_org_overview(client, "t").error().kind(), ClientErrorKind::Unavailable);
}

TEST_F(AdminRequests, TheKeyAgentIsAskedWithoutAToken) {
  auto http = protocol::build_http_client(true);
  // The slash added to the base address must not be doubled: the agent has to see
  // "/v1/agent/keys".
  auto keys = fetch_agent_keys(*http, agent.base_url() + "/");
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->org_id, "acme");
  ASSERT_EQ(keys->keys.size(), 1u);
  const auto seen = agent.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/agent/keys");
  EXPECT_FALSE(seen[0].header("authorization"));

  // Plain http to a host other than this computer is a Config error. The loopback address below
  // passes that rule and fails only at connecting, hence Unavailable.
  auto insecure = fetch_agent_keys(*http, "http://agent.example.com");
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().kind(), ClientErrorKind::Config);
  auto unreachable = fetch_agent_keys(*http, "http://127.0.0.1:9");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind(), ClientErrorKind::Unavailable);
}

}  // namespace
}  // namespace tuq::client

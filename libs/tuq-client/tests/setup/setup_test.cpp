/*
 * Runs organisation setup, and the registry lookups built on it, against a test service, and
 * checks the kind and text of the error each failure gives. verify_org_setup compares the
 * service's key with the pinned fingerprint, then checks the service record, and returns a summary
 * whose config carries the pin. registry_verifier starts from that config, and the lookups start
 * from the verifier. Scripted replies are set for a method and path before the call under test;
 * once they are spent the service answers for itself. The last two tests use no service: one
 * builds a configuration from a request, the other turns protocol errors into client errors.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "protocol/loopback_portal.hpp"
#include "protocol/test_service.hpp"
#include "tuq/client/setup/setup.hpp"

namespace tuq::client {
namespace {

// The test framework builds a new fixture for each test, so scripted replies and recorded requests
// do not carry over from one test to the next.
class SetupAgainstService : public ::testing::Test {
 protected:
  // The two organisations differ on purpose. acme is given a key agent address and beta is left as
  // test_org makes it, and RightPinGivesTheConfiguration reads that difference back as can_receive
  // being true for acme and false for beta.
  void SetUp() override {
    auto acme = test::test_org("acme");
    acme.record.key_agent_url = "https://agent.acme.example";
    service_.add_org(acme);
    service_.add_org(test::test_org("beta"));
  }

  // The braces fill SetupForm by position, so the values must stay in the order of its fields. A
  // test that needs another organisation changes org_id on the returned form, as the beta case
  // does.
  SetupForm form(std::string fingerprint) const {
    return {service_.base_url(), std::move(fingerprint), "acme", "tuq-desktop", true, std::nullopt};
  }
  // The fingerprint as 64 hex characters. Tests derive bad ones from it, for example by dropping
  // the first character to leave 63.
  static std::string pin() { return test::test_registry_fingerprint().hex(); }
  std::string message_of(const std::expected<ServiceSummary, ClientError>& result) const {
    return result ? std::string() : result.error().message();
  }

  test::TestService service_;
};

TEST_F(SetupAgainstService, RightPinGivesTheConfiguration) {
  std::string upper = pin();
  // std::toupper is undefined for negative values other than EOF, and a plain char may be
  // negative, so the character goes through unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The pin is given in capitals with blanks around it, as a person might paste it. Setup has to
  // accept that and still store the form pin() returns, so later comparisons need no clean-up of
  // their own.
  auto summary = verify_org_setup(form("  " + upper + " "));
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->config.registry_key, pin());
  EXPECT_EQ(summary->config.idp_issuer, summary->idp_issuer);
  EXPECT_EQ(summary->org_id, "acme");
  EXPECT_TRUE(summary->can_receive);
  EXPECT_EQ(summary->service_id, test::test_service_keys().service_id);
  EXPECT_TRUE(validate_config(summary->config));
  // The config holds the public key as well as its fingerprint, so later lookups can verify
  // signatures without asking the service for the key again.
  EXPECT_EQ(pinned_registry_key(summary->config), service_.registry_public_key());

  // Same service and same pin, so a difference in the summary can come from the organisation
  // alone. Lacking a key agent does not make setup fail; it clears can_receive.
  SetupForm beta = form(pin());
  beta.org_id = "beta";
  auto no_agent = verify_org_setup(beta);
  ASSERT_TRUE(no_agent) << no_agent.error().message();
  EXPECT_FALSE(no_agent->can_receive);
}

TEST_F(SetupAgainstService, WrongPinIsRefused) {
  // Sixty-four times 'a' is a well-formed fingerprint, so it passes the format check and fails
  // where it is compared with the key the service sent.
  auto summary = verify_org_setup(form(std::string(64, 'a')));
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind(), ClientErrorKind::Other);
  EXPECT_EQ(summary.error().message(),
            "checking the service's registry key: invalid response: the service's registry key does not match the "
            "pinned fingerprint");
  // The key check comes first and ends setup when it fails. The record is not requested, because
  // there is no accepted key to verify it with.
  EXPECT_TRUE(service_.requests_to("GET", "/v1/service/record").empty());
}

TEST_F(SetupAgainstService, RefusalsBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::string url;
    std::string fingerprint;
    bool dev;
    std::string message;
  };
  const std::string fp = pin();
  const std::vector<Case> cases = {
      {"63 digits", "https://s.example", fp.substr(1), true,
       "configuration error: the registry key fingerprint must be 64 hex characters"},
      {"fingerprint wins over URL", "ftp://s.example", "g" + fp.substr(1), true,
       "configuration error: the registry key fingerprint must be 64 hex characters"},
      {"http loopback without dev", "http://127.0.0.1:1", fp, false, "configuration error: service URL must be https"},
      {"http elsewhere with dev", "http://10.0.0.1:1", fp, true, "configuration error: service URL must be https"},
      {"port past 65535", "https://host:99999", fp, false,
       "configuration error: not a valid address: https://host:99999"},
      {"blank in the host", "https://a b", fp, false, "configuration error: not a valid address: https://a b"},
      {"scheme alone", "https://", fp, false, "configuration error: not a valid address: https://"},
      {"host without a scheme", "s.example", fp, false, "configuration error: service URL must be https"},
  };
  auto http = protocol::build_http_client(true);
  ASSERT_TRUE(http);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // check_service is called directly because it takes the address and the dev flag as arguments,
    // so a row can vary them without building a whole form.
    auto key = check_service(*http, c.url, c.fingerprint, c.dev);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), c.message);
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SetupAgainstService, ServiceFailuresCarryTheContext) {
  auto http = protocol::build_http_client(true);
  ASSERT_TRUE(http);
  // An empty body is enough here: the 503 status alone decides that the service counts as
  // unavailable.
  service_.script("GET", "/v1/service", {test::scripted(503, "")});
  auto down = check_service(*http, service_.base_url(), pin(), true);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind(), ClientErrorKind::Unavailable);
  EXPECT_EQ(down.error().message(), "TUQ service unavailable: checking the service's registry key: HTTP 503");
  // The reply is valid JSON with status 200 but has none of the expected fields, so it fails in
  // decoding. The text is built in layers: what the kind means, the step being done, then the
  // detail.
  service_.script("GET", "/v1/service", {test::scripted(200, "{}")});
  auto garbled = check_service(*http, service_.base_url(), pin(), true);
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().message(),
            "something between this computer and the TUQ service answered instead of it: checking the service's "
            "registry key: HTTP 200 with a reply that is not the record asked for: invalid response: error decoding "
            "response body");
}

// The service's description and its signed record are answered by the
// service alone, and always as those records: a gateway's or a proxy's reply
// in their place, JSON or not, with any status, is told as something in
// between at the step it answered, so that the window offers to try again.
// A failing server is told as down, and a refusal it never gives as anything
// else.
TEST_F(SetupAgainstService, RepliesThatAreNotTheServicesRecordsAreToldAsSomethingInBetween) {
  struct Case {
    const char* name;
    test::ScriptedReply reply;
    ClientErrorKind kind;
  };
  // Takes the reply scripted() makes and replaces its content type, for rows where the type
  // differs from the default.
  const auto with_type = [](std::uint16_t status, std::string body, std::string type) {
    test::ScriptedReply reply = test::scripted(status, std::move(body));
    reply.content_type = std::move(type);
    return reply;
  };
  // The brackets balance, so this is correct JSON syntax at 10,000 bytes. What is unusual about it
  // is the nesting, 5000 levels deep.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // One well-formed field with a value of 9 MiB, which is 9,437,184 letters, so the size is tested
  // without broken syntax.
  const std::string large = R"({"service_id":")" + std::string(9 * 1024 * 1024, 'a') + R"("})";
  // The status decides between the two kinds. 502 and 503 give Unavailable whatever the body
  // holds, even an HTML page. The 200, 400, 403 and 404 rows give NotTheService, including the 403
  // that carries not_authorized, a code that elsewhere becomes Denied.
  const std::vector<Case> cases = {
      {"a gateway's error with 200", test::scripted(200, R"({"error":"upstream_unreachable"})"),
       ClientErrorKind::NotTheService},
      {"a gateway's error with 403", test::scripted(403, R"({"error":"forbidden"})"), ClientErrorKind::NotTheService},
      {"one of the service's codes with 403", test::scripted(403, R"({"error":"not_authorized"})"),
       ClientErrorKind::NotTheService},
      {"a detail with 400", test::scripted(400, R"({"error":"invalid_request","detail":"no such route"})"),
       ClientErrorKind::NotTheService},
      {"not found with 404", test::scripted(404, R"({"error":"not_found"})"), ClientErrorKind::NotTheService},
      {"nothing with 404", test::scripted(404, ""), ClientErrorKind::NotTheService},
      {"an empty object", test::scripted(200, "{}"), ClientErrorKind::NotTheService},
      {"wrongly typed", test::scripted(200, R"({"service_id":7,"registry_public":[],"record":1,"signature":{}})"),
       ClientErrorKind::NotTheService},
      {"over-deep", test::scripted(200, deep), ClientErrorKind::NotTheService},
      {"over-large", test::scripted(200, large), ClientErrorKind::NotTheService},
      {"JSON sent as text", with_type(200, R"({"ok":true})", "text/plain"), ClientErrorKind::NotTheService},
      {"a page with 200", with_type(200, "<html><body>Welcome</body></html>", "text/html"),
       ClientErrorKind::NotTheService},
      {"the service down", test::scripted(503, ""), ClientErrorKind::Unavailable},
      {"the service saying it is down", test::scripted(503, R"({"error":"unavailable"})"),
       ClientErrorKind::Unavailable},
      {"a gateway's page with 502", with_type(502, "<html>Bad gateway</html>", "text/html"),
       ClientErrorKind::Unavailable},
  };
  const std::string told = "something between this computer and the TUQ service answered instead of it: ";
  // Runs the whole table at both steps of setup. For the second path the key request is not
  // scripted, so the service answers it properly and setup gets as far as the record.
  for (const auto& [path, context] :
       {std::pair<std::string, std::string>{"/v1/service", "checking the service's registry key: "},
        {"/v1/service/record", "verifying the service record with the registry key: "}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(path + ": " + c.name);
      // One reply is queued for one request. If setup asked again after a failure, the service
      // itself would answer and the assertion below would fail.
      service_.script("GET", path, {c.reply});
      auto summary = verify_org_setup(form(pin()));
      ASSERT_FALSE(summary);
      EXPECT_EQ(summary.error().kind(), c.kind) << summary.error().message();
      if (c.kind == ClientErrorKind::NotTheService) {
        // Compares the beginning alone, because the detail at the end differs from reply to reply.
        // The context must name the step that was answered wrongly.
        EXPECT_TRUE(summary.error().message().starts_with(told + context)) << summary.error().message();
      }
    }
  }
  // A record signed by another key than the registry's is not the service's either.
  const std::string foreign = R"({"record":"e30","signature":")" + std::string(100, 'A') + R"("})";
  service_.script("GET", "/v1/service/record", {test::scripted(200, foreign)});
  auto unsigned_record = verify_org_setup(form(pin()));
  ASSERT_FALSE(unsigned_record);
  EXPECT_EQ(unsigned_record.error().kind(), ClientErrorKind::NotTheService) << unsigned_record.error().message();
  // The service itself answers again once the scripted replies are spent.
  EXPECT_TRUE(verify_org_setup(form(pin())));
}

// Behind a network that wants a sign-in first, the check is told as
// something else answering, with its context, until the network lets it
// through: then the same client reaches the service.
TEST_F(SetupAgainstService, ANetworkAnsweringInTheServicesPlaceIsToldAsThat) {
  using test::PortalAnswer;
  // The portal gives its answers in this order, one to each check: the loop below uses up the
  // redirect and the page, and the last call gets through to the service.
  test::LoopbackPortal portal(service_.base_url(),
                              {PortalAnswer::redirect, PortalAnswer::page, PortalAnswer::pass_through});
  auto http = protocol::build_http_client(true);
  ASSERT_TRUE(http);
  const std::string told =
      "something between this computer and the TUQ service answered instead of it: "
      "checking the service's registry key: ";
  // The texts must stay in the same order as the portal's answers. The first shows that the
  // redirect is reported with its target and not followed.
  for (const std::string answered : {"a redirect (HTTP 302) to http://portal.invalid/login?continue=tuq",
                                     "error decoding response body: it is not JSON"}) {
    auto intercepted = check_service(*http, portal.base_url(), pin(), true);
    ASSERT_FALSE(intercepted);
    EXPECT_EQ(intercepted.error().kind(), ClientErrorKind::NotTheService);
    EXPECT_EQ(intercepted.error().message(), told + answered);
  }
  EXPECT_TRUE(check_service(*http, portal.base_url(), pin(), true));
}

TEST_F(SetupAgainstService, LookupsWithTheStoredPin) {
  auto summary = verify_org_setup(form(pin()));
  ASSERT_TRUE(summary);
  auto http = protocol::build_http_client(true);
  // The verifier is built from the stored config alone; the fingerprint is not entered again.
  auto verifier = registry_verifier(summary->config, *http);
  ASSERT_TRUE(verifier);
  auto record = lookup_org_record(*verifier, "beta");
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->org_id, "beta");
  EXPECT_TRUE(lookup_service_record(*verifier));
  auto sender = verify_sender(*verifier, "acme", SenderKind::organization);
  ASSERT_TRUE(sender) << sender.error().message();
  EXPECT_EQ(sender->record.org_id, "acme");
  EXPECT_GT(sender->signing_keys.size(), 0u);

  // Works on a copy and clears the public key while the fingerprint stays. That is refused as a
  // configuration error when the verifier is built, before a lookup is made.
  ClientConfig unpinned = summary->config;
  unpinned.registry_public.clear();
  EXPECT_EQ(registry_verifier(unpinned, *http).error().kind(), ClientErrorKind::Config);
}

// Only the registry's answer makes a sender unverified: a lookup that ended
// without one is passed on as it came.
TEST_F(SetupAgainstService, OnlyTheRegistrysAnswerMakesASenderUnverified) {
  auto summary = verify_org_setup(form(pin()));
  ASSERT_TRUE(summary);
  auto http = protocol::build_http_client(true);
  // The read end of a pipe serves as the stop signal. The byte is written before the client is
  // made, so the signal is already up when the lookup starts and the result does not depend on
  // timing.
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  const protocol::HttpClient stopped = http->stopped_by(stop[0]);
  // beta is a registered organisation, so its lookup can fail here only through this reply.
  service_.script("GET", "/v1/registry/orgs/beta", {test::scripted(503, "")});
  struct Case {
    const char* name;
    const protocol::HttpClient* http;
    std::string_view sender;
    SenderKind kind;
    ClientErrorKind failure;
    // Left empty where the kind alone is checked.
    std::string message;
  };
  // The two unknown senders get a real answer from the registry and become Artifact errors whose
  // text follows the sender kind. acme does exist, so its failure can come from the stopped client
  // alone.
  const Case cases[] = {
      {"unknown organisation", &*http, "nobody", SenderKind::organization, ClientErrorKind::Artifact,
       "artifact rejected: sender nobody is not a verified organization"},
      {"unknown account", &*http, "nobody", SenderKind::account, ClientErrorKind::Artifact,
       "artifact rejected: sender nobody is not a verified account"},
      {"service unavailable", &*http, "beta", SenderKind::organization, ClientErrorKind::Unavailable, ""},
      {"lookup stopped", &stopped, "acme", SenderKind::organization, ClientErrorKind::Cancelled, "cancelled"},
  };
  for (const Case& c : cases) {
    auto verifier = registry_verifier(summary->config, *c.http);
    ASSERT_TRUE(verifier);
    auto verified = verify_sender(*verifier, c.sender, c.kind);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().kind(), c.failure) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(verified.error().message(), c.message) << c.name;
    }
  }
  ::close(stop[0]);
  ::close(stop[1]);
}

TEST(Onboarding, ConfigurationFromTheRequest) {
  const auto& key = test::test_service_keys().registry_key.public_key();
  // The fields are filled by position. Several values have blanks around them, to show that the
  // address, organisation, issuer and client are trimmed on the way into the config.
  OnboardRequest request{
      " https://s.example ", "ignored",    " acme ", "Acme",      "acme.example", " https://idp.example ", " client ",
      std::nullopt,          std::nullopt, false,    std::nullopt};
  ClientConfig config = client_config_from_onboarding(request, key);
  EXPECT_EQ(config.service_url, "https://s.example");
  EXPECT_EQ(config.org_id, "acme");
  EXPECT_EQ(config.idp_issuer, "https://idp.example");
  EXPECT_EQ(config.idp_client_id, "client");
  EXPECT_EQ(config.group_claim, "groups");
  EXPECT_EQ(config.registry_key, test::test_registry_fingerprint().hex());
  EXPECT_TRUE(validate_config(config));
  // A missing group claim and one of blanks alone both fall back to "groups". Any other value is
  // kept exactly, so " roles " keeps its blanks, unlike the fields above.
  request.group_claim = "  ";
  EXPECT_EQ(client_config_from_onboarding(request, key).group_claim, "groups");
  request.group_claim = " roles ";
  EXPECT_EQ(client_config_from_onboarding(request, key).group_claim, " roles ");
}

// A bare HTTP status says nothing about what was being done, so the context goes in front of it. A
// denial keeps its own kind and wording, and a message from the service is passed on unchanged.
TEST(ServiceContext, OnlyTextKindsTakeIt) {
  EXPECT_EQ(with_service_context("ctx", protocol::ProtocolError::status(404)).message(),
            "ctx: unexpected HTTP status 404");
  const ClientError denied =
      with_service_context("ctx", protocol::ProtocolError::denied(protocol::ErrorCode::not_authorized));
  EXPECT_EQ(denied.kind(), ClientErrorKind::Denied);
  EXPECT_EQ(denied.message().find("ctx"), std::string::npos);
  EXPECT_EQ(with_service_context("ctx", protocol::ProtocolError::service("nope")).message(), "nope");
}

}  // namespace
}  // namespace tuq::client

/*
 * Sends requests from the HTTP client to a scripted service on loopback and checks both what the
 * caller gets back and what reached the server. A test scripts a reply for a method and path,
 * sends a request through the fixture's client or one built with other settings, reads the reply
 * as JSON or as a record, then looks at the service's request log or connection count. The script
 * must be in place before its request goes out. The log also proves the negative cases: an empty
 * log means that nothing was sent. The last two tests use no server and cover the decoding of
 * error codes and the wording of errors.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "protocol/loopback_portal.hpp"
#include "protocol/test_service.hpp"
#include "tuq/protocol/http_client.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::protocol {
namespace {

using test::ScriptedReply;

// gtest builds a new fixture for each test, so scripts, the request log and open connections do
// not carry over from one test to the next. Within a test they do, which the tests that loop over
// cases have to allow for.
class ServiceClientTest : public ::testing::Test {
 protected:
  // The client is built here and not in a constructor because building can fail: a fatal failure
  // in SetUp makes gtest skip the test body, so the tests may dereference client without checking
  // it.
  void SetUp() override {
    auto built = build_http_client(true);
    ASSERT_TRUE(built);
    client.emplace(std::move(*built));
  }

  // One GET of "/v1/test" answered by the script, read as any JSON value.
  ProtocolResult<void> get_scripted(ScriptedReply reply) {
    service.script("GET", "/v1/test", {std::move(reply)});
    ServiceRequest request;
    request.path = "/v1/test";
    auto sent = send_service_request(*client, service.base_url(), request);
    // A failed send and an unreadable reply come back through the same result, so the caller
    // compares one error whichever of the two steps it arose in.
    if (!sent) return std::unexpected(sent.error());
    return read_any_json(*sent);
  }

  test::TestService service;
  // Empty until SetUp fills it. Declared after service, so it is destroyed first, while the server
  // it talks to still exists.
  std::optional<HttpClient> client;
};

// Each row goes through get_scripted, so it covers sending and reading together. An error object
// with a known code gives Denied with that code's text. JSON that does not hold exactly one usable
// code falls back to Status, which tells only the number. A body that is not JSON counts as
// NotTheServer, but a 502 with an HTML page stays a Status error.
TEST_F(ServiceClientTest, RepliesMapToRecordsOrOneErrorEach) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::optional<ProtocolError::Kind> kind;  // nothing: success
    std::string message;
  };
  // Used unchanged under 403, 404 and 500, so that only the status differs: the detail is shown to
  // the user for 403 alone, and the other two give the fixed text of the code.
  const std::string with_detail = R"({"error":"not_authorized","detail":"your session ended"})";
  const Case cases[] = {
      {"200 with JSON", 200, "{}", std::nullopt, ""},
      {"204 without body", 204, "", ProtocolError::Kind::InvalidResponse,
       "invalid response: error decoding response body"},
      {"200 with empty body", 200, "", ProtocolError::Kind::InvalidResponse,
       "invalid response: error decoding response body"},
      {"200 with trailing bytes", 200, "{} x", ProtocolError::Kind::InvalidResponse,
       "invalid response: error decoding response body"},
      {"403 with detail", 403, with_detail, ProtocolError::Kind::Service, "your session ended"},
      {"404 with detail", 404, with_detail, ProtocolError::Kind::Denied, "access denied: not authorized"},
      {"500 with detail", 500, with_detail, ProtocolError::Kind::Denied, "access denied: not authorized"},
      {"401 declined", 401, R"({"error":"declined"})", ProtocolError::Kind::Denied,
       "access denied: the sender declined"},
      {"403 code as object", 403, R"({"error":{"view_only":null}})", ProtocolError::Kind::Denied,
       "access denied: this file is view-only; the sender hasn't allowed sharing"},
      {"400 detail null", 400, R"({"error":"invalid_request","detail":null})", ProtocolError::Kind::Denied,
       "access denied: invalid request"},
      {"400 extra key", 400, R"({"error":"unavailable","retry":5})", ProtocolError::Kind::Denied,
       "access denied: service unavailable"},
      {"502 HTML page", 502, "<html>bad gateway</html>", ProtocolError::Kind::Status, "unexpected HTTP status 502"},
      {"400 unknown code", 400, R"({"error":"teapot"})", ProtocolError::Kind::Status, "unexpected HTTP status 400"},
      {"400 code in other case", 400, R"({"error":"Declined"})", ProtocolError::Kind::Status,
       "unexpected HTTP status 400"},
      {"400 error given twice", 400, R"({"error":"declined","error":"declined"})", ProtocolError::Kind::Status,
       "unexpected HTTP status 400"},
      {"400 detail a number", 400, R"({"error":"declined","detail":5})", ProtocolError::Kind::Status,
       "unexpected HTTP status 400"},
      {"400 without error", 400, R"({"detail":"x"})", ProtocolError::Kind::Status, "unexpected HTTP status 400"},
      // What answers in the server's place is told apart from the server's own replies.
      {"302 not followed", 302, "", ProtocolError::Kind::NotTheServer,
       "the reply did not come from the server: a redirect (HTTP 302) to {location}"},
      {"200 with a page", 200, "<!doctype html><p>Sign in to the Wi-Fi", ProtocolError::Kind::NotTheServer,
       "the reply did not come from the server: error decoding response body: it is not JSON"},
      {"403 with a page", 403, "<html>blocked by policy</html>", ProtocolError::Kind::NotTheServer,
       "the reply did not come from the server: HTTP 403 with a reply that is not JSON"},
      {"511 sign-in asked", 511, "<html>log in</html>", ProtocolError::Kind::NotTheServer,
       "the reply did not come from the server: HTTP 511: the network asks to be signed in to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReply reply = test::scripted(c.status, c.body);
    const std::string location = service.base_url() + "/v1/elsewhere";
    // Only the redirect row gets a Location. It points back at this same service, so that
    // following it would leave a trace in the request log.
    if (c.status == 302) reply.headers.emplace_back("Location", location);
    const auto result = get_scripted(std::move(reply));
    // A row without a kind expects success and has no error to compare, so the checks below are
    // skipped for it.
    if (!c.kind) {
      EXPECT_TRUE(result);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), *c.kind);
    std::string message = c.message;
    // The table writes {location} where the message quotes the redirect's target, and the running
    // service's address is put in here. Rows without the marker are compared as they stand.
    if (const std::size_t at = message.find("{location}"); at != std::string::npos)
      message.replace(at, std::string_view("{location}").size(), location);
    EXPECT_EQ(result.error().message(), message);
  }
  // The log covers all the rows above. Had the client followed the 302, a GET of this path would
  // be in it.
  EXPECT_TRUE(service.requests_to("GET", "/v1/elsewhere").empty());
}

// The sign-in reads a redirect's target from the reply itself; only the last
// Location of the reply counts, blanks around it dropped.
TEST_F(ServiceClientTest, ARedirectReachesTheCallerWithItsLocation) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::vector<std::string> locations;
    std::optional<std::string> location;
  };
  const Case cases[] = {
      {"302 with a location", 302, {"http://127.0.0.1:9/callback?code=a"}, "http://127.0.0.1:9/callback?code=a"},
      {"blanks around it", 303, {"  /next\t"}, "/next"},
      {"200 without one", 200, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReply reply = test::scripted(c.status, "{}");
    for (const std::string& location : c.locations) reply.headers.emplace_back("Location", location);
    service.script("GET", "/v1/test", {std::move(reply)});
    ServiceRequest request;
    request.path = "/v1/test";
    // Sent directly and not through get_scripted: the send itself succeeds for 302 and 303 and
    // hands back status and location, leaving it to the caller whether a redirect is an answer or
    // an error.
    const auto sent = send_service_request(*client, service.base_url(), request);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->status, c.status);
    // Compared as optionals, so a reply without the header must give nothing, not an empty string.
    EXPECT_EQ(sent->location, c.location);
  }
}

TEST_F(ServiceClientTest, ARecordReplyIsReadWithItsDecoder) {
  ServiceRequest request;
  request.path = "/v1/service";
  // The base ends in three slashes, yet the target logged below is "/v1/service": slashes at the
  // end of the base are dropped before the path is added. No script is set, as the test service
  // answers this path by itself.
  const auto info = fetch_record(*client, service.base_url() + "///", request, wire::decode_service_info);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->service_id, test::test_service_keys().service_id);
  EXPECT_EQ(service.requests().back().target, "/v1/service");
}

// The limit does not fail the send. The reply arrives without its body, and the error appears only
// when the reply is read.
TEST_F(ServiceClientTest, ABodyOverTheLimitIsAnInvalidResponse) {
  HttpClientSettings settings;
  settings.max_reply_body = 1024;
  auto small = build_http_client(true, settings);
  ASSERT_TRUE(small);
  // An array with 2000 blanks in it, 2002 bytes in all against a limit of 1024. It is valid JSON,
  // so its size is the only reason left for the read to fail.
  service.script("GET", "/v1/big", {test::scripted(200, "[" + std::string(2000, ' ') + "]")});
  ServiceRequest request;
  request.path = "/v1/big";
  const auto reply = send_service_request(*small, service.base_url(), request);
  ASSERT_TRUE(reply);
  const auto read = read_any_json(*reply);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ProtocolError::Kind::InvalidResponse);
  // The body is dropped whole, not cut at 1024 bytes, so a caller cannot take a part of it for the
  // reply.
  EXPECT_TRUE(reply->body.empty());
}

// libcurl resolves dot segments by default, which would turn this path into "/v1/admin/x", a
// different resource from the one the caller wrote. The escape must also stay as it is: "%2B"
// decoded to "+" would be read as a blank in a form-encoded query.
TEST_F(ServiceClientTest, PathsAreSentExactlyAsWritten) {
  ServiceRequest request;
  request.path = "/v1/me/files/../../admin/./x?email=a%2Bb";
  const auto reply = send_service_request(*client, service.base_url(), request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(service.requests().back().target, "/v1/me/files/../../admin/./x?email=a%2Bb");
}

// One request with a body and one without. The test sets only the authorization header, so the
// content type found on the PATCH was added on the way because there was a body, and the DELETE
// must not have one.
TEST_F(ServiceClientTest, BodiesAndHeadersTravelUnchanged) {
  service.script("PATCH", "/v1/echo", {test::scripted(200, "null")});
  service.script("DELETE", "/v1/admin/x", {test::scripted(200, "{}")});
  const std::string body = R"({"a":"b"})";
  ServiceRequest request;
  request.method = HttpMethod::Patch;
  request.path = "/v1/echo";
  request.headers.push_back(bearer_header("token-1"));
  request.body = crypto::as_bytes(body);
  ASSERT_TRUE(send_service_request(*client, service.base_url(), request));
  ServiceRequest removal_request;
  removal_request.method = HttpMethod::Delete;
  removal_request.path = "/v1/admin/x";
  removal_request.headers.push_back(bearer_header("token-2"));
  ASSERT_TRUE(send_service_request(*client, service.base_url(), removal_request));

  const auto patch = service.requests_to("PATCH", "/v1/echo");
  ASSERT_EQ(patch.size(), 1u);
  EXPECT_EQ(patch[0].body, body);
  EXPECT_EQ(patch[0].header("content-type"), "application/json");
  EXPECT_EQ(patch[0].header("authorization"), "Bearer token-1");
  const auto removal = service.requests_to("DELETE", "/v1/admin/x");
  ASSERT_EQ(removal.size(), 1u);
  EXPECT_TRUE(removal[0].body.empty());
  EXPECT_FALSE(removal[0].header("content-type"));
  EXPECT_EQ(removal[0].header("authorization"), "Bearer token-2");
}

// libcurl labels the data of a POST as "application/x-www-form-urlencoded" unless told otherwise,
// so a POST without a body is checked apart from the DELETE above.
TEST_F(ServiceClientTest, ABodilessPostCarriesNoContentType) {
  service.script("POST", "/v1/personal/share/x", {test::scripted(200, "{}")});
  ServiceRequest request;
  request.method = HttpMethod::Post;
  request.path = "/v1/personal/share/x";
  ASSERT_TRUE(send_service_request(*client, service.base_url(), request));
  const auto sent = service.requests_to("POST", "/v1/personal/share/x");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].header("content-type"));
  EXPECT_TRUE(sent[0].body.empty());
}

// The flag given to build_http_client is what differs from the fixture's client, which accepts the
// same http address. The refusal comes from two layers with different kinds: InsecureUrl from
// send_service_request, Network from the client's own send.
TEST_F(ServiceClientTest, PlainHttpIsRefusedBeforeAnythingIsSentOutsideDevelopment) {
  auto production = build_http_client(false);
  ASSERT_TRUE(production);
  ServiceRequest request;
  request.path = "/v1/service";
  const auto refused = send_service_request(*production, service.base_url(), request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::InsecureUrl);
  // The client itself refuses too, for callers that skip the policy.
  const auto direct = production->send(HttpRequest{HttpMethod::Get, service.base_url() + "/v1/service", {}, {}});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind(), ProtocolError::Kind::Network);
  // Checked after both attempts, so it holds for the policy and for the client beneath it.
  EXPECT_TRUE(service.requests().empty());
}

// A path that does not begin with "/" would turn the base's host into a user
// name and send the request to another host.
TEST_F(ServiceClientTest, APathCannotLeadToAnotherHost) {
  test::TestService other;
  const std::string other_authority = other.base_url().substr(std::string_view("http://").size());
  ServiceRequest request;
  request.path = "@" + other_authority + "/v1/service";
  const auto refused = send_service_request(*client, service.base_url(), request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::InsecureUrl);
  // Both logs must be empty: the request is refused outright, not sent to the right host with the
  // odd path.
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ServiceClientTest, NoReplyIsANetworkError) {
  std::string closed_url;
  {
    test::TestService gone;
    // The address is taken while the service runs. At the end of the block the service is
    // destroyed, so the URL is well formed but has no server behind it any more.
    closed_url = gone.base_url();
  }
  ServiceRequest request;
  request.path = "/v1/service";
  const auto result = send_service_request(*client, closed_url, request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ProtocolError::Kind::Network);
  // Only the prefix is compared, since the cause that follows it is worded outside this test.
  EXPECT_TRUE(result.error().message().starts_with("network error: "));
}

// A reply whose headers are larger than any server's did come: it is no
// server's, not a server that didn't answer, nor this computer out of memory.
TEST_F(ServiceClientTest, AReplyWithGiantHeadersSaysWhatItIs) {
  // About 10 MiB of headers in two shapes: one line of 10485760 bytes, then 8000 lines of 1310
  // bytes each (10485760 / 8000, rounded down). The first is too large as a single line, the
  // second only as a sum, and both must end in the same error.
  for (const std::size_t lines : {std::size_t{1}, std::size_t{8000}}) {
    SCOPED_TRACE(lines);
    ScriptedReply reply = test::scripted(200, "{}");
    for (std::size_t i = 0; i < lines; ++i)
      reply.headers.emplace_back("X-Padding-" + std::to_string(i), std::string((std::size_t{10} << 20) / lines, 'a'));
    const auto result = get_scripted(std::move(reply));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ProtocolError::Kind::NotTheServer);
    EXPECT_EQ(result.error().message(),
              "the reply did not come from the server: its headers are larger than a server's may be");
  }
}

// A network that wants a sign-in first answers in the server's place, each
// time in its own way, until it lets requests through: every one of its
// answers is told as not the server's, and the first request it lets through
// reaches the server.
TEST_F(ServiceClientTest, WhatANetworkAnswersInTheServersPlaceIsNotTheServers) {
  using test::PortalAnswer;
  // The portal gives these answers in order, one for each request, so the list of expected
  // messages below has to keep the same order. The fifth answer hands the request on to the
  // service.
  test::LoopbackPortal portal(service.base_url(),
                              {PortalAnswer::redirect, PortalAnswer::page, PortalAnswer::garbled_status,
                               PortalAnswer::huge_headers, PortalAnswer::pass_through});
  const std::string told = "the reply did not come from the server: ";
  const std::string expected[] = {
      told + "a redirect (HTTP 302) to http://portal.invalid/login?continue=tuq",
      told + "error decoding response body: it is not JSON",
      told + "it is not an HTTP reply (Received HTTP/0.9 when not allowed)",
      told + "its headers are larger than a server's may be",
  };
  ServiceRequest request;
  request.path = "/v1/service";
  for (const std::string& message : expected) {
    SCOPED_TRACE(message);
    auto sent = send_service_request(*client, portal.base_url(), request);
    // The error may come from the send or from the reading of a reply that was sent back whole.
    // Both are folded into one result, because a caller has to see the same kind for either.
    const auto read = sent ? read_any_json(*sent) : std::unexpected(sent.error());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ProtocolError::Kind::NotTheServer);
    // The error names the host that was asked, with its port and without the scheme, so the user
    // can see which address was answered for.
    EXPECT_EQ(read.error().host(), portal.base_url().substr(std::string_view("http://").size()));
    EXPECT_EQ(read.error().message(), message);
  }
  auto through = send_service_request(*client, portal.base_url(), request);
  ASSERT_TRUE(through) << through.error().message();
  EXPECT_TRUE(read_any_json(*through)) << through->status;
  // Four answers of the portal's own and one passed through. A higher count would mean that the
  // client had retried by itself, and the service must have seen the last request only.
  EXPECT_EQ(portal.requests(), 5U);
  EXPECT_EQ(service.requests_to("GET", "/v1/service").size(), 1U);
}

// The reply is held back for 2000 ms while the client gives up after 200 ms, which leaves a wide
// margin on a slow machine. Silence counts as Network, not as NotTheServer, since nothing
// answered.
TEST_F(ServiceClientTest, ATimeOutWhileWaitingIsANetworkError) {
  HttpClientSettings settings;
  settings.total_timeout = std::chrono::milliseconds(200);
  auto impatient = build_http_client(true, settings);
  ASSERT_TRUE(impatient);
  service.script("GET", "/v1/slow", {test::scripted(200, "{}", std::chrono::milliseconds(2000))});
  ServiceRequest request;
  request.path = "/v1/slow";
  const auto result = send_service_request(*impatient, service.base_url(), request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ProtocolError::Kind::Network);
}

// The port a request came from identifies its connection, so equal ports mean that the copy used
// the connection the original had opened. The requests run one after the other, so the first is
// finished with the connection before the second needs it.
TEST_F(ServiceClientTest, CopiesOfAClientReuseItsConnections) {
  const HttpClient copy = *client;
  ServiceRequest request;
  request.path = "/v1/service";
  ASSERT_TRUE(send_service_request(*client, service.base_url(), request));
  ASSERT_TRUE(send_service_request(copy, service.base_url(), request));
  const auto sent = service.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].remote_port, sent[1].remote_port);
}

// Four threads with five requests each give 20. Only the client, the service and the counter are
// shared; each request is local to its thread. Successes are counted in an atomic and checked
// after the joins, so one failure does not stop the other threads.
TEST_F(ServiceClientTest, RequestsRunConcurrentlyOnOneClient) {
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        ServiceRequest request;
        request.path = "/v1/service";
        if (fetch_record(*client, service.base_url(), request, wire::decode_service_info)) ++succeeded;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(succeeded.load(), 20);
  EXPECT_EQ(service.requests().size(), 20u);
}

// Each sending thread reuses its own connections: more threads than libcurl's
// default cache of five, each sending many requests, open one connection
// apiece, not one for nearly every request.
TEST_F(ServiceClientTest, EachSendingThreadKeepsItsConnections) {
  constexpr int thread_count = 8;
  constexpr int requests_per_thread = 100;
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < requests_per_thread; ++i) {
        ServiceRequest request;
        request.path = "/v1/service";
        if (fetch_record(*client, service.base_url(), request, wire::decode_service_info)) ++succeeded;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(succeeded.load(), thread_count * requests_per_thread);
  // 800 requests over at most eight connections. It is an upper bound because a thread that starts
  // late may find a connection left open by one that has already finished.
  EXPECT_LE(service.connections(), static_cast<std::size_t>(thread_count));

  // The caches outlive the threads: later requests reuse what is open.
  service.clear_requests();
  for (int i = 0; i < 3; ++i) {
    ServiceRequest request;
    request.path = "/v1/service";
    ASSERT_TRUE(fetch_record(*client, service.base_url(), request, wire::decode_service_info));
  }
  // Clearing the log also restarts this count, which is of the connections that the logged
  // requests came over: three requests on one reused connection give 1, not 0.
  EXPECT_EQ(service.connections(), 1u);
}

// A reply from something in place of the server (a network's sign-in page)
// may come over a connection, and from names, that are its own: the next
// request resolves and connects afresh. After the server's own replies,
// refusals among them, the connection is kept.
TEST_F(ServiceClientTest, AfterAReplyFromSomethingInBetweenTheNextRequestConnectsAfresh) {
  const struct {
    const char* name;
    std::uint16_t status;
    const char* body;
    bool afresh;
  } cases[] = {
      {"the server's reply", 200, "{}", false},
      {"the server's refusal", 403, R"({"error":"declined"})", false},
      {"a redirect", 302, "", true},
      {"a page with 200", 200, "<!doctype html><p>Sign in to the Wi-Fi", true},
      // Told by its status alone: no page came with it.
      {"511 sign-in asked", 511, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the fixture's service and client, so the log is cleared to count only the
    // two requests of this case.
    service.clear_requests();
    ScriptedReply reply = test::scripted(c.status, c.body);
    if (c.status == 302) reply.headers.emplace_back("Location", service.base_url() + "/v1/elsewhere");
    // Whether this reads as a success or an error is covered elsewhere. Here only its effect on
    // the connection matters, so the result is dropped on purpose.
    static_cast<void>(get_scripted(std::move(reply)));
    ServiceRequest next;
    next.path = "/v1/service";
    ASSERT_TRUE(fetch_record(*client, service.base_url(), next, wire::decode_service_info));
    // The scripted request and the one after it, nothing more. This has to hold first, since the
    // count of connections says something only if both requests arrived.
    ASSERT_EQ(service.requests().size(), 2u);
    EXPECT_EQ(service.connections(), c.afresh ? 2u : 1u);
  }
}

// The line break would end the authorization header and make "x-injected: 1" a header of its own.
// The whole request is refused; it is not sent with the value shortened or the header left out.
TEST_F(ServiceClientTest, HeadersWithLineBreaksAreNeverSent) {
  ServiceRequest request;
  request.path = "/v1/service";
  request.headers.push_back(bearer_header("token\r\nx-injected: 1"));
  const auto result = send_service_request(*client, service.base_url(), request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ProtocolError::Kind::Network);
  EXPECT_TRUE(service.requests().empty());
}

// As an error body's code is read.
TEST(ErrorCodes, WireNamesReadAsStringsOrSingleKeyObjects) {
  EXPECT_EQ(json::decode<ErrorCode>(R"( "already_opened")").value(), ErrorCode::already_opened);
  EXPECT_EQ(json::decode<ErrorCode>(R"({"declined":null})").value(), ErrorCode::declined);
  // An unknown name is an error whose message lists the accepted names, of which two are looked
  // for here. Names are matched by exact case, so "NOT_AUTHORIZED" fails further down where
  // "not_authorized" is read.
  const auto unknown = json::decode<ErrorCode>(R"("nope")");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("invalid_request"), std::string::npos);
  EXPECT_NE(unknown.error().message().find("view_only"), std::string::npos);
  EXPECT_FALSE(json::decode<ErrorCode>("5"));
  EXPECT_EQ(json::decode<ErrorCode>(R"("not_authorized")").value(), ErrorCode::not_authorized);
  EXPECT_FALSE(json::decode<ErrorCode>(R"("NOT_AUTHORIZED")"));
  EXPECT_EQ(error_code_wire_name(ErrorCode::expired_or_revoked), "expired_or_revoked");
}

// Network, status, invalid-response and not-the-server errors put a fixed text before the cause. A
// crypto error and a service's detail pass through unchanged, as they are already worded for the
// reader.
TEST(ErrorTexts, EveryKindHasItsText) {
  EXPECT_EQ(ProtocolError::network("connection refused").message(), "network error: connection refused");
  EXPECT_EQ(ProtocolError::status(418).message(), "unexpected HTTP status 418");
  EXPECT_EQ(ProtocolError::invalid_response("registry record is stale").message(),
            "invalid response: registry record is stale");
  EXPECT_EQ(ProtocolError::crypto(crypto::CryptoError::envelope_open()).message(),
            crypto::CryptoError::envelope_open().message());
  EXPECT_EQ(ProtocolError::service("the detail").message(), "the detail");
  EXPECT_EQ(ProtocolError::not_the_server("a redirect (HTTP 302)").message(),
            "the reply did not come from the server: a redirect (HTTP 302)");
}

}  // namespace
}  // namespace tuq::protocol

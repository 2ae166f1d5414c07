#include <gtest/gtest.h>

#include <string>

#include "tuq/oidc/http.hpp"

namespace tuq::oidc {
namespace {

// A request whose settings the transport does not take is not sent at all:
// sending it anyway would be a transfer without the URL, the protocol limit
// or the TLS minimum that was asked for.
TEST(SignInHttp, ARequestTheTransportCannotSetUpIsRefusedUnsent) {
  auto http = build_http_client(true);
  ASSERT_TRUE(http);
  struct Case {
    const char* name;
    std::string url;
    const char* error;
  };
  const Case cases[] = {
      // libcurl takes no text longer than 8,000,000 bytes.
      {"overlong URL", "http://127.0.0.1:9/" + std::string(8'000'001, 'a'),
       "the HTTP client refused a request setting"},
      {"NUL in the URL", std::string("http://127.0.0.1:9/a\0b", 22), "the request URL holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = http->get(c.url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
    const auto posted = http->post_form(c.url, crypto::as_bytes("a=b"));
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().text(), c.error);
  }
}

}  // namespace
}  // namespace tuq::oidc

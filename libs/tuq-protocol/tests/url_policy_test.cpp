#include <gtest/gtest.h>

#include "tuq/protocol/url.hpp"

namespace tuq::protocol {
namespace {

struct UrlCase {
  const char* name;
  const char* url;
  bool dev;
  bool accepted;
};

TEST(ServiceUrlPolicy, AcceptsHttpsEverywhereAndHttpOnlyToLoopbackInDevelopment) {
  const UrlCase cases[] = {
      {"https any host", "https://service.example:8443/base", false, true},
      {"https upper-case scheme", "HTTPS://service.example", false, true},
      {"https in dev", "https://service.example", true, true},
      {"http localhost in dev", "http://localhost:9000", true, true},
      {"http localhost outside dev", "http://localhost:9000", false, false},
      {"http LOCALHOST in dev", "http://LOCALHOST", true, true},
      {"http 127.8.9.10 in dev", "http://127.8.9.10/", true, true},
      {"http [::1] in dev", "http://[::1]:80/", true, true},
      {"http mapped IPv4 loopback", "http://[::ffff:127.0.0.1]/", true, false},
      {"http 0.0.0.0", "http://0.0.0.0/", true, false},
      {"http other host in dev", "http://service.example", true, false},
      {"http host that starts with 127", "http://127.0.0.1.evil.example/", true, false},
      {"http octal-looking first octet", "http://0127.0.0.1/", true, false},
      {"ftp", "ftp://localhost/", true, false},
      {"file", "file:///etc/passwd", true, false},
      {"no scheme", "service.example/v1", false, false},
      {"bare host", "service.example", true, false},
      {"another scheme without a host", "tuq:email", true, false},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = check_service_url(c.url, c.dev);
    EXPECT_EQ(result.has_value(), c.accepted);
    if (!result) {
      EXPECT_EQ(result.error().kind(), ProtocolError::Kind::InsecureUrl);
      EXPECT_EQ(result.error().message(),
                std::string("refusing insecure URL ") + c.url + " (https is required outside loopback dev mode)");
    }
  }
}

// What to correct in a mistyped address is the text, not its scheme.
TEST(ServiceUrlPolicy, TextThatReadsAsNoAddressIsToldSo) {
  const std::pair<const char*, const char*> cases[] = {
      {"port past 65535", "https://host:99999"},
      {"blank in the host", "https://a b"},
      {"no host", "https://"},
      {"http without a host", "http://"},
      {"words", "not a url"},
      {"empty", ""},
      {"port that is no number", "https://host:port/"},
  };
  for (const auto& [name, url] : cases) {
    SCOPED_TRACE(name);
    for (const bool dev : {false, true}) {
      const auto result = check_service_url(url, dev);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ProtocolError::Kind::InvalidUrl);
      EXPECT_EQ(result.error().message(), std::string("not a valid address: ") + url);
    }
  }
  const auto with_password = check_service_url("https://alice:secret@a b", false);
  ASSERT_FALSE(with_password);
  EXPECT_EQ(with_password.error().message(), "not a valid address: https://a b");
}

TEST(ServiceUrlPolicy, RefusedUrlIsShownWithoutItsCredentials) {
  const auto result = check_service_url("http://alice:secret@service.example/v1", true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "refusing insecure URL http://service.example/v1 (https is required outside loopback dev mode)");
}

TEST(ServiceUrlPolicy, CredentialsAreRemovedOnlyBeforeTheHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://alice:secret@host/p", "https://host/p"},
      {"https://alice@host", "https://host"},
      {"https://host/path@not-credentials", "https://host/path@not-credentials"},
      {"https://a:b@c@host:1/x?y=@z", "https://host:1/x?y=@z"},
      {"not a url", "not a url"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redact_url_credentials(url), shown) << url;
}

TEST(RequestUrls, JoiningDropsEveryTrailingSlashOfTheBase) {
  EXPECT_EQ(join_service_url("https://s.example///", "/v1/service"), "https://s.example/v1/service");
  EXPECT_EQ(join_service_url("https://s.example", "/v1/service"), "https://s.example/v1/service");
  EXPECT_EQ(join_service_url("https://s.example/base/", "/v1/me?x=1"), "https://s.example/base/v1/me?x=1");
  EXPECT_EQ(join_service_url("///", "/v1"), "/v1");
}

// Requests go to the base's own scheme, host and port, and the path signed is
// the path sent.
TEST(RequestUrls, TheJoinedUrlStaysOnTheBasesHost) {
  struct Case {
    const char* name;
    const char* base;
    const char* path;
    const char* url;          // null: refused as InsecureUrl
    const char* reason = "";  // of the refusal; empty for the https policy
  };
  const char* path_reason = "a request path must begin with \"/\" and hold no \"#\"";
  const char* user_reason = "a service URL must not hold a user name or password";
  const Case cases[] = {
      {"plain", "http://127.0.0.1:8080", "/v1/service", "http://127.0.0.1:8080/v1/service"},
      {"base with a path", "https://s.example/base/", "/v1/me?x=1", "https://s.example/base/v1/me?x=1"},
      {"double slash stays a path", "http://127.0.0.1:8080", "//other.example/x",
       "http://127.0.0.1:8080//other.example/x"},
      {"path without a slash", "http://127.0.0.1:8080", "@other.example:8080/x", nullptr, path_reason},
      {"port taken over", "http://127.0.0.1", ":9999/x", nullptr, path_reason},
      {"host taken over", "https://s.example", ".evil.example/x", nullptr, path_reason},
      {"empty path", "https://s.example", "", nullptr, path_reason},
      {"fragment in the path", "https://s.example", "/v1/me#frag", nullptr, path_reason},
      {"base with a query", "https://s.example/?a=1", "/v1/me", nullptr, "a service URL must not hold a query"},
      {"base with an empty query", "https://s.example?", "/v1/me", nullptr, "a service URL must not hold a query"},
      {"base with a fragment", "https://s.example/#f", "/v1/me", nullptr, "a service URL must not hold a fragment"},
      {"base with a user", "https://alice@s.example", "/v1/me", nullptr, user_reason},
      {"base with user and password", "https://alice:pw@s.example", "/v1/me", nullptr, user_reason},
      {"base refused by the policy", "http://s.example", "/v1/me", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto url = service_request_url(c.base, c.path, true);
    if (c.url != nullptr) {
      ASSERT_TRUE(url.has_value()) << url.error().message();
      EXPECT_EQ(*url, c.url);
    } else {
      ASSERT_FALSE(url.has_value()) << *url;
      EXPECT_EQ(url.error().kind(), ProtocolError::Kind::InsecureUrl);
      EXPECT_EQ(url.error().reason(), c.reason);
      if (*c.reason != '\0') {
        EXPECT_TRUE(url.error().message().starts_with("refusing URL ")) << url.error().message();
      }
    }
  }
}

// A base URL refused for what follows its path, or for a user in it, is
// refused for that reason: its scheme was never the fault.
TEST(ServiceUrlPolicy, BaseUrlsHoldNothingAfterTheirPath) {
  EXPECT_TRUE(check_service_base_url("https://s.example/base", false));
  EXPECT_TRUE(check_service_base_url("http://127.0.0.1:8080/", true));
  const std::pair<const char*, const char*> cases[] = {
      {"https://s.example/?a=1", "refusing URL https://s.example/?a=1 (a service URL must not hold a query)"},
      {"https://s.example?", "refusing URL https://s.example? (a service URL must not hold a query)"},
      {"https://s.example#x", "refusing URL https://s.example#x (a service URL must not hold a fragment)"},
      {"https://s.example/#x?y", "refusing URL https://s.example/#x?y (a service URL must not hold a fragment)"},
      {"https://u@s.example", "refusing URL https://s.example (a service URL must not hold a user name or password)"},
      {"https://u:p@s.example/",
       "refusing URL https://s.example/ (a service URL must not hold a user name or password)"},
      {"http://s.example", "refusing insecure URL http://s.example (https is required outside loopback dev mode)"},
  };
  for (const auto& [url, message] : cases) {
    const auto refused = check_service_base_url(url, true);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::InsecureUrl);
    EXPECT_EQ(refused.error().message(), message);
  }
}

// A password stays out of error texts however the URL is written.
TEST(ServiceUrlPolicy, CredentialsAreRemovedFromAnyUrlThatHasThem) {
  const std::pair<const char*, const char*> cases[] = {
      {" https://alice:secret@host/p", "https://host/p"}, {"\thttps://alice:secret@host/p", "https://host/p"},
      {"https://alice:se/cret@host/p", "https://host/p"}, {"https://alice:se?cret@host/p", "https://host/p"},
      {"https://alice:se#cret@host/p", "https://host/p"}, {"HTTP://alice:secret@host", "HTTP://host"},
  };
  for (const auto& [url, shown] : cases) {
    const std::string redacted = redact_url_credentials(url);
    EXPECT_EQ(redacted, shown) << url;
    EXPECT_EQ(redacted.find("cret"), std::string::npos) << url;
  }
}

TEST(RequestUrls, PathSegmentsEncodeEverythingButUnreservedMarks) {
  EXPECT_EQ(encode_path_segment("a b+c/d"), "a%20b%2Bc%2Fd");
  EXPECT_EQ(encode_path_segment("Az09*-._"), "Az09*-._");
  EXPECT_EQ(encode_path_segment("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(encode_path_segment("../admin"), "..%2Fadmin");
}

TEST(RequestUrls, IdsAreCheckedBeforeTheyEnterAPath) {
  EXPECT_TRUE(check_identifier_path_id("acme.example"));
  for (const char* id : {"../admin", "Acme", "acme?x=1", "acme#f", "acme/keys", ""}) {
    const auto result = check_identifier_path_id(id);
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error().kind(), ProtocolError::Kind::InvalidPathId);
  }
  EXPECT_EQ(check_identifier_path_id("a/b\n").error().message(), "invalid id for a request path: a%2Fb%0A");
  EXPECT_EQ(admin_org_path("acme").value(), "/v1/admin/orgs/acme");
  EXPECT_FALSE(admin_org_path("acme/../other"));
}

TEST(RequestUrls, AbsoluteUrlsOfAnySchemeAreRecognised) {
  const std::pair<const char*, bool> cases[] = {
      {"https://dl.example/tuq.msi", true},
      {"http://dl.example", true},
      {"ftp://dl.example/x", true},
      {"mailto:someone@example", true},
      {"file:///c/tuq.msi", true},
      {"/relative/path", false},
      {"tuq.msi", false},
      {"https://", false},
      {"https://host:99999/", false},
      {"", false},
      {"https://[::1]/x", true},
      {"1http://x", false},
  };
  for (const auto& [url, absolute] : cases) EXPECT_EQ(is_absolute_url(url), absolute) << url;
}

// Callers read "+", an encoded NUL and a "%" without two hex digits each by
// their own rule; every other escape decodes alike.
TEST(PercentDecoding, EachRuleReadsWhatItNames) {
  using namespace std::string_literals;
  const PercentDecoding plain{};
  const PercentDecoding form{.plus = PlusSign::space};
  const PercentDecoding path{.nul = EncodedNul::refused};
  const PercentDecoding strict{.broken = BrokenEscape::refused};
  const struct {
    const char* name;
    std::string text;
    PercentDecoding rules;
    std::optional<std::string> decoded;
  } cases[] = {
      {"escapes of either case", "My%20Files/%c3%A9t%C3%A9", plain, "My Files/\xC3\xA9t\xC3\xA9"},
      {"a plus sign in a path", "a+b", plain, "a+b"},
      {"a plus sign in a form", "a+b%2B", form, "a b+"},
      {"a broken escape", "100%", plain, "100%"},
      {"an escape cut short", "a%4", plain, "a%4"},
      {"not hex digits", "a%zz%2", plain, "a%zz%2"},
      {"an escape at the very end", "a%41", plain, "aA"},
      {"an encoded NUL kept", "a%00b", form, "a\0b"s},
      {"an encoded NUL refused", "a%00b", path, std::nullopt},
      {"a NUL written as it is", "a\0b"s, path, "a\0b"s},
      {"a broken escape refused", "100%", strict, std::nullopt},
      {"not hex digits refused", "a%zz", strict, std::nullopt},
      {"an escape cut short refused", "a%4", strict, std::nullopt},
      {"whole escapes pass the strict rule", "a%41%2b", strict, "aA+"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text, c.rules), c.decoded) << c.name;
}

// A file URI names a file of this computer or nothing: never another
// computer's, never a path other than the one its writer encoded.
TEST(FileUris, NameALocalPathOrNothing) {
  using namespace std::string_literals;
  const FileUriReading usual{};
  const FileUriReading desk{.own_host = "desk"};
  const FileUriReading lenient{.broken = BrokenEscape::kept};
  const struct {
    const char* name;
    std::string uri;
    FileUriReading reading;
    std::optional<std::string> path;
  } cases[] = {
      {"no host", "file:///home/ann/a.tuq", usual, "/home/ann/a.tuq"},
      {"the path alone", "file:/home/ann/a.tuq", usual, "/home/ann/a.tuq"},
      {"the scheme in any case", "FILE:///a.tuq", usual, "/a.tuq"},
      {"localhost in any case", "file://LocalHost/a.tuq", usual, "/a.tuq"},
      {"this computer's name", "file://DESK/a.tuq", desk, "/a.tuq"},
      {"this computer's name when no name is given", "file://desk/a.tuq", usual, std::nullopt},
      {"another computer", "file://server/share/a.tuq", desk, std::nullopt},
      {"a loopback address is a host of its own", "file://127.0.0.1/a.tuq", usual, std::nullopt},
      {"an escaped host", "file://local%68ost/a.tuq", usual, std::nullopt},
      {"a host and a port", "file://localhost:80/a.tuq", usual, std::nullopt},
      {"escapes decoded, other bytes kept", "file:///My%20Files/%C3%A9t%C3%A9 b%FF.tuq", usual,
       "/My Files/\xC3\xA9t\xC3\xA9 b\xFF.tuq"},
      {"an empty host and a path of two slashes", "file:////a.tuq", usual, "//a.tuq"},
      {"a question mark is part of the name", "file:///what?.tuq", usual, "/what?.tuq"},
      {"an encoded question mark and hash", "file:///a%3F%23.tuq", usual, "/a?#.tuq"},
      {"a fragment", "file:///a.pdf#page=2", usual, std::nullopt},
      {"an encoded slash", "file:///a%2Fb.tuq", lenient, std::nullopt},
      {"an encoded slash in lower case", "file:///a%2fb.tuq", lenient, std::nullopt},
      {"an encoded NUL", "file:///a%00.tuq", lenient, std::nullopt},
      {"a NUL written as it is", "file:///a\0/etc/passwd"s, lenient, std::nullopt},
      {"a broken escape", "file:///100%.tuq", usual, std::nullopt},
      {"a broken escape kept when asked", "file:///100%.tuq", lenient, "/100%.tuq"},
      {"a relative path", "file:a.tuq", usual, std::nullopt},
      {"a host and no path", "file://localhost", usual, std::nullopt},
      {"no host and no path", "file://", usual, std::nullopt},
      {"the scheme alone", "file:", usual, std::nullopt},
      {"another scheme", "smb://server/a.tuq", usual, std::nullopt},
      {"a plain path", "/home/ann/a.tuq", usual, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_path_of_file_uri(c.uri, c.reading), c.path) << c.name;
}

TEST(LoopbackHosts, EachFormTakesItsSpellingsOfThisComputer) {
  const struct {
    const char* host;
    bool any_address;
    bool usual_names;
  } cases[] = {
      {"localhost", true, true},    {"127.0.0.1", true, true},
      {"[::1]", true, true},        {"LocalHost", true, false},
      {"127.1.2.3", true, false},   {"[0:0:0:0:0:0:0:1]", true, false},
      {"", false, false},           {"localhost.example", false, false},
      {"128.0.0.1", false, false},  {"127.0.0.256", false, false},
      {"127.0.0.01", false, false}, {"::1", false, false},
      {"[::2]", false, false},      {"example.com", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_host(c.host), c.any_address) << c.host;
    EXPECT_EQ(is_loopback_host(c.host, LoopbackForm::usual_names), c.usual_names) << c.host;
  }
}

}  // namespace
}  // namespace tuq::protocol

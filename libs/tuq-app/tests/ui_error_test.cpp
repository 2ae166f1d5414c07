#include <gtest/gtest.h>

#include "tuq/app/ui_error.hpp"

namespace tuq::app {
namespace {

using client::ClientError;

struct KindCase {
  const char* name;
  ClientError error;
  UiError expected;
};

TEST(UiError, EveryClientErrorHasItsKindMessageAndExitCode) {
  const std::filesystem::path out = "/home/u/TUQ/report.pdf";
  const std::vector<KindCase> cases = {
      {"config", ClientError::config("bad url"), {"config", "configuration error: bad url", {}, {}, 2, {}, {}}},
      {"io",
       ClientError::io(std::make_error_code(std::errc::permission_denied), "Permission denied"),
       {"io", "Permission denied", {}, {}, 2, {}, {}}},
      {"artifact",
       ClientError::artifact("bad header"),
       {"rejected", "artifact rejected: bad header", {}, {}, 1, {}, {}}},
      {"wrong recipient",
       ClientError::WrongRecipient{"acme", "globex"},
       {"not_recipient", "this artifact is addressed to acme, not to your organization (globex)", {}, {}, 1, {}, {}}},
      {"expired", ClientError::Expired{}, {"expired", "artifact expired", {}, {}, 1, {}, {}}},
      {"denied",
       ClientError::Denied{client::ErrorCode::already_opened},
       {"denied", "access denied: already opened (this file can be opened once)", "already_opened", {}, 1, {}, {}}},
      {"unavailable",
       ClientError::unavailable("down"),
       {"unavailable", "TUQ service unavailable: down", {}, {}, 3, "service", {}}},
      {"unavailable at a host",
       ClientError::Unavailable{"down", {}, "tuq.example.com:8443"},
       {"unavailable", "TUQ service unavailable: down", {}, {}, 3, "service", "tuq.example.com:8443"}},
      {"key agent unavailable",
       ClientError::Unavailable{"HTTP 503", "the key agent of acme", "agent.acme.example"},
       {"unavailable", "the key agent of acme unavailable: HTTP 503", {}, {}, 3, "key_agent", "agent.acme.example"}},
      {"login", ClientError::login("no"), {"login", "login failed: no", {}, {}, 2, {}, {}}},
      {"not logged in",
       ClientError::NotLoggedIn{},
       {"not_logged_in", "not logged in (run `tuq login`)", {}, {}, 2, {}, {}}},
      {"already exists",
       ClientError::already_exists(out),
       {"output_exists",
        out.string() + " already exists (use --overwrite or choose another directory)",
        {},
        out,
        2,
        {},
        {}}},
      {"service message",
       ClientError::service_message("pick another name"),
       {"invalid", "pick another name", {}, {}, 2, {}, {}}},
      {"keys elsewhere",
       ClientError::KeysOnAnotherDevice{},
       {"account_exists", std::string(client::keys_on_another_device_text), {}, {}, 2, {}, {}}},
      {"suspended", ClientError::Suspended{}, {"suspended", std::string(client::suspended_text), {}, {}, 1, {}, {}}},
      {"cancelled", ClientError::Cancelled{}, {"cancelled", "cancelled", {}, {}, 2, {}, {}}},
      {"not confirmed",
       ClientError::NotConfirmed{},
       {"not_confirmed", "not confirmed: confirm it's you to continue", {}, {}, 2, {}, {}}},
      {"view unsupported",
       ClientError::ViewOnlyUnsupported{},
       {"view_unsupported",
        "view-only files can't be shown on this computer: it can't block screenshots. Open the file on a Mac or a "
        "Windows computer",
        {},
        {},
        2,
        {},
        {}}},
      {"other", ClientError::other("zip: broken"), {"other", "zip: broken", {}, {}, 2, {}, {}}},
      {"keys reset on another computer",
       ClientError::SignedOut{client::SignedOutReason::keys_replaced},
       {"signed_out", std::string(client::device_key_not_active_message), {}, {}, 2, {}, {}}},
      {"account forgotten",
       ClientError::SignedOut{client::SignedOutReason::account_unknown},
       {"signed_out", std::string(client::account_unknown_text), {}, {}, 2, {}, {}}},
      {"wrong password",
       ClientError::WrongPassword{},
       {"wrong_password", "wrong e-mail or password", {}, {}, 2, {}, {}}},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_ui_error(c.error), c.expected);
  }
}

TEST(UiError, WrittenWithItsKeysInAlphabeticalOrder) {
  EXPECT_EQ(
      serialize_ui_error(not_configured_error()),
      R"({"deny_reason":null,"exit_code":2,"kind":"not_configured","message":"TUQ is not set up yet","path":null})");
  EXPECT_EQ(serialize_ui_error(to_ui_error(ClientError::Denied{client::ErrorCode::declined})),
            R"({"deny_reason":"declined","exit_code":1,"kind":"denied","message":"access denied: )" +
                to_ui_error(ClientError::Denied{client::ErrorCode::declined}).message.substr(15) + R"(","path":null})");
  EXPECT_EQ(serialize_ui_error(to_ui_error(ClientError::already_exists("/tmp/a \"b\""))),
            R"j({"deny_reason":null,"exit_code":2,"kind":"output_exists","message":"/tmp/a \"b\" already exists )j"
            R"j((use --overwrite or choose another directory)","path":"/tmp/a \"b\""})j");
  EXPECT_EQ(serialize_ui_error(make_other_error("")),
            R"({"deny_reason":null,"exit_code":2,"kind":"other","message":"","path":null})");
  // Where the server is named, its keys too; nowhere else.
  EXPECT_EQ(serialize_ui_error(to_ui_error(ClientError::Unavailable{"HTTP 502", {}, "127.0.0.1:8700"})),
            R"({"deny_reason":null,"exit_code":3,"host":"127.0.0.1:8700","kind":"unavailable",)"
            R"("message":"TUQ service unavailable: HTTP 502","path":null,"server":"service"})");
}

TEST(UiError, APathThatIsNotUtf8CannotBeWritten) {
  EXPECT_EQ(serialize_ui_error(to_ui_error(ClientError::already_exists(std::string("/tmp/\xff")))),
            "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace tuq::app

/*
 * Checks how a ClientError becomes the UiError that the interface receives, and how that is
 * written as JSON. One table compares whole errors from to_ui_error, a second the io and place
 * that file problems add. onboard_complete_error is held to the same result plus a proof. The
 * remaining checks go through written(), which encodes the error, so they also fix the order of
 * the keys and which unset ones are left out.
 */
#include <gtest/gtest.h>

#include "common/temp_folder.hpp"
#include "tuq/app/onboard.hpp"
#include "tuq/app/ui_error.hpp"
#include "tuq/client/files/atomic_file.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::app {
namespace {

using client::ClientError;

// expected is a whole record: a member left out of an entry keeps its default, and the comparison
// then requires the conversion to leave it unset too.
struct KindCase {
  const char* name;
  ClientError error;
  UiError expected;
};

// The exit code groups the kinds. 1 is a refusal about the file or the access: rejected,
// not_recipient, expired, denied, suspended and file_changed. 3 means the service or a key agent
// couldn't be reached properly: unavailable and not_the_service. The other kinds in the table give
// 2. A new kind of error needs its row here, since nothing makes the table complete by itself.
TEST(UiError, EveryClientErrorHasItsKindMessageAndExitCode) {
  const std::filesystem::path out = "/home/u/TUQ/report.pdf";
  // Entries without member names run in the order kind, message, deny_reason, path, exit_code,
  // server, host, so {} stands for an unset value and the number is the exit code. For the clock,
  // a service 125 seconds ahead means this computer is behind, and the message gives whole
  // minutes: 2.
  const std::vector<KindCase> cases = {
      {"config", ClientError::config("bad url"), {"config", "configuration error: bad url", {}, {}, 2, {}, {}}},
      {"io",
       ClientError::io(std::make_error_code(std::errc::permission_denied), "Permission denied"),
       {"io", "Permission denied", {}, {}, 2, {}, {}}},
      {"artifact",
       ClientError::artifact("bad header"),
       {.kind = "rejected", .message = "artifact rejected: bad header", .exit_code = 1, .reason = "bad header"}},
      {"damaged folder",
       ClientError::Artifact{.message = "the sender's folder archive is damaged: a/b: bad CRC", .damaged_folder = true},
       {.kind = "rejected",
        .message = "artifact rejected: the sender's folder archive is damaged: a/b: bad CRC",
        .exit_code = 1,
        .reason = "the sender's folder archive is damaged: a/b: bad CRC",
        .damaged = "folder"}},
      {"incomplete file",
       ClientError::Artifact{.message = "integrity verification failed: container is truncated", .incomplete = true},
       {.kind = "rejected",
        .message = "artifact rejected: integrity verification failed: container is truncated",
        .exit_code = 1,
        .reason = "integrity verification failed: container is truncated",
        .damaged = "incomplete"}},
      {"wrong recipient",
       ClientError::WrongRecipient{"acme", "globex"},
       {.kind = "not_recipient",
        .message = "this artifact is addressed to acme, not to your organization (globex)",
        .exit_code = 1,
        .addressed_to = "acme",
        .ours = "globex",
        .addressed_kind = "organization"}},
      {"a person's file on a company's computer",
       ClientError::WrongRecipient{.addressed_to = "u.0123456789abcdef",
                                   .ours = "globex",
                                   .addressed_kind = client::AddresseeKind::person,
                                   .addressed_name = "ben@example.net"},
       {.kind = "not_recipient",
        .message =
            "this file was sent to a person's own Quillora account (ben@example.net), not to your organization (globex)",
        .exit_code = 1,
        .addressed_to = "u.0123456789abcdef",
        .ours = "globex",
        .addressed_kind = "person",
        .addressed_name = "ben@example.net"}},
      {"expired", ClientError::Expired{}, {"expired", "artifact expired", {}, {}, 1, {}, {}}},
      {"denied",
       ClientError::Denied{client::ErrorCode::already_opened},
       {"denied", "access denied: already opened (this file can be opened once)", "already_opened", {}, 1, {}, {}}},
      {"unavailable",
       ClientError::unavailable("down"),
       {.kind = "unavailable",
        .message = "TUQ service unavailable: down",
        .exit_code = 3,
        .server = "service",
        .answered = false}},
      {"unavailable at a host",
       ClientError::Unavailable{.message = "down", .host = "tuq.example.com:8443"},
       {.kind = "unavailable",
        .message = "TUQ service unavailable: down",
        .exit_code = 3,
        .server = "service",
        .host = "tuq.example.com:8443",
        .answered = false}},
      {"key agent unavailable",
       ClientError::Unavailable{
           .message = "HTTP 503", .server = "the key agent of acme", .host = "agent.acme.example", .answered = true},
       {.kind = "unavailable",
        .message = "the key agent of acme unavailable: HTTP 503",
        .exit_code = 3,
        .server = "key_agent",
        .host = "agent.acme.example",
        .answered = true}},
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
      // What the store said is kept from the window: it can't help there.
      {"keyring locked or missing",
       ClientError::Keychain{.detail = "Object does not exist at path /org/freedesktop/secrets/collection/login"},
       {"keychain", std::string(client::keychain_failed_text), {}, {}, 2, {}, {}}},
      {"clock behind",
       ClientError::Clock{.service_ahead_seconds = 125},
       {"clock",
        "This computer's clock is 2 minutes behind the TUQ service. Set the date and time automatically, then try "
        "again.",
        {},
        {},
        2,
        {},
        {}}},
      // A refusal about the file, though nothing says it was tampered with.
      {"file replaced after its check",
       ClientError::FileChanged{},
       {"file_changed", "this file changed after it was checked: check it again", {}, {}, 1, {}, {}}},
      // A network's sign-in page answered: what to mend is the network, as when the service is down.
      {"something else answered",
       ClientError::NotTheService{.message = "a redirect (HTTP 302) to http://portal.invalid/", .host = "tuq.example"},
       {.kind = "not_the_service",
        .message = "something between this computer and the TUQ service answered instead of it: a redirect (HTTP "
                   "302) to http://portal.invalid/",
        .exit_code = 3,
        .server = "service",
        .host = "tuq.example"}},
      // Checked on this computer: nothing of it is the service's.
      {"backup not opened",
       ClientError::Backup{"wrong recovery password, or not a TUQ backup"},
       {"backup", "wrong recovery password, or not a TUQ backup", {}, {}, 2, {}, {}}},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole records are compared, so a member filled in without being expected fails as surely
    // as a missing one.
    EXPECT_EQ(to_ui_error(c.error), c.expected);
  }
}

// The error as a command's answer carries it: its JSON form, or the writer's
// text when it has none.
std::string written(const UiError& error) {
  // Returning the writer's message, and not failing, lets the last test compare a refused error in
  // the same way as a written one.
  auto text = json::encode(error);
  return text ? *text : text.error().message();
}

TEST(UiError, WrittenWithItsKeysInAlphabeticalOrder) {
  // These five keys are written for every error, with null where deny_reason or path is unset. The
  // other members appear only when they have a value.
  EXPECT_EQ(
      written(not_configured_error()),
      R"({"deny_reason":null,"exit_code":2,"kind":"not_configured","message":"TUQ is not set up yet","path":null})");
  // "access denied: " is 15 characters long, so substr(15) leaves just the reason. It is taken
  // from the conversion itself, so this check covers the place and form of the message and doesn't
  // depend on the wording of the reason.
  EXPECT_EQ(written(to_ui_error(ClientError::Denied{client::ErrorCode::declined})),
            R"({"deny_reason":"declined","exit_code":1,"kind":"denied","message":"access denied: )" +
                to_ui_error(ClientError::Denied{client::ErrorCode::declined}).message.substr(15) + R"(","path":null})");
  // The raw strings use the delimiter j because the message ends in a parenthesis followed by a
  // quote, which would close a plain raw string early. The quotes in the path must come out
  // escaped in both the message and the path.
  EXPECT_EQ(written(to_ui_error(ClientError::already_exists("/tmp/a \"b\""))),
            R"j({"deny_reason":null,"exit_code":2,"kind":"output_exists","message":"/tmp/a \"b\" already exists )j"
            R"j((use --overwrite or choose another directory)","path":"/tmp/a \"b\""})j");
  // An empty message is written as an empty string and not as null.
  EXPECT_EQ(written(make_other_error("")),
            R"({"deny_reason":null,"exit_code":2,"kind":"other","message":"","path":null})");
  // Where the server is named, its keys too; nowhere else.
  EXPECT_EQ(
      written(to_ui_error(ClientError::Unavailable{.message = "HTTP 502", .host = "127.0.0.1:8700", .answered = true})),
      R"({"answered":true,"deny_reason":null,"exit_code":3,"host":"127.0.0.1:8700","kind":"unavailable",)"
      R"("message":"TUQ service unavailable: HTTP 502","path":null,"server":"service"})");
  // Built without a kind of addressee, which gives organization. No name was given either, so
  // addressed_name isn't among the keys below.
  const ClientError elsewhere = ClientError::WrongRecipient{"acme", "globex"};
  EXPECT_EQ(written(to_ui_error(elsewhere)),
            R"j({"addressed_kind":"organization","addressed_to":"acme","deny_reason":null,"exit_code":1,)j"
            R"j("kind":"not_recipient",)j"
            R"j("message":"this artifact is addressed to acme, not to your organization (globex)","ours":"globex",)j"
            R"j("path":null})j");
}

// A file problem carries what happened, where the window has words for it,
// and the place it happened at; a folder that is gone is named as the
// highest folder missing now.
TEST(UiError, AFileProblemSaysWhatHappenedAndWhere) {
  // Real folders are needed because the conversion of a missing-file error depends on what exists
  // on disk at that moment.
  const ::tuq::testing::TempFolder scratch("tuq-ui-error");
  const std::filesystem::path here = scratch.path() / "TUQ";
  std::filesystem::create_directories(here);
  // Builds a file error whose text ends in the system's own words for the code, and which carries
  // the place it happened at.
  const auto failed = [](std::errc code, const std::filesystem::path& where) {
    return ClientError::io_at(std::make_error_code(code), "doing something: " + std::make_error_code(code).message(),
                              where);
  };
  struct Case {
    const char* what;
    ClientError error;
    std::optional<std::string> io;
    std::optional<std::filesystem::path> place;
  };
  // For the folder that is gone, scratch exists but gone, deeper and a.pdf don't, so the place is
  // scratch/gone, the highest missing one. The same code for a folder that does exist gives
  // neither key. EDQUOT goes through generic_category because std::errc has no name for it. A
  // taken name says names_alike only when a place is given, while a full disk says no_space with
  // or without one. A refused permission keeps its place but has no word in io.
  const std::vector<Case> cases = {
      {"a full disk", failed(std::errc::no_space_on_device, here), "no_space", here},
      {"a quota", ClientError::io_at(std::error_code(EDQUOT, std::generic_category()), "quota", here), "no_space",
       here},
      {"a read-only disk", failed(std::errc::read_only_file_system, here), "read_only", here},
      {"a name too long", failed(std::errc::filename_too_long, here / "n.tuq"), "name_too_long", here / "n.tuq"},
      {"two names the disk takes for one", failed(std::errc::file_exists, here), "names_alike", here},
      {"a name taken nowhere named", ClientError::io(std::make_error_code(std::errc::file_exists)), std::nullopt,
       std::nullopt},
      {"a folder gone", failed(std::errc::no_such_file_or_directory, scratch.path() / "gone" / "deeper" / "a.pdf"),
       "gone", scratch.path() / "gone"},
      {"nothing gone now", failed(std::errc::no_such_file_or_directory, here), std::nullopt, std::nullopt},
      {"another problem", failed(std::errc::permission_denied, here), std::nullopt, here},
      {"a folder others can reach", ClientError::io_at(client::shared_folder_refusal(), "shared", here),
       "unsafe_folder", here},
      {"a disk that keeps no permissions",
       ClientError::io_at(client::disk_without_permissions_refusal(), client::disk_without_permissions_text("exFAT"),
                          here),
       "open_disk", here},
      {"nowhere named", ClientError::io(std::make_error_code(std::errc::no_space_on_device)), "no_space", std::nullopt},
      {"not a file problem", ClientError::config("bad url"), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Converted while scratch still exists; the expected places were worked out from the same
    // folder.
    const UiError shown = to_ui_error(c.error);
    EXPECT_EQ(shown.io, c.io);
    EXPECT_EQ(shown.place, c.place);
  }
  // Both keys are written only where they say something.
  EXPECT_EQ(written(to_ui_error(failed(std::errc::read_only_file_system, "/media/usb"))),
            R"({"deny_reason":null,"exit_code":2,"io":"read_only","kind":"io",)"
            R"("message":"doing something: Read-only file system","path":null,"place":"/media/usb"})");
}

// Only the service's own refusal marks a proof as held up by DNS: a network
// failure that names DNS is an unreachable service, as it is everywhere.
TEST(UiError, ARegistrationsProofRefusedOverDnsSaysSo) {
  // Two things must hold for the proof to be dns: the error is a service message, and its text
  // contains DNS in capitals. Each row without a proof breaks one of them: two service messages
  // lack the capitals, and the last two rows name DNS but are of another kind.
  const struct {
    const char* what;
    ClientError error;
    std::optional<std::string> proof;
  } cases[] = {
      {"the record not found", ClientError::service_message("the DNS TXT record _tuq.example.com was not found"),
       "dns"},
      {"another refusal", ClientError::service_message("the sign-in does not prove this organization"), std::nullopt},
      {"DNS in lower case is not named", ClientError::service_message("no dns record"), std::nullopt},
      {"a name that did not resolve", ClientError::unavailable("DNS lookup of tuq.example.com failed"), std::nullopt},
      {"another kind", ClientError::other("DNS"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const UiError shown = onboard_complete_error(c.error);
    EXPECT_EQ(shown.proof, c.proof);
    // Otherwise the error is what every other command gives.
    EXPECT_EQ(shown, [&] {
      // The expected value is the plain conversion with only the proof set, so any other
      // difference between the two functions fails the test.
      UiError plain = to_ui_error(c.error);
      plain.proof = c.proof;
      return plain;
    }());
  }
  // proof takes its alphabetical place after path, and is written only because it is set.
  EXPECT_EQ(written(onboard_complete_error(ClientError::service_message("DNS record missing"))),
            R"({"deny_reason":null,"exit_code":2,"kind":"invalid","message":"DNS record missing","path":null,)"
            R"("proof":"dns"})");
}

TEST(UiError, APathThatIsNotUtf8CannotBeWritten) {
  // The byte 0xff can't occur in UTF-8. The encoding fails as a whole, with no replacement
  // character and no partial JSON, and written() hands back the reason. It is the same message
  // that save_prefs gives for such a path.
  EXPECT_EQ(written(to_ui_error(ClientError::already_exists(std::string("/tmp/\xff")))),
            "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace tuq::app

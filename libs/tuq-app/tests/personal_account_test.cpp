// The application layer of personal accounts against the loopback service:
// e-mail sign-up with its form checks and the client reload, key backups and
// the produced set, password rating, and opening a received file.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app_fixture.hpp"
#include "protocol/test_service_personal.hpp"
#include "tuq/app/open_received.hpp"
#include "tuq/app/personal_account.hpp"
#include "tuq/client/send/personal_send.hpp"
#include "tuq/protocol/http_client.hpp"
#include "tuq/protocol/input_checks.hpp"
#include "tuq/protocol/wire/decode.hpp"
#include "temp_folder.hpp"

namespace tuq::app {
namespace {

using testing::read_text;

namespace fs = std::filesystem;
namespace wire = protocol::wire;
using testing::AppFixture;
using testing::loaded_client;

// Keeps the password step cheap for backups that are really written. The call with the short
// password leaves it out, as it is refused anyway.
constexpr core::BackupCost small_cost{8, 1, 1};

crypto::SecretBytes secret_text(std::string_view text) { return crypto::SecretBytes(crypto::as_bytes(text)); }

// One computer of a personal account: its own folder, keychain and App.
struct Device {
  explicit Device(const test::TestService& service) {
    // Answers four names and nothing else, so a variable set on the machine running the tests
    // can't reach the code through this lookup. The strings are captured by value and don't depend
    // on the constructor's locals.
    env = [home = (fixture.folder / "home").string(), url = service.base_url(),
           fingerprint = crypto::to_hex(test::test_registry_fingerprint().view())](
              std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      if (name == client::env_service_url) return url;
      if (name == client::env_registry_fingerprint) return fingerprint;
      if (name == client::env_dev) return "1";
      return std::nullopt;
    };
    // Set before the App starts; the tests also hand the same lookup to each sign-up and open.
    fixture.env = env;
    app = fixture.start();
  }
  // Declared before the App, so it is built first and destroyed last, and the App never outlives
  // the folder and keychain it was started with.
  AppFixture fixture;
  client::Environment env;
  std::unique_ptr<App> app;
};

class PersonalApp : public ::testing::Test {
 protected:
  // A form with a code the service e-mailed to the address.
  EmailForm form(std::string_view email, bool names = true) {
    // Asks the test service for a real code, because a sign-up succeeds only with a challenge and
    // code the service knows. It also means that building a form sends a request of its own.
    protocol::ServiceRequest request{protocol::HttpMethod::Post, "/v1/auth/email/code", {}, std::nullopt};
    const std::string body =
        wire::write_body(wire::EmailCodeRequest{std::string(email), wire::CodePurpose::sign_up}).value();
    request.body = crypto::as_bytes(body);
    auto http = *protocol::build_http_client(true);
    auto answer = protocol::fetch_record(http, service.base_url(), request, wire::decode_email_code_response);
    EXPECT_TRUE(answer);
    EmailForm filled;
    filled.email = std::string(email);
    filled.password = secret_text("plum-orbit-canyon-47");
    // The blanks stand for pasted text: sign_up() succeeds with this form, so they must be trimmed
    // before the hex is read.
    filled.challenge = " " + crypto::to_hex(answer->challenge) + " ";
    filled.code = secret_text(service.personal().email_code(email).value_or(""));
    if (names) {
      filled.first_name = "Ana";
      filled.last_name = "Lima";
    }
    return filled;
  }

  client::AccountInfo sign_up(Device& device, std::string_view email) {
    auto info = sign_up_by_email(*device.app, form(email), client::NewKeys{}, false, device.env);
    EXPECT_TRUE(info) << (info ? "" : info.error().message);
    // The helper returns a value, so it can't use ASSERT, which needs a void function. After a
    // failure the test goes on with an empty account.
    return info ? *info : client::AccountInfo{};
  }

  // Tells whether the App lists the path among the files it made itself.
  static bool produced(App& app, const fs::path& path) {
    return app.produced_files.with([&](const ProducedFiles& files) { return files.contains(path); });
  }

  // Comes before the two devices because their constructors ask it for its address. They share
  // this service and nothing else, as two people's computers would.
  test::TestService service;
  Device ana{service};
  Device bob{service};
};

TEST_F(PersonalApp, EmailSignUpChecksTheFormThenActsAsTheNewAccount) {
  struct Case {
    const char* what;
    EmailForm form;
    std::string message;
  };
  // Both forms are made before the loop, so that their requests for a code aren't counted against
  // the refused sign-ups.
  EmailForm bad_challenge = form("ana@example.org");
  // Proper hex, but only two bytes of it.
  bad_challenge.challenge = "0123";
  EmailForm one_name = form("ana@example.org");
  one_name.last_name.reset();
  std::vector<Case> cases;
  cases.push_back({"challenge", std::move(bad_challenge), "ask for a new code"});
  cases.push_back({"one name", std::move(one_name), "enter your first and last name"});
  for (Case& c : cases) {
    service.clear_requests();
    auto refused = sign_up_by_email(*ana.app, std::move(c.form), client::NewKeys{}, false, ana.env);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().kind, "invalid") << c.what;
    EXPECT_EQ(refused.error().message, c.message) << c.what;
    // Nothing was sent since the clearing above, so the form is checked before the service hears
    // of it and a slip in the form doesn't use up the code.
    EXPECT_TRUE(service.requests().empty()) << c.what;
  }
  EXPECT_FALSE(app_client(*ana.app));

  const client::AccountInfo info = sign_up(ana, "ana@example.org");
  EXPECT_EQ(info.email, "ana@example.org");
  // The running App holds the new client without a restart. For a personal account org_id carries
  // the account's own id.
  auto held = app_client(*ana.app);
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held)->config.account);
  EXPECT_EQ((*held)->config.org_id, info.account);

  service.clear_requests();
  // It is the configuration file already on this computer that stops the second sign-up, so the
  // first account's settings aren't overwritten.
  auto again = sign_up_by_email(*ana.app, form("ana@example.org"), client::NewKeys{}, false, ana.env);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, "config");
  EXPECT_EQ(again.error().message,
            "configuration error: " + ana.fixture.config_path.string() + " exists; sign out first");
}

TEST_F(PersonalApp, AProviderNotOfferedEndsTheSignUpBeforeAnyKeyIsMade) {
  auto refused = sign_up_with_provider(*ana.app, client::NewKeys{}, "https://login.example", oidc::DevUserMethod{"ana"},
                                       false, oidc::CancelSignal(), ana.env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "config");
  EXPECT_EQ(refused.error().message, "configuration error: the service doesn't offer this sign-in provider");
  // A file left behind here would block the next attempt with "exists; sign out first".
  EXPECT_FALSE(fs::exists(ana.fixture.config_path));
}

TEST_F(PersonalApp, ABackupIsRecordedAsProducedOnlyOnceWritten) {
  const fs::path first = ana.fixture.folder / "keys.tuqbackup";
  const crypto::SecretBytes password = secret_text("a long recovery password");
  sign_up(ana, "ana@example.org");
  const SharedClient client = loaded_client(*ana.app);
  ASSERT_TRUE(save_backup_file(*ana.app, *client, first, password, small_cost));
  EXPECT_TRUE(produced(*ana.app, first));
  EXPECT_FALSE(read_text(first).empty());

  const fs::path taken = ana.fixture.folder / "taken.tuqbackup";
  // A file already at the chosen place must keep its content and stay out of the produced files,
  // or the App would claim a file it didn't make.
  std::ofstream(taken) << "mine";
  auto exists = save_backup_file(*ana.app, *client, taken, password, small_cost);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().kind, "output_exists");
  EXPECT_EQ(read_text(taken), "mine");
  EXPECT_FALSE(produced(*ana.app, taken));

  auto short_password =
      save_backup_file(*ana.app, *client, ana.fixture.folder / "short.tuqbackup", secret_text("short"));
  ASSERT_FALSE(short_password);
  EXPECT_EQ(short_password.error().message, "configuration error: use a recovery password of at least 10 characters");
}

TEST_F(PersonalApp, AReceivedFileOpensIntoTheHomeFolderAndIsRemembered) {
  sign_up(ana, "ana@example.org");
  const client::AccountInfo bob_info = sign_up(bob, "bob@example.org");
  const fs::path input = ana.fixture.folder / "letter.txt";
  std::ofstream(input) << "hello bob";
  auto sender = app_client(*ana.app);
  ASSERT_TRUE(sender);
  const std::vector<std::string> to = {"bob@example.org"};
  auto sent = client::send_personal_file(**sender, {.input = input, .to = to});
  ASSERT_TRUE(sent) << sent.error().message();

  // The id the person was shown before agreeing to open; each open below passes it along with the
  // path, so the two can be compared.
  auto shown = checked_artifact_id(sent->artifact_id);
  ASSERT_TRUE(shown);
  std::vector<client::OpenStage> stages;
  // No output folder is given, so the file goes into TUQ under the HOME that bob.env answers. A
  // personal open has no use for the sign-in method, hence its name.
  auto opened = open_received_file(
      *bob.app, *loaded_client(*bob.app), sent->path, *shown, std::nullopt, oidc::DevUserMethod{"unused"},
      [&](const client::OpenStage& stage) { stages.push_back(stage); }, bob.env);
  ASSERT_TRUE(opened) << opened.error().message;
  const fs::path expected = bob.fixture.folder / "home" / "TUQ" / "letter.txt";
  EXPECT_EQ(opened->path, expected);
  EXPECT_EQ(opened->name, "letter.txt");
  EXPECT_FALSE(opened->is_folder);
  // "hello bob" is nine bytes long.
  EXPECT_EQ(opened->size, 9U);
  EXPECT_EQ(opened->artifact_id, sent->artifact_id);
  EXPECT_EQ(read_text(expected), "hello bob");
  EXPECT_EQ(stages.back(), client::OpenStage(client::stage::Decrypting{}));
  EXPECT_TRUE(produced(*bob.app, expected));
  EXPECT_EQ(local_file_name(*bob.app, sent->artifact_id), "letter.txt");
  // One receipt reached the service; the refused second open below must leave the count at one.
  EXPECT_EQ(service.personal().opened_receipts().size(), 1U);
  static_cast<void>(bob_info);

  // A second open finds the name taken before anything is asked of the
  // service: no release, no approval asked, nothing new recorded.
  service.clear_requests();
  auto twice = open_received_file(*bob.app, *loaded_client(*bob.app), sent->path, *shown, std::nullopt,
                                  oidc::DevUserMethod{"unused"}, silent_progress_reporter(), bob.env);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, "output_exists");
  EXPECT_EQ(twice.error().path, expected);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(service.personal().opened_receipts().size(), 1U);

  // The letter put where a new file was checked is refused as another file
  // than the one checked, not as the letter's name taken: that would speak
  // of a file the person never agreed to.
  const fs::path plan_input = ana.fixture.folder / "plan.txt";
  std::ofstream(plan_input) << "the plan";
  auto plan = client::send_personal_file(**sender, {.input = plan_input, .to = to});
  ASSERT_TRUE(plan) << plan.error().message();
  auto plan_shown = checked_artifact_id(plan->artifact_id);
  ASSERT_TRUE(plan_shown);
  // The path now holds the letter's bytes while plan_shown is still the plan's id. The letter.txt
  // from the first open also still lies in the home folder, so comparing names before ids would
  // answer output_exists here and not file_changed.
  fs::copy_file(sent->path, plan->path, fs::copy_options::overwrite_existing);
  service.clear_requests();
  auto swapped = open_received_file(*bob.app, *loaded_client(*bob.app), plan->path, *plan_shown, std::nullopt,
                                    oidc::DevUserMethod{"unused"}, silent_progress_reporter(), bob.env);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().kind, "file_changed");
  EXPECT_EQ(swapped.error().exit_code, 1);
  // Only the release is ruled out here, not every request.
  EXPECT_TRUE(service.requests_to("POST", "/v1/personal/release").empty());
  // No local name may be remembered for the plan, which was never opened.
  EXPECT_FALSE(local_file_name(*bob.app, plan->artifact_id));

  // Into another folder it opens; a name the folder doesn't hold is no clash.
  const fs::path elsewhere = bob.fixture.folder / "elsewhere";
  // The folder doesn't exist yet, so the open has to create it. An artifact opened once can be
  // opened again, as only the name in the target folder decides about a clash.
  auto there = open_received_file(*bob.app, *loaded_client(*bob.app), sent->path, *shown, elsewhere,
                                  oidc::DevUserMethod{"unused"}, silent_progress_reporter(), bob.env);
  ASSERT_TRUE(there) << there.error().message;
  EXPECT_EQ(read_text(elsewhere / "letter.txt"), "hello bob");
}

TEST(OpenReceivedFile, ACompanyDevSignInNeedsADevelopmentSetup) {
  AppFixture fixture;
  fixture.write_config(testing::company_config());
  auto app = fixture.start();
  const fs::path output = fixture.folder / "out";
  // The input file doesn't exist either, yet the error speaks of the sign-in: the configuration is
  // checked before the file is read and before the output folder is made.
  auto opened =
      open_received_file(*app, *loaded_client(*app), fixture.folder / "missing.tuq", client::CheckedArtifactId{},
                         output, oidc::DevUserMethod{"dev"}, silent_progress_reporter(), fixture.env);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "configuration error: dev login is only available with a dev configuration");
  EXPECT_FALSE(fs::exists(output));
}

}  // namespace
}  // namespace tuq::app

// Personal accounts from end to end through the loopback service: sign-up by
// e-mailed code, restore on a second device, files sent to an account, their
// release with and without the sender's approval, receipts and share requests.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "personal_fixture.hpp"
#include "client/artifact_files.hpp"
#include "client/checked_file.hpp"
#include "tuq/client/account/account_sign_up.hpp"
#include "tuq/client/account/personal_account_requests.hpp"
#include "tuq/client/account/personal_request.hpp"
#include "tuq/client/files/atomic_file.hpp"
#include "tuq/client/keys/backup_file.hpp"
#include "tuq/client/open/opened_receipt.hpp"
#include "tuq/client/open/personal_release.hpp"
#include "tuq/client/send/recipients.hpp"
#include "tuq/client/setup/config_file.hpp"
#include "tuq/client/view/share_request.hpp"
#include "tuq/core/pack.hpp"
#include "tuq/format/container.hpp"
#include "tuq/protocol/input_checks.hpp"
#include "tuq/protocol/signed_request.hpp"
#include "tuq/protocol/url.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::client {
namespace {

using testing::quick_polling;
using testing::small_cost;

namespace fs = std::filesystem;
namespace wire = protocol::wire;
using testing::Device;

using testing::strong_password;

using testing::secret_text;

// Adds the sending side to the accounts, devices and loopback service of PersonalAccounts. A test
// signs up its accounts, calls send, and then opens the returned path as the recipient; the
// service already knows the file by then.
class PersonalFlow : public testing::PersonalAccounts {
 protected:
  // A file packed by the sender's device for the recipients and recorded with
  // the service under the rules.
  fs::path send(const ServiceClient& sender, const std::vector<std::string>& to, const wire::FileRules& rules,
                std::string_view content, const fs::path& folder) {
    // These checks are EXPECT and not ASSERT because gtest's ASSERT macros return without a value,
    // which a function returning a path can't do.
    auto signer = load_personal_signer(sender);
    auto recipients = resolve_recipients(sender, to);
    EXPECT_TRUE(signer && recipients);
    const auto service_key = crypto::parse_kem_public_key(
        crypto::KeyKind::MlKem1024P384,
        crypto::encode_kem_public_key(test::test_service_keys().service_kem_key.public_key()));
    // The first recipient goes into recipient_org and recipient_key, so the loop starts at 1. With
    // one recipient this list stays empty; with three it holds the second and the third.
    std::vector<core::RecipientKey> further;
    for (std::size_t i = 1; i < recipients->size(); ++i)
      further.push_back({(*recipients)[i].account_id, (*recipients)[i].key});
    // The expiry and the view-only flag are taken from the same rules that go into the upload
    // below, so the packed file and the service's record agree on them.
    core::PackRequest request{
        .suite = crypto::Suite::Tuq2,
        .sender_org = *format::parse_identifier(signer->account),
        .signing_key = signer->signing,
        .recipient_org = recipients->front().account_id,
        .recipient_key = recipients->front().key,
        .recipients = further,
        .service_id = *format::parse_identifier(test::test_service_keys().service_id),
        .service_key = *service_key,
        .policy_ref = *format::parse_identifier("personal"),
        .created_at = protocol::unix_seconds_now(),
        .expires_at = rules.expires_at,
        .view_only = rules.view_only,
        .manifest = core::make_single_file_manifest("note.txt", content.size()),
    };
    // The counter goes up first, so the files are sent-1.tuq, sent-2.tuq and so on. A test that
    // sends twice into one folder needs the different names, because O_EXCL below refuses a path
    // that exists.
    const fs::path path = folder / ("sent-" + std::to_string(++sent_) + ".tuq");
    {
      // The inner scope ends the input and the file handle before the finished file is read again
      // by its path.
      crypto::Bytes bytes(content.begin(), content.end());
      auto input = std::make_unique<core::ByteSourceInput>(format::ByteSource::from_bytes(std::move(bytes)));
      const FileHandle handle(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      EXPECT_TRUE(handle.is_open());
      auto packed =
          core::pack_artifact(request, *input, format::ByteSink::to_file(handle.fd()), crypto::system_random());
      EXPECT_TRUE(packed) << packed.error().message();
    }
    auto header = tuq::test::read_artifact_header_file(path);
    std::ifstream file(path, std::ios::binary);
    crypto::Bytes all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The header region runs from the start of the file to the end of the header: with a header of
    // 900 bytes it is preamble_size + 900 bytes long.
    const std::size_t region = format::preamble_size + header->header_length;
    // The store holds the sender's key alone, so the verification below succeeds only for a file
    // signed with it. That verification also yields the trailer that the upload needs.
    core::TrustStore trust;
    trust.insert(*format::parse_identifier(signer->account), signer->signing.public_key());
    auto verified = tuq::test::verify_artifact_file(path, trust);
    EXPECT_TRUE(verified);
    // The service is sent the preamble and header, the encoded trailer and the rules. The packed
    // content isn't part of the upload; the recipient reads it from the file itself.
    wire::PersonalUpload upload{crypto::Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(region)),
                                *format::encode_trailer(verified->trailer), rules};
    // The request is signed with the sender's client, which is how the file comes to be recorded
    // under the sender's account.
    auto recorded =
        signed_personal_request_with(sender, HttpMethod::Post, "/v1/me/files", upload, wire::decode_file_status);
    EXPECT_TRUE(recorded) << recorded.error().message();
    return path;
  }

  int sent_ = 0;
};

// Needs both shares from the release, the service's and the recipient's, next to the file on disk.
// A failed decryption is recorded as a test failure and the bytes in the sink are returned all the
// same, so the caller goes on to its own comparison.
std::string decrypt(const PersonalRelease& release, const fs::path& path) {
  core::DeclaredSizeBuffer sink(1 << 20);
  auto manifest = tuq::test::decrypt_artifact_file(release.artifact, path, release.service_share.view(),
                                                   release.recipient_share.view(), sink);
  EXPECT_TRUE(manifest) << manifest.error().message();
  return {sink.bytes().begin(), sink.bytes().end()};
}

// The stage indexes in their order: 0 verifying, 1 signature valid, 2
// connecting, 4 checking authorization, 5 awaiting approval, 6 access approved.
std::vector<std::size_t> steps_of(const std::vector<OpenStage>& stages) {
  // The numbers are positions in the OpenStage variant. Reordering its alternatives, or putting a
  // new one before the end, shifts them, and awaiting_index has to follow.
  std::vector<std::size_t> steps;
  for (const OpenStage& stage : stages) steps.push_back(stage.index());
  return steps;
}

// Gives the first stage of the asked type, or null when there is none. The pointer leads into the
// caller's vector, so it holds only while that vector is left unchanged.
template <class Stage>
const Stage* find_stage(const std::vector<OpenStage>& stages) {
  for (const OpenStage& stage : stages)
    if (const auto* found = std::get_if<Stage>(&stage)) return found;
  return nullptr;
}

constexpr std::size_t awaiting_index = 5;

TEST_F(PersonalFlow, SignUpThenRestoreOnASecondDevice) {
  InstalledAccount ana = sign_up(ana_device, "ana@example.org");
  EXPECT_TRUE(ana.info.account.starts_with("u."));
  EXPECT_EQ(ana.info.email, "ana@example.org");
  EXPECT_EQ(ana.info.provider, "Email");
  EXPECT_EQ(ana.info.issuer, "tuq:email");
  auto stored = load_config(ana_device.paths().config);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->org_id, ana.info.account);
  EXPECT_EQ(stored->idp_client_id, "tuq");
  // Two entries: the signing key and the KEM key.
  EXPECT_EQ(ana_device.store->entries.size(), 2U);

  // The sign-up body as the service got it: trimmed texts, the password as typed.
  const auto sign_ups = service.requests_to("POST", "/v1/accounts/email");
  ASSERT_EQ(sign_ups.size(), 1U);
  const auto body = json::parse_value(sign_ups[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(testing::text_member(*body, "first_name"), "Ana");
  EXPECT_EQ(testing::text_member(*body, "code"), service.personal().email_code("ana@example.org"));
  EXPECT_EQ(testing::text_member(*body, "password"), strong_password);
  EXPECT_EQ(testing::text_member(*body, "keys"), "keep");
  // The sign-up carries no signature header; the e-mailed code and the password in its body speak
  // for the person instead.
  EXPECT_FALSE(sign_ups[0].header("tuq-signature"));

  const fs::path backup = ana_device.folder.path() / "ana.tuqbackup";
  ASSERT_TRUE(save_key_backup(ana.client, backup, "recovery words 1234", crypto::system_random(), small_cost));
  // Restoring takes the file and its words but no client, so it works on a computer that has no
  // account yet.
  auto keys = restore_key_backup(backup, "recovery words 1234");
  ASSERT_TRUE(keys);

  Device second{"ana-second"};
  // The form leaves out the names because the account exists. The keys are moved into the call and
  // can be used once, which is why tests that need them again read the backup a second time.
  auto restored =
      create_account_by_email(second.paths(), second.store, testing::loopback_defaults(service),
                              form("ana@example.org", strong_password, false), RestoredKeys{std::move(*keys)}, false);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->info.account, ana.info.account);
  EXPECT_EQ(restored->info.signing_key_id, ana.info.signing_key_id);
  // Both devices act as the account.
  for (const ServiceClient* client : {&ana.client, &restored->client}) {
    // Both devices hold the same signing key after the restore, so the service accepts requests
    // signed on either one. The restore doesn't push the first device out.
    auto me = signed_personal_request(*client, HttpMethod::Get, "/v1/me", std::nullopt, wire::decode_account);
    ASSERT_TRUE(me) << me.error().message();
    EXPECT_EQ(me->account, ana.info.account);
  }

  // New keys on a third device are refused while the account keeps its keys,
  // and replace them when asked to; the first device's key then stops working.
  Device third{"ana-third"};
  auto refused = create_account_by_email(third.paths(), third.store, testing::loopback_defaults(service),
                                         form("ana@example.org", strong_password, false), NewKeys{}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientErrorKind::KeysOnAnotherDevice);
  // A refused sign-up leaves neither configuration nor keys behind. The reset below relies on
  // that: it uses the same device, and an existing configuration would stop it before any request.
  EXPECT_FALSE(fs::exists(third.paths().config));
  EXPECT_TRUE(third.store->entries.empty());
  auto reset = create_account_by_email(third.paths(), third.store, testing::loopback_defaults(service),
                                       form("ana@example.org", strong_password, false), ResetKeys{}, false);
  ASSERT_TRUE(reset) << reset.error().message();
  // The account stays the same but its signing key changes, so the key still stored on Ana's first
  // device is no longer the one the service accepts.
  EXPECT_NE(reset->info.signing_key_id, ana.info.signing_key_id);
  // That computer is no longer signed in, and is told so: not a refusal of the request.
  auto old_key = signed_personal_request(ana.client, HttpMethod::Get, "/v1/me", std::nullopt, wire::decode_account);
  ASSERT_FALSE(old_key);
  EXPECT_EQ(old_key.error().kind(), ClientErrorKind::SignedOut);
  EXPECT_EQ(old_key.error().message(), device_key_not_active_message);
}

TEST_F(PersonalFlow, AnAccountTheServiceForgotIsNoLongerSignedInOnThisComputer) {
  InstalledAccount ana = sign_up(ana_device, "ana@example.org");
  InstalledAccount bob = sign_up(bob_device, "bob@example.org");
  const fs::path file = send(ana.client, {"bob@example.org"}, {}, "hello bob", ana_device.folder.path());
  // The account is forgotten after the file was sent, so the file is properly addressed and
  // recorded. Bob's keys and configuration are still in place on his device; what fails is the
  // service's knowledge of him.
  service.personal().forget_account(bob.info.account);
  // The empty braces mean that no stages are reported, the fresh signal is one that nobody raises,
  // and false asks to save the file rather than to view it.
  auto release =
      release_personal_file(bob.client, file, test::checked_id_of(file), {}, CancelSignal(), false, quick_polling);
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().kind(), ClientErrorKind::SignedOut);
  EXPECT_EQ(release.error().message(), account_unknown_text);
  auto me = signed_personal_request(bob.client, HttpMethod::Get, "/v1/me", std::nullopt, wire::decode_account);
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().kind(), ClientErrorKind::SignedOut);
  // Ana's computer is still signed in.
  EXPECT_TRUE(signed_personal_request(ana.client, HttpMethod::Get, "/v1/me", std::nullopt, wire::decode_account));
}

// What a service that stops answering gives: the service, by its host, is
// unavailable; and an open waiting on it stops when it is cancelled.
TEST_F(PersonalFlow, AServiceThatStopsAnsweringIsUnavailableAndTheWaitCanBeStopped) {
  InstalledAccount ana = sign_up(ana_device, "ana@example.org");
  InstalledAccount bob = sign_up(bob_device, "bob@example.org");
  const fs::path file = send(ana.client, {"bob@example.org"}, {}, "hello bob", ana_device.folder.path());
  const std::string host = protocol::url_host(service.base_url());

  // The status says 200, but the reply is cut off. The client has to treat that as a lost service
  // and not as an empty success.
  test::ScriptedReply lost = test::scripted(200, "");
  lost.cut_off = true;
  service.script("POST", "/v1/personal/release", {lost});
  auto cut =
      release_personal_file(bob.client, file, test::checked_id_of(file), {}, CancelSignal(), false, quick_polling);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), ClientErrorKind::Unavailable) << cut.error().message();
  const auto* down = cut.error().get_if<ClientError::Unavailable>();
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->host, host);
  EXPECT_TRUE(down->server.empty()) << "no key agent was asked";

  // A reply that would come after ten minutes: the cancel reaches the request waiting for it.
  service.script("POST", "/v1/personal/release", {test::scripted(200, "{}", std::chrono::minutes(10))});
  // The attempt above asked the same path. Without clearing, the loop below would find that old
  // request and the cancel could come before the new one was sent.
  service.clear_requests();
  // Declared before the future, so it is destroyed after it. A future from std::async waits for
  // its thread in its destructor, so the signal outlives the thread even when an ASSERT leaves the
  // test early.
  const CancelSignal cancel;
  // The async policy forces a thread of its own. A deferred call would start only at get(), and
  // the loop below would wait for a request that never came.
  auto opening = std::async(std::launch::async, [&] {
    return release_personal_file(bob.client, file, test::checked_id_of(file), {}, cancel, false, quick_polling);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits until the service has received the request, so that the cancel meets a request in
  // progress and not one still to be sent. The deadline turns a hang into a failed check on the
  // next line.
  while (service.requests_to("POST", "/v1/personal/release").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(service.requests_to("POST", "/v1/personal/release").size(), 1U);
  cancel.cancel();
  // The scripted reply is ten minutes away, so an end within 30 seconds can only come from the
  // cancel.
  ASSERT_EQ(opening.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto stopped = opening.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ClientErrorKind::Cancelled) << stopped.error().message();
}

// A code that ended in "keys on another device" is the one the person sends
// again with their backup or to reset: it stays usable for that one step. Any
// other answer uses it up.
TEST_F(PersonalFlow, ACodeRefusedForKeysElsewhereServesTheRestoreThatFollows) {
  InstalledAccount ana = sign_up(ana_device, "ana@example.org");
  // The names given at sign-up are the account's: nothing asks for them again.
  auto name = fetch_account_name(ana.client);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, (wire::AccountName{"Ana", "Lima"}));
  const fs::path backup = ana_device.folder.path() / "ana.tuqbackup";
  ASSERT_TRUE(save_key_backup(ana.client, backup, "recovery words 1234", crypto::system_random(), small_cost));
  // The service gives this one text for a wrong, an expired and a used code, so the checks below
  // must rule out the other causes by their setup.
  const std::string used_up = "that code is wrong or has expired; ask for a new code";

  Device second{"ana-second"};
  // One form, and so one code, serves the three calls below: refused for keys elsewhere, accepted
  // for the restore, then refused as used.
  const EmailSignUpForm typed = form("ana@example.org", strong_password, false);
  auto refused = create_account_by_email(second.paths(), second.store, testing::loopback_defaults(service), typed,
                                         NewKeys{}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientErrorKind::KeysOnAnotherDevice);
  auto keys = restore_key_backup(backup, "recovery words 1234");
  ASSERT_TRUE(keys);
  auto restored = create_account_by_email(second.paths(), second.store, testing::loopback_defaults(service), typed,
                                          RestoredKeys{std::move(*keys)}, false);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->info.account, ana.info.account);
  // Used by the restore: the same code again is refused.
  Device third{"ana-third"};
  // Asks for a reset because that isn't refused for keys on another device. What remains as the
  // reason for the refusal is the code.
  auto again = create_account_by_email(third.paths(), third.store, testing::loopback_defaults(service), typed,
                                       ResetKeys{}, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), used_up);

  // A wrong password uses its code up too: one code never tries two passwords.
  EmailSignUpForm guessed = form("ana@example.org", "not-the-password-99", false);
  auto wrong = create_account_by_email(third.paths(), third.store, testing::loopback_defaults(service), guessed,
                                       ResetKeys{}, false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ClientErrorKind::WrongPassword);
  EXPECT_EQ(wrong.error().message(), "wrong e-mail or password");
  // Only the password is corrected; the form keeps the code of the failed attempt. The refusal
  // that follows is therefore about the code, although the password is now right.
  guessed.password = secret_text(strong_password);
  auto right_too_late = create_account_by_email(third.paths(), third.store, testing::loopback_defaults(service),
                                                guessed, ResetKeys{}, false);
  ASSERT_FALSE(right_too_late);
  EXPECT_EQ(right_too_late.error().message(), used_up);
}

TEST_F(PersonalFlow, ABackupOfAnotherAccountIsNotInstalled) {
  InstalledAccount ana = sign_up(ana_device, "ana@example.org");
  InstalledAccount bob = sign_up(bob_device, "bob@example.org");
  const fs::path backup = ana_device.folder.path() / "ana.tuqbackup";
  ASSERT_TRUE(save_key_backup(ana.client, backup, "recovery words 1234", crypto::system_random(), small_cost));
  auto keys = restore_key_backup(backup, "recovery words 1234");
  ASSERT_TRUE(keys);
  // Bob's code with Ana's keys: the keys are Ana's, so Bob's account refuses them
  // as keys of another device before the owner check is reached.
  Device second{"bob-second"};
  auto wrong =
      create_account_by_email(second.paths(), second.store, testing::loopback_defaults(service),
                              form("bob@example.org", strong_password, false), RestoredKeys{std::move(*keys)}, false);
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(fs::exists(second.paths().config));

  // The owner check itself, once the service has accepted keys it knows.
  keys = restore_key_backup(backup, "recovery words 1234");
  // Calls the check directly with an account put together by hand, since the sign-up above ends
  // before reaching it. The message names the owner from the backup and the e-mail from the
  // account given here.
  auto owner = check_backup_owner(*keys, wire::Account{bob.info.account, "bob@example.org", "tuq:email", 0});
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().message(), "this backup belongs to ana@example.org, not to bob@example.org");
}

TEST_F(PersonalFlow, SignUpChecksComeBeforeAnyTraffic) {
  // The single letter is no configuration, so the message expected for this device shows that the
  // mere existence of the file stops the sign-up.
  ASSERT_TRUE(write_file_atomically(ana_device.paths().config, crypto::as_bytes("x"), ReplaceExisting::yes));
  Device fresh{"fresh"};
  // One row for each refusal, with the message it must give. The device is part of the row because
  // only the first one may have a configuration: on the others its error would hide the name or
  // password check meant to be tested.
  struct Case {
    std::string_view name;
    Device* device;
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;
    std::string password;
    std::string message;
  };
  const std::string exists = "configuration error: " + ana_device.paths().config.string() + " exists; sign out first";
  const Case cases[] = {
      {"existing configuration", &ana_device, "Ana", "Lima", std::string(strong_password), exists},
      {"a name with @", &fresh, "Ana@", "Lima", std::string(strong_password), std::string(person_name_message)},
      {"a name with a quote", &fresh, "Ana", "\"Lima\"", std::string(strong_password),
       std::string(person_name_message)},
      {"a name with a backslash", &fresh, "Ana", "Li\\ma", std::string(strong_password),
       std::string(person_name_message)},
      {"a blank name", &fresh, "  ", "Lima", std::string(strong_password), std::string(person_name_message)},
      {"a weak password", &fresh, "Ana", "Lima", "password",
       protocol::weak_password_message(
           protocol::check_password_strength("password", std::vector<std::string>{"ana@example.org", "Ana", "Lima"}))},
  };
  for (const Case& c : cases) {
    EmailSignUpForm filled;
    filled.email = "ana@example.org";
    filled.password = secret_text(c.password);
    // Any code will do here, since these forms must be refused before they are sent.
    filled.code = secret_text("123456");
    filled.first_name = c.first_name;
    filled.last_name = c.last_name;
    auto result = create_account_by_email(c.device->paths(), c.device->store, testing::loopback_defaults(service),
                                          filled, NewKeys{}, false);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
  // Checked once after all the rows: a single row that reached the service would leave a request
  // here.
  EXPECT_TRUE(service.requests().empty());

  // Without names (an existing account) neither check is made: the service answers.
  EmailSignUpForm existing;
  // The names are left unset, which marks the form as one for an existing account. The weak
  // password then passes the local checks and the request goes out, so the error is the service's
  // answer and one request is counted.
  existing.email = "ana@example.org";
  existing.password = secret_text("weak");
  auto result = create_account_by_email(fresh.paths(), fresh.store, testing::loopback_defaults(service), existing,
                                        NewKeys{}, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ClientErrorKind::ServiceMessage);
  EXPECT_EQ(service.requests_to("POST", "/v1/accounts/email").size(), 1U);
}

TEST_F(PersonalFlow, SendOpenAndReceipt) {
  InstalledAccount ana = sign_up(ana_device, "ana@example.org");
  InstalledAccount bob = sign_up(bob_device, "bob@example.org");
  const fs::path file = send(ana.client, {"bob@example.org"}, {}, "hello bob", ana_device.folder.path());

  std::vector<OpenStage> stages;
  auto release = release_personal_file(
      bob.client, file, test::checked_id_of(file), [&](const OpenStage& stage) { stages.push_back(stage); },
      CancelSignal(), false, quick_polling);
  ASSERT_TRUE(release) << release.error().message();
  // The whole list is compared, so an extra or repeated stage fails too. AwaitingApproval is
  // absent because the file was sent under default rules, and the sender is shown by e-mail
  // address.
  EXPECT_EQ(stages,
            (std::vector<OpenStage>{stage::Verifying{}, stage::SignatureValid{"ana@example.org"}, stage::Connecting{},
                                    stage::CheckingAuthorization{}, stage::AccessApproved{}}));
  EXPECT_EQ(decrypt(*release, file), "hello bob");
  const auto sent = service.requests_to("POST", "/v1/personal/release");
  // One request is enough when no approval is needed: the first answer already carries the
  // release.
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_NE(sent[0].body.find(R"("mode":"save")"), std::string::npos);

  // Taken before the receipt is sent, as the lower limit for the opening time. Times are whole
  // seconds, so both may fall into the same one; hence the comparison allows equality.
  const std::int64_t before_receipt = protocol::unix_seconds_now();
  report_opened(bob.client, *release);
  const auto receipts = service.personal().opened_receipts();
  ASSERT_EQ(receipts.size(), 1U);
  // Both sides see when it was opened, not only that it was.
  auto sender_view = fetch_sent_file(ana.client, release->artifact.header.artifact_id);
  ASSERT_TRUE(sender_view) << sender_view.error().message();
  ASSERT_EQ(sender_view->recipients.size(), 1U);
  EXPECT_EQ(sender_view->recipients[0].state, wire::RecipientState::opened);
  ASSERT_TRUE(sender_view->recipients[0].opened_at);
  EXPECT_GE(*sender_view->recipients[0].opened_at, before_receipt);
  auto bob_history = fetch_history(bob.client);
  ASSERT_TRUE(bob_history) << bob_history.error().message();
  ASSERT_EQ(bob_history->received.size(), 1U);
  EXPECT_EQ(bob_history->received[0].state, wire::RecipientState::opened);
  // The recipient's history must show exactly the time that the sender sees, not a time of its
  // own.
  EXPECT_EQ(bob_history->received[0].opened_at, sender_view->recipients[0].opened_at);
  // The sender's history lists the file as the file's own page does.
  auto ana_history = fetch_history(ana.client);
  ASSERT_TRUE(ana_history) << ana_history.error().message();
  ASSERT_EQ(ana_history->sent.size(), 1U);
  ASSERT_EQ(ana_history->sent[0].recipients.size(), 1U);
  EXPECT_EQ(ana_history->sent[0].recipients[0].state, wire::RecipientState::opened);
  EXPECT_EQ(ana_history->sent[0].recipients[0].opened_at, sender_view->recipients[0].opened_at);
  EXPECT_EQ(receipts[0].account, bob.info.account);
  EXPECT_EQ(receipts[0].artifact_id, crypto::to_hex(release->artifact.header.artifact_id));
  EXPECT_EQ(receipts[0].txn, crypto::to_hex(release->session.txn));

  // A receipt that fails is dropped.
  service.script("POST", "/v1/personal/opened", {test::scripted(503, "")});
  // The call hands back no error, so the 503 has nowhere to show. The test asks only that the call
  // returns and that the release stays usable.
  report_opened(bob.client, *release);

  // Ana is not among the addressees; the check is local.
  service.clear_requests();
  auto not_hers =
      release_personal_file(ana.client, file, test::checked_id_of(file), {}, CancelSignal(), false, quick_polling);
  ASSERT_FALSE(not_hers);
  EXPECT_EQ(not_hers.error().kind(), ClientErrorKind::WrongRecipient);
  EXPECT_TRUE(service.requests_to("POST", "/v1/personal/release").empty());
  // And a view of a file that is not view-only is refused before the service is asked.
  auto view =
      release_personal_file(bob.client, file, test::checked_id_of(file), {}, CancelSignal(), true, quick_polling);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().message(), "this file isn't view-only: open it normally");
  // The requests were cleared before both refusals, so this covers the two of them: neither went
  // as far as asking for the service's record.
  EXPECT_TRUE(service.requests_to("GET", "/v1/service/record").empty());
}

// After a reset the account's files sent before it are sealed to keys it no
// longer holds: the open says that, naming the sender the signature named,
// rather than that the file can't be trusted, and the service is not asked.
TEST_F(PersonalFlow, AFileSentBeforeAResetIsToldAsSentToTheOldKeys) {
  InstalledAccount ana = sign_up(ana_device, "ana@example.org");
  InstalledAccount bob = sign_up(bob_device, "bob@example.org");
  // Sent while Bob's first keys are in force, so the file is sealed to a key that the reset below
  // replaces.
  const fs::path file = send(ana.client, {"bob@example.org"}, {}, "before the reset", ana_device.folder.path());
  Device bob_again{"bob-again"};
  // The reset needs a device of its own, because the configuration on bob_device would stop a new
  // sign-up there.
  auto reset = create_account_by_email(bob_again.paths(), bob_again.store, testing::loopback_defaults(service),
                                       form("bob@example.org", strong_password, false), ResetKeys{}, false);
  ASSERT_TRUE(reset) << reset.error().message();
  service.clear_requests();
  std::vector<OpenStage> stages;
  auto old = release_personal_file(
      reset->client, file, test::checked_id_of(file), [&](const OpenStage& stage) { stages.push_back(stage); },
      CancelSignal(), false, quick_polling);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().kind(), ClientErrorKind::Artifact);
  EXPECT_EQ(old.error().message(), "artifact rejected: " + std::string(sent_before_reset_message));
  // Guards the access to stages[1]. The order matters as well: the signature is found valid before
  // the open learns that the keys don't fit, and so the error can name a verified sender.
  ASSERT_GE(stages.size(), 2U);
  const auto* signed_by = std::get_if<stage::SignatureValid>(&stages[1]);
  ASSERT_NE(signed_by, nullptr);
  EXPECT_FALSE(signed_by->sender.empty());
  const auto* refusal = old.error().get_if<ClientError::Artifact>();
  ASSERT_NE(refusal, nullptr);
  // The error carries the sender in the same form as the stage showed it, so both can be presented
  // as the same person.
  EXPECT_EQ(refusal->sent_before_reset_by, signed_by->sender);
  EXPECT_FALSE(refusal->damaged_folder);
  EXPECT_TRUE(service.requests_to("POST", "/v1/personal/release").empty());
}

TEST_F(PersonalFlow, ApprovalAskedThenApprovedOrDeclined) {
  InstalledAccount ana = sign_up(ana_device, "ana@example.org");
  InstalledAccount bob = sign_up(bob_device, "bob@example.org");
  wire::FileRules rules;
  rules.require_approval = true;

  // Each round sends a file of its own and clears the service's requests at its end, so the counts
  // of 3 and 4 below start from zero for both answers.
  for (const RequestAnswer answer : {RequestAnswer::approve, RequestAnswer::decline}) {
    const fs::path file = send(ana.client, {"bob@example.org"}, rules, "asked", ana_device.folder.path());
    std::vector<OpenStage> stages;
    // The opening thread adds stages while this thread is still running the test. Both objects are
    // declared before the future, so they outlive the thread that uses them.
    std::mutex stages_mutex;
    auto opening = std::async(std::launch::async, [&] {
      return release_personal_file(
          bob.client, file, test::checked_id_of(file),
          [&](const OpenStage& stage) {
            std::lock_guard lock(stages_mutex);
            stages.push_back(stage);
          },
          CancelSignal(), false, quick_polling);
    });
    // The opening thread gets seconds to ask, however busy the machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<wire::ApprovalRequest> waiting;
    // Bob's request appears in Ana's list only after his thread has asked the service, so the list
    // is fetched until it has an entry or the time is up.
    while (waiting.empty() && std::chrono::steady_clock::now() < deadline) {
      auto listed = signed_personal_request(ana.client, HttpMethod::Get, "/v1/me/requests", std::nullopt,
                                            wire::decode_approval_requests);
      ASSERT_TRUE(listed) << listed.error().message();
      waiting = *listed;
      if (waiting.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // In the second round this also shows that the request answered in the first is no longer
    // listed as waiting.
    ASSERT_EQ(waiting.size(), 1U);
    EXPECT_EQ(waiting[0].requester, bob.info.account);
    // The sender's view of the file says who is waiting, then what was answered.
    const auto recipient_state = [&]() -> std::optional<wire::RecipientState> {
      auto view = fetch_sent_file(ana.client, waiting[0].artifact_id);
      // A failed fetch gives an empty value, which equals none of the expected states, so the
      // comparison fails without reading a missing entry.
      if (!view || view->recipients.size() != 1) return std::nullopt;
      return view->recipients[0].state;
    };
    EXPECT_EQ(recipient_state(), wire::RecipientState::requested);
    // A few pending rounds before the answer, counted rather than timed: the
    // stage must still be reported once.
    while (service.requests_to("POST", "/v1/personal/release").size() < 3 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Three requests mean that the opening has asked and then asked again at least twice without
    // an answer. The next one after the answer makes the four expected below.
    ASSERT_GE(service.requests_to("POST", "/v1/personal/release").size(), 3U);
    auto answered = answer_access_request(ana.client, crypto::to_hex(waiting[0].request_id), answer);
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(recipient_state(),
              answer == RequestAnswer::approve ? wire::RecipientState::approved : wire::RecipientState::declined);

    // Waits for the opening thread to finish, after which no further stage can be added and the
    // list can be read as complete.
    auto release = opening.get();
    std::lock_guard lock(stages_mutex);
    // The waiting stage is counted by its index. The service was asked several times while the
    // request was pending, and the person must still be told of the wait once, not once per round.
    const auto awaiting = std::ranges::count(steps_of(stages), awaiting_index);
    EXPECT_EQ(awaiting, 1);
    EXPECT_GE(service.requests_to("POST", "/v1/personal/release").size(), 4U);
    if (answer == RequestAnswer::approve) {
      ASSERT_TRUE(release) << release.error().message();
      EXPECT_EQ(decrypt(*release, file), "asked");
      EXPECT_TRUE(std::holds_alternative<stage::AccessApproved>(stages.back()));
      const auto* waited = find_stage<stage::AwaitingApproval>(stages);
      ASSERT_NE(waited, nullptr);
      EXPECT_EQ(waited->sender, "ana@example.org");
    } else {
      ASSERT_FALSE(release);
      EXPECT_EQ(release.error().message(), "access denied: the sender declined");
    }
    // Without this the second round would start with the first round's requests and could answer
    // before its own three had been made.
    service.clear_requests();
  }
}

TEST_F(PersonalFlow, CancellingEndsTheWaitAtOnce) {
  InstalledAccount ana = sign_up(ana_device, "ana@example.org");
  InstalledAccount bob = sign_up(bob_device, "bob@example.org");
  wire::FileRules rules;
  rules.require_approval = true;
  const fs::path file = send(ana.client, {"bob@example.org"}, rules, "never", ana_device.folder.path());

  // Raised before the first request: nothing reaches the release endpoint.
  const CancelSignal early;
  early.cancel();
  auto before = release_personal_file(bob.client, file, test::checked_id_of(file), {}, early, false, quick_polling);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind(), ClientErrorKind::Cancelled);
  EXPECT_TRUE(service.requests_to("POST", "/v1/personal/release").empty());

  // Raised during a long pause: the release ends long before the pause would.
  const CancelSignal cancel;
  // Tells this thread that the wait has begun. A promise can be set once and throws the second
  // time, so this also relies on the stage being reported a single time.
  std::promise<void> waiting;
  auto opening = std::async(std::launch::async, [&] {
    return release_personal_file(
        bob.client, file, test::checked_id_of(file),
        [&](const OpenStage& stage) {
          if (std::holds_alternative<stage::AwaitingApproval>(stage)) waiting.set_value();
        },
        cancel, false, ReleasePolling{std::chrono::minutes(10), std::chrono::milliseconds(200)});
  });
  // The cancel must come after the wait was reported, or this would repeat the case of a signal
  // raised before the start.
  waiting.get_future().wait();
  cancel.cancel();
  // The pause between requests is ten minutes, so an end within 20 seconds shows that the cancel
  // interrupts the pause itself.
  ASSERT_EQ(opening.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto cancelled = opening.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ClientErrorKind::Cancelled);
  // The one request is that which found the approval pending; the cancelled opening doesn't ask a
  // last time.
  EXPECT_EQ(service.requests_to("POST", "/v1/personal/release").size(), 1U);
}

TEST_F(PersonalFlow, AnExpiredWaitEndsWithoutAPause) {
  InstalledAccount ana = sign_up(ana_device, "ana@example.org");
  InstalledAccount bob = sign_up(bob_device, "bob@example.org");
  // A negative wait has run out by the time the service first answers, so the test needs no real
  // waiting.
  service.personal().set_approval_wait(-1);
  wire::FileRules rules;
  rules.require_approval = true;
  const fs::path file = send(ana.client, {"bob@example.org"}, rules, "late", ana_device.folder.path());
  std::vector<OpenStage> stages;
  // Runs on the test's own thread with a pause of ten minutes. An opening that paused before
  // looking at the end of the wait would hold the test up for that long.
  auto release = release_personal_file(
      bob.client, file, test::checked_id_of(file), [&](const OpenStage& stage) { stages.push_back(stage); },
      CancelSignal(), false, ReleasePolling{std::chrono::minutes(10), std::chrono::milliseconds(200)});
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().message(), "the sender didn't answer in time; try again");
  // The wait is still reported although it was over at once, and no stage follows it.
  EXPECT_TRUE(std::holds_alternative<stage::AwaitingApproval>(stages.back()));
}

TEST_F(PersonalFlow, ShareRequestOfAViewOnlyFile) {
  InstalledAccount ana = sign_up(ana_device, "ana@example.org");
  InstalledAccount bob = sign_up(bob_device, "bob@example.org");
  wire::FileRules rules;
  // The first rule forbids a saved copy; the second lets the recipient ask the sender to lift
  // that.
  rules.view_only = true;
  rules.allow_share_requests = true;
  const fs::path file = send(ana.client, {"bob@example.org"}, rules, "only to look at", ana_device.folder.path());
  auto header = tuq::test::read_artifact_header_file(file);
  ASSERT_TRUE(header);
  const std::string path = share_request_path(header->header.artifact_id);

  // Saving is refused while no copy is allowed; viewing is released.
  auto save =
      release_personal_file(bob.client, file, test::checked_id_of(file), {}, CancelSignal(), false, quick_polling);
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().message(), "access denied: this file is view-only; the sender hasn't allowed sharing");
  // The same file and the same recipient as in the refused call: only the view flag differs, so
  // the refusal was about saving.
  auto view =
      release_personal_file(bob.client, file, test::checked_id_of(file), {}, CancelSignal(), true, quick_polling);
  ASSERT_TRUE(view) << view.error().message();

  auto state = send_share_request(bob.client, HttpMethod::Get, path);
  ASSERT_TRUE(state) << state.error().message();
  // Reading the state must not ask for anything: after this GET it is still not_requested, and it
  // takes the POST below to make it pending.
  EXPECT_EQ(state->state, wire::ShareState::not_requested);
  EXPECT_FALSE(state->expires_at);
  auto asked = send_share_request(bob.client, HttpMethod::Post, path);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->state, wire::ShareState::pending);
  // Looks at both calls made so far on this path, the GET and the POST. Having no body, they carry
  // no content type either, but their signature must still be valid.
  for (const auto& request : service.requests())
    if (request.path() == path) {
      EXPECT_TRUE(request.body.empty());
      EXPECT_FALSE(request.header("content-type"));
      EXPECT_EQ(request.signature, test::SignatureCheck::Valid);
    }

  const auto waiting = service.personal().pending_requests(ana.info.account);
  ASSERT_EQ(waiting.size(), 1U);
  // The kind tells this apart from a request to open a file; viewing needed no approval under
  // these rules.
  EXPECT_EQ(waiting[0].kind, wire::RequestKind::share);
  ASSERT_TRUE(answer_access_request(ana.client, crypto::to_hex(waiting[0].request_id), RequestAnswer::approve));
  EXPECT_EQ(send_share_request(bob.client, HttpMethod::Get, path)->state, wire::ShareState::approved);
  // Repeats the save that was refused at the start. The sender's approval is what has changed in
  // between.
  auto kept =
      release_personal_file(bob.client, file, test::checked_id_of(file), {}, CancelSignal(), false, quick_polling);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(decrypt(*kept, file), "only to look at");

  // A copy, so Bob's own client keeps its account. Without the account section the same
  // configuration counts as a company setup, and the request is refused although the service and
  // the keys are the same.
  ServiceClient company = bob.client;
  company.config.account.reset();
  auto refused = send_share_request(company, HttpMethod::Get, path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "configuration error: this is a company setup, not a personal account");
}

}  // namespace
}  // namespace tuq::client

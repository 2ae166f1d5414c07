// The personal send and the personal open from end to end through the
// loopback service: what is recorded and placed, what a failure leaves behind
// (nothing), the checks made before any traffic, and the open's stages,
// placement and receipt.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "client/fault_shim.hpp"
#include "personal_fixture.hpp"
#include "read_watch.hpp"
#include "tuq/client/wall_clock.hpp"
#include "tuq/client/personal_open.hpp"
#include "tuq/client/personal_send.hpp"
#include "tuq/client/personal_request.hpp"
#include "tuq/client/share_request.hpp"
#include "tuq/client/view_prepare.hpp"
#include "tuq/core/artifact.hpp"
#include "tuq/core/manifest.hpp"
#include "tuq/json/value.hpp"
#include "tuq/protocol/wire/decode.hpp"
#include "scratch_folder.hpp"

namespace tuq::client {
namespace {

using testing::quick_polling;

namespace fs = std::filesystem;
namespace wire = protocol::wire;
using testing::Device;

// The send must report this text word for word, so a change to its wording or to the algorithms it
// lists fails the first test.
constexpr std::string_view tuq2_protection = "maximum (ML-KEM-1024 + P-384, Ed25519 + ML-DSA-87 + SLH-DSA, SHA-512)";

using testing::read_text;
using testing::write_text;

// The names in a folder, as a set to compare with.
std::set<std::string> name_set(const fs::path& folder) {
  // A set ignores listing order, and comparing whole folders means that a stray temporary file
  // fails a test just as a missing output does.
  const std::vector<std::string> names = testing::names_in(folder);
  return {names.begin(), names.end()};
}

// Ana sends from her outbox and Bob opens into his inbox, each with a device folder of their own.
// The loopback service they share is where the tests look for recorded files, requests and
// receipts.
class PersonalSend : public testing::PersonalAccounts {
 protected:
  void SetUp() override {
    ana.emplace(sign_up(ana_device, "ana@example.org"));
    bob.emplace(sign_up(bob_device, "bob@example.org"));
    outbox = ana_device.folder.path() / "outbox";
    inbox = bob_device.folder.path() / "inbox";
    // Only the outbox is made here. The inbox may still be absent after an open that was refused,
    // so tests must allow for that.
    fs::create_directories(outbox);
  }

  // Returns the outcome unchecked so that a test can look into a failure too. By default the send
  // goes to Bob with no rules and no expiry, and does not replace an existing output.
  std::expected<PersonalSendOutcome, ClientError> send(const fs::path& input, const wire::FileRules& rules = {},
                                                       std::optional<std::int64_t> expires_at = std::nullopt,
                                                       ReplaceExisting replace = ReplaceExisting::no,
                                                       std::vector<std::string> to = {"bob@example.org"}) {
    return send_personal_file(ana->client,
                              {.input = input, .to = to, .rules = rules, .expires_at = expires_at, .replace = replace});
  }

  // Opens as Bob, into the inbox. When a vector is passed, the callback appends each stage in the
  // order it is reported; with null the stages are dropped.
  std::expected<OpenedFile, ClientError> open(const fs::path& file, std::vector<OpenStage>* stages = nullptr) {
    return open_personal_file(
        bob->client, file, OpenTarget{inbox},
        [stages](const OpenStage& stage) {
          if (stages != nullptr) stages->push_back(stage);
        },
        CancelSignal(), quick_polling);
  }

  std::optional<InstalledAccount> ana;
  std::optional<InstalledAccount> bob;
  fs::path outbox;
  fs::path inbox;
};

TEST_F(PersonalSend, AFileIsRecordedPlacedAndOpenedOnce) {
  const fs::path input = outbox / "letter.txt";
  write_text(input, "hello bob");
  // Read once and kept, so that the outcome and the signed header can both be compared with the
  // very same number.
  const std::int64_t expiry = unix_now() + 3600;
  auto sent = send(input, {}, expiry);
  ASSERT_TRUE(sent) << sent.error().message();
  // The output takes the place of the input's extension, beside the input: letter.txt gives
  // letter.tuq.
  EXPECT_EQ(sent->path, outbox / "letter.tuq");
  EXPECT_EQ(sent->protection, tuq2_protection);
  EXPECT_EQ(sent->expires_at, expiry);
  ASSERT_EQ(sent->recipients.size(), 1U);
  EXPECT_EQ(sent->recipients[0], (DirectoryEntry{bob->info.account, bob->info.email}));
  EXPECT_EQ(name_set(outbox), (std::set<std::string>{"letter.txt", "letter.tuq"}));

  // The header carries the signed expiry; the recorded rules have none.
  auto header = core::read_artifact_header_file(sent->path);
  ASSERT_TRUE(header);
  // The id in the placed file and the id in the outcome must agree, since the outcome's id is used
  // below to look up the service's record.
  EXPECT_EQ(json::hex_encode(header->header.artifact_id), sent->artifact_id);
  EXPECT_EQ(header->header.expires_at, expiry);
  EXPECT_EQ(header->header.policy_ref.text(), "personal");
  auto recorded = service.personal().file_rules(sent->artifact_id);
  ASSERT_TRUE(recorded);
  EXPECT_FALSE(recorded->expires_at);
  const auto uploads = service.requests_to("POST", "/v1/me/files");
  ASSERT_EQ(uploads.size(), 1U);
  EXPECT_EQ(uploads[0].signature, test::SignatureCheck::Valid);
  auto upload = json::parse_value(uploads[0].body);
  ASSERT_TRUE(upload);
  // Comparing the whole object as text catches an added field or a changed default. The expiry
  // stays null here although the send was given one.
  EXPECT_EQ(
      json::to_json(*upload->find("rules")),
      R"({"require_approval":false,"one_time":false,"expires_at":null,"view_only":false,"allow_share_requests":false})");

  std::vector<OpenStage> stages;
  auto opened = open(sent->path, &stages);
  ASSERT_TRUE(opened) << opened.error().message();
  // The order is part of the check: the signature is verified and the sender named before the open
  // starts connecting, and decrypting comes only after access is approved.
  EXPECT_EQ(stages,
            (std::vector<OpenStage>{stage::Verifying{}, stage::SignatureValid{"ana@example.org"}, stage::Connecting{},
                                    stage::CheckingAuthorization{}, stage::AccessApproved{}, stage::Decrypting{}}));
  EXPECT_EQ(opened->path, inbox / "letter.txt");
  EXPECT_EQ(read_text(opened->path), "hello bob");
  EXPECT_EQ(opened->artifact_id, sent->artifact_id);
  EXPECT_EQ(name_set(inbox), (std::set<std::string>{"letter.txt"}));
  // One receipt, naming the release that opened the file.
  const auto receipts = service.personal().opened_receipts();
  ASSERT_EQ(receipts.size(), 1U);
  EXPECT_EQ(receipts[0].artifact_id, sent->artifact_id);
  const auto releases = service.requests_to("POST", "/v1/personal/release");
  ASSERT_EQ(releases.size(), 1U);
  // The closing quote makes the search match the complete txn value, not merely the beginning of a
  // longer one.
  EXPECT_NE(releases[0].body.find("\"txn\":\"" + receipts[0].txn + "\""), std::string::npos);
}

TEST_F(PersonalSend, LocalChecksComeBeforeAnyTraffic) {
  const fs::path input = outbox / "note.txt";
  write_text(input, "x");
  std::vector<std::string> sixteen;
  // Makes p0 to p15, sixteen addresses, which is one above the limit of fifteen.
  for (int i = 0; i < 16; ++i) sixteen.push_back("p" + std::to_string(i) + "@example.org");
  struct Case {
    const char* what;
    std::optional<std::int64_t> expires_at;
    std::vector<std::string> to;
    std::string message;
  };
  // An expiry equal to the current second already counts as past, because the clock can only have
  // reached or passed it by the time of the check. A recipient made of one space counts as no
  // recipient at all.
  const std::vector<Case> cases = {
      {"expiry this second", unix_now(), {"bob@example.org"}, "configuration error: expiry is in the past"},
      {"sixteen recipients", std::nullopt, sixteen, "configuration error: at most 15 recipients per file"},
      {"no recipient", std::nullopt, {" "}, "configuration error: add at least one recipient"},
  };
  for (const Case& c : cases) {
    // Drops the sign-up requests made in SetUp, which would otherwise make the check for no
    // traffic fail.
    service.clear_requests();
    auto sent = send(input, {}, c.expires_at, ReplaceExisting::no, c.to);
    ASSERT_FALSE(sent) << c.what;
    EXPECT_EQ(sent.error().message(), c.message) << c.what;
    EXPECT_TRUE(service.requests().empty()) << c.what;
  }
  // A future expiry passes. A minute ahead, not a second: under a sanitizer
  // on a busy machine the send itself can take longer than that.
  EXPECT_TRUE(send(input, {}, unix_now() + 60));
  // This last send did not ask to replace, so it also shows that no refused case had left a
  // note.tuq in its way.
  EXPECT_EQ(name_set(outbox), (std::set<std::string>{"note.tuq", "note.txt"}));
}

TEST_F(PersonalSend, ARetiredDeviceKeyIsRefusedBeforeAnyLookup) {
  // Ana resets her keys on a second computer: this device's key is retired.
  Device other("ana-2");
  ASSERT_TRUE(create_account_by_email(other.paths(), other.store, testing::loopback_defaults(service),
                                      form("ana@example.org", testing::strong_password, false), ResetKeys{}, false));
  const fs::path input = outbox / "note.txt";
  write_text(input, "x");
  // Cleared after the key reset, so that the lookup check below covers the send alone.
  service.clear_requests();
  auto sent = send(input);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ClientErrorKind::SignedOut);
  EXPECT_EQ(sent.error().message(), device_key_not_active_message);
  // Only the directory lookup is ruled out here; the test does not claim that the send made no
  // requests at all.
  EXPECT_TRUE(service.requests_to("GET", "/v1/directory").empty());
  EXPECT_EQ(name_set(outbox), (std::set<std::string>{"note.txt"}));
}

TEST_F(PersonalSend, AnExistingOutputIsKeptUnlessReplacingIsAsked) {
  const fs::path input = outbox / "note.txt";
  write_text(input, "first");
  auto first = send(input);
  ASSERT_TRUE(first) << first.error().message();
  // Kept from before the input changes, to prove first that the refused send left the output alone
  // and later that the replacing one rewrote it.
  const std::string first_bytes = read_text(first->path);

  write_text(input, "second");
  auto again = send(input);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ClientErrorKind::AlreadyExists);
  EXPECT_EQ(read_text(first->path), first_bytes);
  EXPECT_EQ(name_set(outbox), (std::set<std::string>{"note.tuq", "note.txt"}));
  // The service knows only the file that was written.
  EXPECT_EQ(service.requests_to("POST", "/v1/me/files").size(), 1U);

  // The same input name leads to the same output path, but the replacement is a new artifact with
  // an id of its own.
  auto replaced = send(input, {}, std::nullopt, ReplaceExisting::yes);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_NE(replaced->artifact_id, first->artifact_id);
  EXPECT_NE(read_text(first->path), first_bytes);
  EXPECT_EQ(name_set(outbox), (std::set<std::string>{"note.tuq", "note.txt"}));
}

// "Choose another folder" must cost nothing: a clash at the output is found
// before the input is opened, and no service hears of a file never written.
TEST_F(PersonalSend, AClashAtTheOutputIsFoundBeforeAnythingIsRead) {
  write_text(outbox / "note.txt", "a note");
  write_text(outbox / "project" / "a.txt", "alpha");
  write_text(outbox / "terms.txt", "look, don't keep");
  struct Case {
    const char* what;
    fs::path input;
    bool view_only;
    fs::path taken;
  };
  // Three kinds of input, each with the output name it would claim. The file names swap their
  // extension, while the folder, which has none, gains one: project gives project.tuq.
  const Case cases[] = {
      {"a file", outbox / "note.txt", false, outbox / "note.tuq"},
      {"a folder", outbox / "project", false, outbox / "project.tuq"},
      {"a view-only document", outbox / "terms.txt", true, outbox / "terms.tuq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(c.taken, "mine");
    service.clear_requests();
    // The watch starts after the input has been written, so the test's own writing is not counted.
    // It covers the input and not the taken output, which the test itself reads further down.
    const testing::ReadWatch watch(c.input);
    wire::FileRules rules;
    rules.view_only = c.view_only;
    auto sent = send(c.input, rules);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), ClientErrorKind::AlreadyExists);
    EXPECT_EQ(sent.error().message(),
              c.taken.string() + " already exists (use --overwrite or choose another directory)");
    EXPECT_FALSE(watch.touched());
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(read_text(c.taken), "mine");
  }
  // The three outputs listed are the ones the test wrote itself; nothing else was left by the
  // refused sends.
  EXPECT_EQ(name_set(outbox),
            (std::set<std::string>{"note.tuq", "note.txt", "project", "project.tuq", "terms.tuq", "terms.txt"}));
}

// A file that takes the output's name while the send writes is kept, and the
// send that could not write its own records nothing.
TEST_F(PersonalSend, AFileThatTakesTheNameMeanwhileIsKeptAndNothingIsRecorded) {
  const fs::path input = outbox / "note.txt";
  write_text(input, "x");
  service.clear_requests();
  // Two pipes join the threads: the stall reports on the first that the send has reached its
  // write, and the test lets it go on through the second.
  int reached[2] = {-1, -1};
  int resume[2] = {-1, -1};
  ASSERT_EQ(::pipe2(reached, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(resume, O_CLOEXEC), 0);
  // Filled by the sender thread and read only after the join, so it needs no lock.
  std::optional<std::expected<PersonalSendOutcome, ClientError>> sent;
  {
    // The send is held at its first write to the outbox until the name is taken.
    const test::WriteStall stall(outbox, 0, reached[1], resume[0]);
    std::thread sender([&] { sent = send(input); });
    pollfd ready{reached[0], POLLIN, 0};
    // Waits up to 45 seconds. The result is kept instead of asserted at once, because leaving the
    // test with the thread still joinable would end the whole program.
    const bool held = ::poll(&ready, 1, 45000) == 1;
    if (held) write_text(outbox / "note.tuq", "theirs");
    const char go = 1;
    // Written even when the wait timed out, so that a send which stalls late is let go and the
    // join can return.
    EXPECT_EQ(::write(resume[1], &go, 1), 1);
    sender.join();
    ASSERT_TRUE(held) << "the send never wrote";
  }
  // The stall uses two of these descriptors, so they are closed only after its scope has ended.
  for (const int end : {reached[0], reached[1], resume[0], resume[1]}) ::close(end);
  ASSERT_TRUE(sent);
  ASSERT_FALSE(*sent);
  // The name was free when the send began, so this clash can come only from the later step that
  // places the finished file.
  EXPECT_EQ(sent->error().kind(), ClientErrorKind::AlreadyExists);
  EXPECT_EQ(read_text(outbox / "note.tuq"), "theirs");
  // A failed placement has to end the send before its record is posted; otherwise the service
  // would know a file that was never placed.
  EXPECT_TRUE(service.requests_to("POST", "/v1/me/files").empty());
  EXPECT_EQ(name_set(outbox), (std::set<std::string>{"note.tuq", "note.txt"}));
}

TEST_F(PersonalSend, ARefusedUploadLeavesNothing) {
  const fs::path input = outbox / "note.txt";
  write_text(input, "x");
  // The service answers the upload with 403, so the send fails at its recording step and must not
  // leave an output behind.
  service.script("POST", "/v1/me/files", {test::scripted(403, R"({"error":"forbidden","detail":"no uploads"})")});
  auto sent = send(input);
  ASSERT_FALSE(sent);
  EXPECT_EQ(name_set(outbox), (std::set<std::string>{"note.txt"}));
}

TEST_F(PersonalSend, AFolderTravelsAsItsArchiveAndOpensAsAFolder) {
  // Temporary files are steered into an empty folder of the test's own, where a leftover archive
  // would show.
  const fs::path scratch = ana_device.folder.path() / "tmp";
  fs::create_directories(scratch);
  const char* previous = std::getenv("TMPDIR");
  // Copied before the variable is set, since setenv may invalidate the text getenv returned.
  // Afterwards the old pointer serves only to tell whether there was a value.
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("TMPDIR", scratch.c_str(), 1);
  const fs::path folder = outbox / "project";
  write_text(folder / "a.txt", "alpha");
  write_text(folder / "sub" / "b.txt", "beta");
  auto sent = send(folder);
  // Restored before the first assertion, because a failed one returns at once and would leave the
  // changed variable to later tests in the same process.
  if (previous != nullptr)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->path, outbox / "project.tuq");
  EXPECT_TRUE(fs::is_empty(scratch));  // the archive is gone

  auto opened = open(sent->path);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_EQ(opened->manifest.files.size(), 1U);
  // The manifest names the archive that travelled, yet the open yields the unpacked folder,
  // project and not project.zip.
  EXPECT_EQ(opened->manifest.files[0].name, "project.zip");
  EXPECT_EQ(opened->manifest.files[0].content_type, std::string(core::folder_content_type));
  EXPECT_EQ(opened->path, inbox / "project");
  EXPECT_EQ(read_text(inbox / "project" / "sub" / "b.txt"), "beta");
}

TEST_F(PersonalSend, AFailedPlacementSendsNoReceipt) {
  const fs::path input = outbox / "note.txt";
  write_text(input, "x");
  auto sent = send(input);
  ASSERT_TRUE(sent);
  // Takes the name that the open will want, so the open fails at placement.
  write_text(inbox / "note.txt", "already here");
  auto opened = open(sent->path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ClientErrorKind::AlreadyExists);
  EXPECT_EQ(read_text(inbox / "note.txt"), "already here");
  // A receipt states that the file was opened, so it must not be sent before the placement has
  // succeeded.
  EXPECT_TRUE(service.personal().opened_receipts().empty());

  // A receipt that fails does not fail the open.
  fs::remove(inbox / "note.txt");
  service.script("POST", "/v1/personal/opened", {test::scripted(503, "")});
  auto second = open(sent->path);
  EXPECT_TRUE(second) << second.error().message();
}

TEST_F(PersonalSend, ViewOnlyDocumentsAndTheirKeptCopies) {
  const fs::path folder = outbox / "folder";
  write_text(folder / "a.txt", "a");
  wire::FileRules rules;
  rules.view_only = true;
  rules.allow_share_requests = true;
  // View-only applies to a single document, so a folder is refused and no output appears.
  auto refused = send(folder, rules);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), view_input_not_a_file_text);
  EXPECT_EQ(name_set(outbox), (std::set<std::string>{"folder"}));

  const fs::path input = outbox / "terms.txt";
  write_text(input, "look, don't keep");
  auto sent = send(input, rules);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->path, outbox / "terms.tuq");
  auto header = core::read_artifact_header_file(sent->path);
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->header.view_only);

  // Saving is refused until the sender allows a copy, and nothing is written.
  auto early = open(sent->path);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "access denied: this file is view-only; the sender hasn't allowed sharing");
  // Fails only when the inbox exists and holds something; an absent or an empty inbox both pass.
  EXPECT_FALSE(fs::exists(inbox) && !fs::is_empty(inbox));

  const std::string path = share_request_path(header->header.artifact_id);
  // Bob asks with his own client, and the request then waits under Ana's account until she answers
  // it by its id in hex.
  ASSERT_TRUE(send_share_request(bob->client, HttpMethod::Post, path));
  const auto waiting = service.personal().pending_requests(ana->info.account);
  ASSERT_EQ(waiting.size(), 1U);
  ASSERT_TRUE(answer_access_request(ana->client, json::hex_encode(waiting[0].request_id), RequestAnswer::approve));

  // A package without an original keeps its display document under the file's name.
  auto kept = open(sent->path);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->path, inbox / "terms.txt");
  EXPECT_EQ(read_text(kept->path), "look, don't keep");
  ASSERT_EQ(kept->manifest.files.size(), 1U);
  // The text "look, don't keep" is 16 bytes long, so the size is that of the document as it was
  // written.
  EXPECT_EQ(kept->manifest.files[0].size, 16U);
  EXPECT_FALSE(kept->manifest.files[0].content_type);
  // The count is one after two opens, so the refused open sent no receipt.
  EXPECT_EQ(service.personal().opened_receipts().size(), 1U);
}

}  // namespace
}  // namespace tuq::client

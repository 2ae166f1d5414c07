// The personal send and the personal open from end to end through the
// loopback service: what is recorded and placed, what a failure leaves behind
// (nothing), the checks made before any traffic, and the open's stages,
// placement and receipt.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "client/fault_shim.hpp"
#include "client/artifact_files.hpp"
#include "client/checked_file.hpp"
#include "personal_fixture.hpp"
#include "read_watch.hpp"
#include "tuq/client/service/wall_clock.hpp"
#include "tuq/client/open/personal_open.hpp"
#include "tuq/client/send/personal_send.hpp"
#include "tuq/client/account/personal_request.hpp"
#include "tuq/client/view/share_request.hpp"
#include "tuq/client/files/unfinished_work.hpp"
#include "tuq/client/files/work_notes.hpp"
#include "tuq/client/view/view_prepare.hpp"
#include "tuq/client/view/view_open.hpp"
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

constexpr std::string_view tuq2_protection = "maximum (ML-KEM-1024 + P-384, Ed25519 + ML-DSA-87 + SLH-DSA, SHA-512)";

using testing::read_text;
using testing::write_text;

// The names in a folder, as a set to compare with.
std::set<std::string> name_set(const fs::path& folder) {
  const std::vector<std::string> names = testing::names_in(folder);
  return {names.begin(), names.end()};
}

// Flips one bit of the file's last byte where it is, keeping the file.
void flip_last_byte_in_place(const fs::path& file) {
  std::fstream bytes(file, std::ios::binary | std::ios::in | std::ios::out);
  bytes.seekg(-1, std::ios::end);
  const char last = static_cast<char>(bytes.get());
  bytes.seekp(-1, std::ios::end);
  bytes.put(static_cast<char>(last ^ 1));
}

class PersonalSend : public testing::PersonalAccounts {
 protected:
  void SetUp() override {
    ana.emplace(sign_up(ana_device, "ana@example.org"));
    bob.emplace(sign_up(bob_device, "bob@example.org"));
    outbox = ana_device.folder.path() / "outbox";
    inbox = bob_device.folder.path() / "inbox";
    fs::create_directories(outbox);
  }

  std::expected<PersonalSendOutcome, ClientError> send(const fs::path& input, const wire::FileRules& rules = {},
                                                       std::vector<std::string> to = {"bob@example.org"}) {
    return send_personal_file(ana->client, {.input = input, .to = to, .rules = rules});
  }

  std::expected<OpenedFile, ClientError> open(const fs::path& file, std::vector<OpenStage>* stages = nullptr) {
    return open_personal_file(
        bob->client, file, test::checked_id_of(file), OpenTarget{inbox},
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
  const std::int64_t expiry = unix_now() + 3600;
  auto sent = send(input, {.expires_at = expiry});
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->path, outbox / "letter.tuq");
  EXPECT_EQ(sent->protection, tuq2_protection);
  EXPECT_EQ(sent->expires_at, expiry);
  ASSERT_EQ(sent->recipients.size(), 1U);
  EXPECT_EQ(sent->recipients[0], (DirectoryEntry{bob->info.account, bob->info.email}));
  EXPECT_EQ(name_set(outbox), (std::set<std::string>{"letter.txt", "letter.tuq"}));

  // The header's signed expiry and the recorded rules' are the one given.
  auto header = tuq::test::read_artifact_header_file(sent->path);
  ASSERT_TRUE(header);
  EXPECT_EQ(crypto::to_hex(header->header.artifact_id), sent->artifact_id);
  EXPECT_EQ(header->header.expires_at, expiry);
  EXPECT_EQ(header->header.policy_ref.text(), "personal");
  auto recorded = service.personal().file_rules(sent->artifact_id);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->expires_at, expiry);
  const auto uploads = service.requests_to("POST", "/v1/me/files");
  ASSERT_EQ(uploads.size(), 1U);
  EXPECT_EQ(uploads[0].signature, test::SignatureCheck::Valid);
  auto upload = json::parse_value(uploads[0].body);
  ASSERT_TRUE(upload);
  EXPECT_EQ(json::to_json(*upload->find("rules")), R"({"require_approval":false,"one_time":false,"expires_at":)" +
                                                       std::to_string(expiry) +
                                                       R"(,"view_only":false,"allow_share_requests":false})");

  std::vector<OpenStage> stages;
  auto opened = open(sent->path, &stages);
  ASSERT_TRUE(opened) << opened.error().message();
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
  EXPECT_NE(releases[0].body.find("\"txn\":\"" + receipts[0].txn + "\""), std::string::npos);
}

// The person is shown one file's check, then opens it. Another valid file of
// the same sender put at that path in between is refused at the verifying
// step, before the service is asked, and nothing is placed; a file changed
// in place is refused as changed since it was sent, not told apart as
// another one. Checked again, the file now there opens.
TEST_F(PersonalSend, AFileReplacedAfterItsCheckIsNotOpened) {
  write_text(outbox / "plan.txt", "the plan");
  write_text(outbox / "other.txt", "another plan");
  auto plan = send(outbox / "plan.txt");
  auto other = send(outbox / "other.txt");
  ASSERT_TRUE(plan && other);
  const CheckedArtifactId shown = test::checked_id_of(plan->path);
  const fs::path tampered = outbox / "tampered.tuq";
  fs::copy_file(plan->path, tampered);
  flip_last_byte_in_place(tampered);
  struct Case {
    const char* what;
    fs::path at_the_path;
    CheckedArtifactId checked;
    std::optional<ClientErrorKind> refusal;  // none: it opens
    std::string text = {};                   // what it holds, or the refusal's message
  };
  const std::vector<Case> cases = {
      {"the checked file", plan->path, shown, std::nullopt, "the plan"},
      {"the sender's other file", other->path, shown, ClientErrorKind::FileChanged,
       "this file changed after it was checked: check it again"},
      {"the checked file changed in place", tampered, shown, ClientErrorKind::Artifact},
      {"the other file, checked again", other->path, test::checked_id_of(other->path), std::nullopt, "another plan"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path place = outbox / ("received-" + std::to_string(++round) + ".tuq");
    fs::copy_file(c.at_the_path, place);
    const fs::path into = inbox / std::to_string(round);
    fs::create_directories(into);
    service.clear_requests();
    std::vector<OpenStage> stages;
    auto opened = open_personal_file(
        bob->client, place, c.checked, OpenTarget{into}, [&](const OpenStage& stage) { stages.push_back(stage); },
        CancelSignal(), quick_polling);
    if (!c.refusal) {
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(read_text(opened->path), c.text);
      EXPECT_EQ(service.requests_to("POST", "/v1/personal/release").size(), 1U);
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), *c.refusal) << opened.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(opened.error().message(), c.text);
    }
    EXPECT_EQ(stages, std::vector<OpenStage>{stage::Verifying{}});
    EXPECT_TRUE(service.requests_to("POST", "/v1/personal/release").empty());
    EXPECT_TRUE(testing::names_in(into).empty());
  }
}

// Once the check has begun, the open reads only the file it opened: another
// valid file of the same sender renamed over the path at any later step is
// never read in its place, and the checked file's content is placed under
// its own name, for saving and for viewing alike. A change made in place to
// the checked bytes is tampering, refused as such, and places nothing.
TEST_F(PersonalSend, AFileRenamedOverOnceItsCheckBeganIsNotReadInItsPlace) {
  write_text(outbox / "plan.txt", "the plan");
  write_text(outbox / "other.txt", "another plan");
  write_text(outbox / "terms.txt", "look, don't keep");
  write_text(outbox / "other-terms.txt", "other terms");
  wire::FileRules view_only;
  view_only.view_only = true;
  auto plan = send(outbox / "plan.txt");
  auto other = send(outbox / "other.txt");
  auto terms = send(outbox / "terms.txt", view_only);
  auto other_terms = send(outbox / "other-terms.txt", view_only);
  ASSERT_TRUE(plan && other && terms && other_terms);
  enum class Change { renamed_over, changed_in_place };
  struct Case {
    const char* what;
    OpenStage at;
    Change change;
    bool view;
  };
  const std::vector<Case> cases = {
      {"renamed over as the signature is found valid", stage::SignatureValid{}, Change::renamed_over, false},
      {"renamed over while connecting", stage::Connecting{}, Change::renamed_over, false},
      {"renamed over while the service is asked", stage::CheckingAuthorization{}, Change::renamed_over, false},
      {"renamed over once access is approved", stage::AccessApproved{}, Change::renamed_over, false},
      {"renamed over as the decryption begins", stage::Decrypting{}, Change::renamed_over, false},
      {"changed in place as the decryption begins", stage::Decrypting{}, Change::changed_in_place, false},
      {"viewed, renamed over while connecting", stage::Connecting{}, Change::renamed_over, true},
      {"viewed, renamed over as the decryption begins", stage::Decrypting{}, Change::renamed_over, true},
      {"viewed, changed in place as the decryption begins", stage::Decrypting{}, Change::changed_in_place, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PersonalSendOutcome& checked = c.view ? *terms : *plan;
    const PersonalSendOutcome& swapped_in = c.view ? *other_terms : *other;
    const std::string n = std::to_string(++round);
    const fs::path place = outbox / ("received-" + n + ".tuq");
    const fs::path put_over = outbox / ("put-over-" + n + ".tuq");
    fs::copy_file(checked.path, place);
    fs::copy_file(swapped_in.path, put_over);
    const fs::path into = inbox / n;
    fs::create_directories(into);
    bool changed = false;
    const ProgressReporter change_at_stage = [&](const OpenStage& stage) {
      if (changed || stage.index() != c.at.index()) return;
      changed = true;
      if (c.change == Change::renamed_over) {
        fs::rename(put_over, place);
      } else {
        flip_last_byte_in_place(place);
      }
    };
    const std::size_t receipts = service.personal().opened_receipts().size();
    std::expected<std::string, ClientError> shown;
    if (c.view) {
      auto viewed = view_personal_file(bob->client, place, test::checked_id_of(place), change_at_stage, CancelSignal(),
                                       quick_polling);
      if (viewed) {
        EXPECT_EQ(viewed->file_name, "terms.txt");
        EXPECT_EQ(viewed->artifact_id, checked.artifact_id);
        shown = std::string(viewed->display_bytes.begin(), viewed->display_bytes.end());
      } else {
        shown = std::unexpected(std::move(viewed.error()));
      }
    } else {
      auto opened = open_personal_file(bob->client, place, test::checked_id_of(place), OpenTarget{into},
                                       change_at_stage, CancelSignal(), quick_polling);
      if (opened) {
        EXPECT_EQ(opened->artifact_id, checked.artifact_id);
        EXPECT_EQ(opened->manifest.files.front().name, "plan.txt");
        EXPECT_EQ(opened->path, into / "plan.txt");
        shown = read_text(opened->path);
      } else {
        shown = std::unexpected(std::move(opened.error()));
      }
    }
    ASSERT_TRUE(changed);
    if (c.change == Change::changed_in_place) {
      ASSERT_FALSE(shown);
      EXPECT_EQ(shown.error().kind(), ClientErrorKind::Artifact) << shown.error().message();
      EXPECT_TRUE(testing::names_in(into).empty());
      EXPECT_EQ(service.personal().opened_receipts().size(), receipts);
      continue;
    }
    ASSERT_TRUE(shown) << shown.error().message();
    EXPECT_EQ(*shown, c.view ? "look, don't keep" : "the plan");
    EXPECT_EQ(testing::names_in(into), c.view ? std::vector<std::string>{} : std::vector<std::string>{"plan.txt"});
    // The receipt names the checked file, and the path holds the other one now.
    ASSERT_EQ(service.personal().opened_receipts().size(), receipts + 1);
    EXPECT_EQ(service.personal().opened_receipts().back().artifact_id, checked.artifact_id);
    EXPECT_EQ(test::checked_id_of(place), test::checked_id_of(swapped_in.path));
  }
}

TEST_F(PersonalSend, LocalChecksComeBeforeAnyTraffic) {
  const fs::path input = outbox / "note.txt";
  write_text(input, "x");
  std::vector<std::string> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back("p" + std::to_string(i) + "@example.org");
  struct Case {
    const char* what;
    std::optional<std::int64_t> expires_at;
    std::vector<std::string> to;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"expiry this second", unix_now(), {"bob@example.org"}, "configuration error: expiry is in the past"},
      {"sixteen recipients", std::nullopt, sixteen, "configuration error: at most 15 recipients per file"},
      {"no recipient", std::nullopt, {" "}, "configuration error: add at least one recipient"},
  };
  for (const Case& c : cases) {
    service.clear_requests();
    auto sent = send(input, {.expires_at = c.expires_at}, c.to);
    ASSERT_FALSE(sent) << c.what;
    EXPECT_EQ(sent.error().message(), c.message) << c.what;
    EXPECT_TRUE(service.requests().empty()) << c.what;
  }
  // A future expiry passes. A minute ahead, not a second: under a sanitizer
  // on a busy machine the send itself can take longer than that.
  EXPECT_TRUE(send(input, {.expires_at = unix_now() + 60}));
  EXPECT_EQ(name_set(outbox), (std::set<std::string>{"note.tuq", "note.txt"}));
}

// A protected file's name that its disk cannot take (the input's name with
// ".tuq" is one byte too many) is refused before anything is read or sent,
// naming the output, so that the window can offer a shorter name.
TEST_F(PersonalSend, ANameTooLongForTheDiskIsRefusedBeforeAnyTraffic) {
  const fs::path input = outbox / std::string(252, 'n');
  write_text(input, "x");
  service.clear_requests();
  const testing::ReadWatch watch(input);
  auto sent = send(input);
  ASSERT_FALSE(sent);
  const fs::path output = outbox / (std::string(252, 'n') + ".tuq");
  EXPECT_EQ(sent.error().message(),
            "cannot write " + output.string() + ": the name is longer than its disk allows (256 bytes)");
  const auto* failed = sent.error().get_if<ClientError::Io>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->code, std::errc::filename_too_long);
  EXPECT_EQ(failed->where, output);
  EXPECT_FALSE(watch.touched());
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(PersonalSend, ARetiredDeviceKeyIsRefusedBeforeAnyLookup) {
  // Ana resets her keys on a second computer: this device's key is retired.
  Device other("ana-2");
  ASSERT_TRUE(create_account_by_email(other.paths(), other.store, testing::loopback_defaults(service),
                                      form("ana@example.org", testing::strong_password, false), ResetKeys{}, false));
  const fs::path input = outbox / "note.txt";
  write_text(input, "x");
  service.clear_requests();
  auto sent = send(input);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ClientErrorKind::SignedOut);
  EXPECT_EQ(sent.error().message(), device_key_not_active_message);
  EXPECT_TRUE(service.requests_to("GET", "/v1/directory").empty());
  EXPECT_EQ(name_set(outbox), (std::set<std::string>{"note.txt"}));
}

TEST_F(PersonalSend, AnExistingOutputIsKept) {
  const fs::path input = outbox / "note.txt";
  write_text(input, "first");
  auto first = send(input);
  ASSERT_TRUE(first) << first.error().message();
  const std::string first_bytes = read_text(first->path);

  write_text(input, "second");
  auto again = send(input);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ClientErrorKind::AlreadyExists);
  EXPECT_EQ(read_text(first->path), first_bytes);
  EXPECT_EQ(name_set(outbox), (std::set<std::string>{"note.tuq", "note.txt"}));
  // The service knows only the file that was written.
  EXPECT_EQ(service.requests_to("POST", "/v1/me/files").size(), 1U);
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
  const Case cases[] = {
      {"a file", outbox / "note.txt", false, outbox / "note.tuq"},
      {"a folder", outbox / "project", false, outbox / "project.tuq"},
      {"a view-only document", outbox / "terms.txt", true, outbox / "terms.tuq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(c.taken, "mine");
    service.clear_requests();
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
  EXPECT_EQ(name_set(outbox),
            (std::set<std::string>{"note.tuq", "note.txt", "project", "project.tuq", "terms.tuq", "terms.txt"}));
}

// A file that takes the output's name while the send writes is kept, and the
// send that could not write its own records nothing.
TEST_F(PersonalSend, AFileThatTakesTheNameMeanwhileIsKeptAndNothingIsRecorded) {
  const fs::path input = outbox / "note.txt";
  write_text(input, "x");
  service.clear_requests();
  int reached[2] = {-1, -1};
  int resume[2] = {-1, -1};
  ASSERT_EQ(::pipe2(reached, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(resume, O_CLOEXEC), 0);
  std::optional<std::expected<PersonalSendOutcome, ClientError>> sent;
  {
    // The send is held at its first write to the outbox until the name is taken.
    const test::WriteStall stall(outbox, 0, reached[1], resume[0]);
    std::thread sender([&] { sent = send(input); });
    pollfd ready{reached[0], POLLIN, 0};
    const bool held = ::poll(&ready, 1, 45000) == 1;
    if (held) write_text(outbox / "note.tuq", "theirs");
    const char go = 1;
    EXPECT_EQ(::write(resume[1], &go, 1), 1);
    sender.join();
    ASSERT_TRUE(held) << "the send never wrote";
  }
  for (const int end : {reached[0], reached[1], resume[0], resume[1]}) ::close(end);
  ASSERT_TRUE(sent);
  ASSERT_FALSE(*sent);
  EXPECT_EQ(sent->error().kind(), ClientErrorKind::AlreadyExists);
  EXPECT_EQ(read_text(outbox / "note.tuq"), "theirs");
  EXPECT_TRUE(service.requests_to("POST", "/v1/me/files").empty());
  EXPECT_EQ(name_set(outbox), (std::set<std::string>{"note.tuq", "note.txt"}));
}

TEST_F(PersonalSend, ARefusedUploadLeavesNothing) {
  const fs::path input = outbox / "note.txt";
  write_text(input, "x");
  test::ScriptedReply lost = test::scripted(200, "{}");
  lost.cut_off = true;
  struct Case {
    const char* what;
    test::ScriptedReply reply;
  };
  const Case cases[] = {
      {"a refusal", test::scripted(403, R"({"error":"forbidden","detail":"no uploads"})")},
      {"a reply lost on the way", lost},
      {"a reply that does not read", test::scripted(200, "not a file status")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service.script("POST", "/v1/me/files", {c.reply});
    auto sent = send(input);
    ASSERT_FALSE(sent);
    EXPECT_EQ(name_set(outbox), (std::set<std::string>{"note.txt"}));
  }
}

// A file sent on its own while it is still written is refused as that,
// sent normally or view-only, with nothing recorded and nothing left; the
// same file sent again once it is finished goes.
TEST_F(PersonalSend, AFileThatChangesWhileItIsReadIsNotSent) {
  struct Case {
    std::string label;
    bool view_only;
    std::function<void(const fs::path&)> change;
  };
  const auto grow = [](const fs::path& file) { std::ofstream(file, std::ios::app) << std::string(100'000, 'g'); };
  const auto shrink = [](const fs::path& file) { fs::resize_file(file, 10); };
  const auto rewrite = [](const fs::path& file) {
    std::fstream bytes(file, std::ios::in | std::ios::out);
    bytes.seekp(5);
    bytes << "changed";
  };
  const std::vector<Case> cases = {
      {"growing", false, grow},
      {"shrinking", false, shrink},
      {"written in place", false, rewrite},
      {"growing, view-only", true, grow},
      {"shrinking, view-only", true, shrink},
      {"written in place, view-only", true, rewrite},
  };
  const fs::path input = outbox / "download.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_text(input, std::string(300'000, 'a'));
    // Long ago, so that a write in the same tick of the clock still shows.
    const timespec long_ago[2] = {{.tv_sec = 1'000'000'000, .tv_nsec = 0}, {.tv_sec = 1'000'000'000, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, input.c_str(), long_ago, 0), 0);
    {
      const test::FirstRead changed_meanwhile(input, [&] { c.change(input); });
      auto sent = send(input, {.view_only = c.view_only});
      ASSERT_FALSE(sent);
      EXPECT_TRUE(changed_meanwhile.ran());
      EXPECT_EQ(sent.error().message(), input.string() +
                                            " changed while it was being packed (is it still being copied or "
                                            "written?). Wait until it is finished, then send again.");
    }
    EXPECT_TRUE(service.requests_to("POST", "/v1/me/files").empty());
    EXPECT_EQ(name_set(outbox), (std::set<std::string>{"download.txt"}));
  }
  auto sent = send(input);
  ASSERT_TRUE(sent) << sent.error().message();
}

// Whether `name` is one an unfinished file of ours has while it is written.
bool is_partial_name(const std::string& name) { return name.starts_with(".tuq-partial-") && name.size() == 19; }

// The protected file lies under its name only once the service knows it:
// while the service's answer to the upload is on its way, the finished file
// is unnamed, or under our own partial name where unnamed files are refused.
TEST_F(PersonalSend, TheFileIsNamedOnlyOnceTheServiceHasRecordedIt) {
  const fs::path input = outbox / "note.txt";
  write_text(input, "x");
  for (const bool unnamed_refused : {false, true}) {
    SCOPED_TRACE(unnamed_refused ? "unnamed files refused" : "unnamed files allowed");
    fs::remove(outbox / "note.tuq");
    service.hold_replies("POST", "/v1/me/files");
    std::optional<std::expected<PersonalSendOutcome, ClientError>> sent;
    std::set<std::string> while_held;
    std::vector<std::string> recorded_while_held;
    bool held = false;
    {
      std::optional<test::FaultShim> refuse;
      if (unnamed_refused) refuse.emplace(test::FaultCall::open_unnamed, outbox, EOPNOTSUPP);
      std::thread sender([&] { sent = send(input); });
      held = service.wait_for_held(std::chrono::seconds(60));
      while_held = name_set(outbox);
      recorded_while_held = service.personal().files_sent_by(ana->info.account);
      service.release_held();
      sender.join();
    }
    ASSERT_TRUE(held) << "the upload never reached the service";
    EXPECT_FALSE(while_held.contains("note.tuq"));
    while_held.erase("note.txt");
    EXPECT_EQ(while_held.size(), unnamed_refused ? 1U : 0U);
    for (const std::string& name : while_held) EXPECT_TRUE(is_partial_name(name)) << name;
    EXPECT_FALSE(recorded_while_held.empty());

    ASSERT_TRUE(sent);
    ASSERT_TRUE(*sent) << (*sent).error().message();
    EXPECT_EQ(name_set(outbox), (std::set<std::string>{"note.tuq", "note.txt"}));
    auto header = tuq::test::read_artifact_header_file(outbox / "note.tuq");
    ASSERT_TRUE(header);
    EXPECT_EQ(crypto::to_hex(header->header.artifact_id), (*sent)->artifact_id);
    EXPECT_TRUE(service.personal().file_rules((*sent)->artifact_id));
  }
}

// A send whose process is killed leaves no file under the final name, and
// any file left under a name of ours goes at the next start; whatever the
// service has recorded, no file lies in the outbox that it does not know.
TEST_F(PersonalSend, AKilledSendLeavesNoFinalName) {
  const fs::path input = outbox / "note.txt";
  write_text(input, std::string(1 << 20, 'n'));
  enum class KilledAt : std::uint8_t { packing, awaiting_the_service };
  struct Case {
    const char* what;
    KilledAt where;
    bool unnamed_refused;
  };
  // The program's notes of named work, which the next start sweeps.
  const auto notes = std::make_shared<const WorkNotes>(ana_device.folder.path() / "state" / "unfinished-work");
  fs::create_directories(notes->file().parent_path());
  keep_work_notes(notes);
  struct Forget {
    ~Forget() { keep_work_notes(nullptr); }
  } forget;
  const Case cases[] = {
      {"while packing", KilledAt::packing, false},
      {"while packing, unnamed files refused", KilledAt::packing, true},
      {"while the service's answer is on its way", KilledAt::awaiting_the_service, false},
      {"while the service's answer is on its way, unnamed files refused", KilledAt::awaiting_the_service, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> recorded_before = service.personal().files_sent_by(ana->info.account);
    if (c.where == KilledAt::awaiting_the_service) service.hold_replies("POST", "/v1/me/files");
    int reached[2] = {-1, -1};
    ASSERT_EQ(::pipe2(reached, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::optional<test::FaultShim> refuse;
      if (c.unnamed_refused) refuse.emplace(test::FaultCall::open_unnamed, outbox, EOPNOTSUPP);
      std::optional<test::WriteStall> stall;
      if (c.where == KilledAt::packing) stall.emplace(outbox, 1 << 18, reached[1]);
      (void)send(input);
      ::_exit(0);
    }
    bool held = false;
    if (c.where == KilledAt::packing) {
      pollfd ready{reached[0], POLLIN, 0};
      held = ::poll(&ready, 1, 60000) == 1;
    } else {
      held = service.wait_for_held(std::chrono::seconds(60));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    service.release_held();
    for (const int end : reached) ::close(end);
    ASSERT_TRUE(held) << "the send never got that far";

    std::set<std::string> left = name_set(outbox);
    EXPECT_FALSE(left.contains("note.tuq"));
    left.erase("note.txt");
    EXPECT_EQ(left.size(), c.unnamed_refused ? 1U : 0U);
    for (const std::string& name : left) EXPECT_TRUE(is_partial_name(name)) << name;
    sweep_noted_work(*notes);  // the next start
    EXPECT_EQ(name_set(outbox), (std::set<std::string>{"note.txt"}));
    // The service heard of the file only when the send got as far as the upload.
    const std::vector<std::string> recorded = service.personal().files_sent_by(ana->info.account);
    EXPECT_EQ(recorded.size(), recorded_before.size() + (c.where == KilledAt::awaiting_the_service ? 1U : 0U));
  }
  // Nothing stands in the way of the next try, and what it names is recorded.
  auto again = send(input);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(name_set(outbox), (std::set<std::string>{"note.tuq", "note.txt"}));
  EXPECT_TRUE(service.personal().file_rules(again->artifact_id));
}

TEST_F(PersonalSend, AFolderTravelsAsItsArchiveAndOpensAsAFolder) {
  const fs::path scratch = ana_device.folder.path() / "tmp";
  fs::create_directories(scratch);
  const char* previous = std::getenv("TMPDIR");
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("TMPDIR", scratch.c_str(), 1);
  const fs::path folder = outbox / "project";
  write_text(folder / "a.txt", "alpha");
  write_text(folder / "sub" / "b.txt", "beta");
  auto sent = send(folder);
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
  write_text(inbox / "note.txt", "already here");
  auto opened = open(sent->path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ClientErrorKind::AlreadyExists);
  EXPECT_EQ(read_text(inbox / "note.txt"), "already here");
  EXPECT_TRUE(service.personal().opened_receipts().empty());

  // A receipt that fails does not fail the open.
  fs::remove(inbox / "note.txt");
  service.script("POST", "/v1/personal/opened", {test::scripted(503, "")});
  auto second = open(sent->path);
  EXPECT_TRUE(second) << second.error().message();
}

// Someone who can write the folder above the person's inbox swaps the inbox,
// or that folder, for one anyone may write while a personal open runs, after
// the service released the file: the open goes on into the folder it
// checked, wherever that is now, and nothing lands in the one put in its place.
TEST_F(PersonalSend, AFolderSwappedDuringAPersonalOpenReceivesNothing) {
  enum class Held : std::uint8_t { decrypting, named };
  struct Case {
    const char* label;
    Held held;
    bool above;  // the folder above the inbox is swapped, else the inbox
  };
  const Case cases[] = {
      {"while it is decrypted, the inbox swapped", Held::decrypting, false},
      {"as it is named, the folder above swapped", Held::named, true},
  };
  const std::string content(300000, 'q');
  const fs::path shared = bob_device.folder.path() / "shared";
  const fs::path into = shared / "inbox";
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(shared);
    fs::remove_all(shared.string() + "-aside");
    fs::create_directories(into);
    fs::permissions(into, fs::perms::owner_all);
    const fs::path input = outbox / ("big-" + std::to_string(++index) + ".bin");
    write_text(input, content);
    auto sent = send(input);
    ASSERT_TRUE(sent) << sent.error().message();

    int reached[2] = {-1, -1};
    int resume[2] = {-1, -1};
    ASSERT_EQ(::pipe2(reached, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(resume, O_CLOEXEC), 0);
    std::optional<std::expected<OpenedFile, ClientError>> opened;
    {
      std::optional<test::WriteStall> write;
      std::optional<test::CallStall> call;
      if (c.held == Held::decrypting) {
        write.emplace(into, content.size() / 2, reached[1], resume[0]);
      } else {
        call.emplace(test::StalledCall::link, into, reached[1], resume[0]);
      }
      std::thread opener([&] {
        opened = open_personal_file(bob->client, sent->path, test::checked_id_of(sent->path), OpenTarget{into}, {},
                                    CancelSignal(), quick_polling);
      });
      pollfd ready{reached[0], POLLIN, 0};
      const bool held = ::poll(&ready, 1, 300000) == 1;
      if (held) {
        const fs::path moved = c.above ? shared : into;
        fs::rename(moved, moved.string() + "-aside");
        for (const fs::path& folder : {shared, into}) {
          if (fs::exists(folder)) continue;
          EXPECT_EQ(::mkdir(folder.c_str(), 0777), 0);
          EXPECT_EQ(::chmod(folder.c_str(), 0777), 0);
        }
      }
      const char go = 1;
      EXPECT_EQ(::write(resume[1], &go, 1), 1);
      opener.join();
      ASSERT_TRUE(held) << "the open never reached the step";
    }
    for (const int end : {reached[0], reached[1], resume[0], resume[1]}) ::close(end);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(*opened) << (*opened).error().message();
    EXPECT_TRUE(testing::names_in(into).empty()) << "written into the folder put in its place";
    const fs::path checked =
        c.above ? fs::path(shared.string() + "-aside") / "inbox" : fs::path(into.string() + "-aside");
    EXPECT_EQ((*opened)->path, checked / input.filename());
    EXPECT_EQ(read_text(checked / input.filename()), content);
  }
}

TEST_F(PersonalSend, ViewOnlyDocumentsAndTheirKeptCopies) {
  const fs::path folder = outbox / "folder";
  write_text(folder / "a.txt", "a");
  wire::FileRules rules;
  rules.view_only = true;
  rules.allow_share_requests = true;
  auto refused = send(folder, rules);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), view_input_not_a_file_text);
  EXPECT_EQ(name_set(outbox), (std::set<std::string>{"folder"}));

  const fs::path input = outbox / "terms.txt";
  write_text(input, "look, don't keep");
  auto sent = send(input, rules);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->path, outbox / "terms.tuq");
  auto header = tuq::test::read_artifact_header_file(sent->path);
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->header.view_only);

  // Saving is refused until the sender allows a copy, and nothing is written.
  auto early = open(sent->path);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "access denied: this file is view-only; the sender hasn't allowed sharing");
  EXPECT_FALSE(fs::exists(inbox) && !fs::is_empty(inbox));

  const std::string path = share_request_path(header->header.artifact_id);
  ASSERT_TRUE(send_share_request(bob->client, HttpMethod::Post, path));
  const auto waiting = service.personal().pending_requests(ana->info.account);
  ASSERT_EQ(waiting.size(), 1U);
  ASSERT_TRUE(answer_access_request(ana->client, crypto::to_hex(waiting[0].request_id), RequestAnswer::approve));

  // A package without an original keeps its display document under the file's name.
  auto kept = open(sent->path);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->path, inbox / "terms.txt");
  EXPECT_EQ(read_text(kept->path), "look, don't keep");
  ASSERT_EQ(kept->manifest.files.size(), 1U);
  EXPECT_EQ(kept->manifest.files[0].size, 16U);
  EXPECT_FALSE(kept->manifest.files[0].content_type);
  EXPECT_EQ(service.personal().opened_receipts().size(), 1U);
}

}  // namespace
}  // namespace tuq::client

// Every rule the file page shows as in force is enforced by the service: a
// file sent through the client, its rules changed as the sender's page
// changes them, opened by each recipient against the development service.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "client/checked_file.hpp"
#include "personal_fixture.hpp"
#include "scratch_folder.hpp"
#include "tuq/client/account/personal_account_requests.hpp"
#include "tuq/client/account/personal_request.hpp"
#include "tuq/client/open/opened_receipt.hpp"
#include "tuq/client/open/personal_open.hpp"
#include "tuq/client/open/personal_release.hpp"
#include "tuq/client/send/personal_send.hpp"
#include "tuq/client/service/wall_clock.hpp"
#include "tuq/client/view/share_request.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;
namespace wire = protocol::wire;
using testing::Device;
using testing::quick_polling;

// How an open ended: the text of its refusal, or nothing when the file opened.
using OpenOutcome = std::optional<std::string>;

// The same text stands for a revoked file, a revoked recipient and a passed expiry; the tests
// compare whole messages, so a change of wording at the service shows up here.
constexpr std::string_view ended = "access denied: artifact expired or revoked";
constexpr std::string_view already = "access denied: already opened (this file can be opened once)";

// Ana sends, Bob and Cleo receive. The tests run their rows against one service and one set of
// accounts, so the helpers number their files and folders to keep the rows apart.
class PersonalRules : public testing::PersonalAccounts {
 protected:
  void SetUp() override {
    ana.emplace(sign_up(ana_device, "ana@example.org"));
    bob.emplace(sign_up(bob_device, "bob@example.org"));
    cleo.emplace(sign_up(cleo_device, "cleo@example.org"));
    fs::create_directories(ana_device.folder.path() / "outbox");
  }

  // Each file goes to both Bob and Cleo, so that a rule aimed at one can be checked against the
  // other. The counter gives plan-1.txt, then plan-2.txt: an output name taken by an earlier row
  // would make the send fail.
  PersonalSendOutcome send(const wire::FileRules& rules) {
    const fs::path input = ana_device.folder.path() / "outbox" / ("plan-" + std::to_string(++sent_) + ".txt");
    testing::write_text(input, "the plan");
    auto sent = send_personal_file(ana->client,
                                   {.input = input, .to = {"bob@example.org", "cleo@example.org"}, .rules = rules});
    EXPECT_TRUE(sent) << sent.error().message();
    return std::move(*sent);
  }

  // Each open places into a folder of its own: a name taken by an earlier
  // open would end it before the service is asked.
  OpenOutcome open(const InstalledAccount& who, Device& device, const fs::path& file) {
    const fs::path inbox = device.folder.path() / ("inbox-" + std::to_string(++opened_));
    fs::create_directories(inbox);
    auto opened = open_personal_file(who.client, file, test::checked_id_of(file), OpenTarget{inbox}, {}, CancelSignal(),
                                     quick_polling);
    if (!opened) return opened.error().message();
    return std::nullopt;
  }

  // The edit sets just the fields to change on an otherwise default request. The assertions need a
  // void function and leave only this helper when they fail: the failure is recorded, but the
  // calling row goes on.
  void change(const PersonalSendOutcome& sent, const std::function<void(wire::UpdateFileRequest&)>& edit) {
    wire::UpdateFileRequest request;
    edit(request);
    std::array<std::uint8_t, 16> id{};
    // The outcome carries the id as hex text, while the request takes its 16 raw bytes, so 32
    // digits are expected.
    ASSERT_TRUE(json::hex_decode_into(sent.artifact_id, id));
    auto changed = change_sent_file(ana->client, id, request);
    ASSERT_TRUE(changed) << changed.error().message();
  }

  // Bob opens while the sender answers his request as soon as it waits.
  OpenOutcome open_answered(const fs::path& file, RequestAnswer answer) {
    // The open blocks until the sender answers, so it runs on a thread of its own while this one
    // plays the sender. The lambda borrows the arguments by reference, which holds because the
    // result is collected before returning.
    auto opening = std::async(std::launch::async, [&] { return open(*bob, bob_device, file); });
    // Asks every 10 ms for up to 60 seconds, so an open that fails before it makes a request ends
    // the wait instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<wire::ApprovalRequest> waiting;
    while (waiting.empty() && std::chrono::steady_clock::now() < deadline) {
      waiting = service.personal().pending_requests(ana->info.account);
      if (waiting.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(waiting.size(), 1U);
    // After a timeout the list is empty and has no first element to answer. The function returns a
    // value, so it cannot use a fatal assertion to stop here.
    if (!waiting.empty()) {
      EXPECT_TRUE(answer_access_request(ana->client, crypto::to_hex(waiting[0].request_id), answer));
    }
    return opening.get();
  }

  Device cleo_device{"cleo"};
  // Optional because the accounts exist only once SetUp has signed them up.
  std::optional<InstalledAccount> ana;
  std::optional<InstalledAccount> bob;
  std::optional<InstalledAccount> cleo;
  int sent_ = 0;
  int opened_ = 0;
};

// Each row sends a fresh file, applies the sender's change, then compares Bob's open and, where
// given, Cleo's with the expected outcome.
TEST_F(PersonalRules, EachRuleTheSenderSetsHoldsAtTheService) {
  struct Case {
    std::string_view name;
    wire::FileRules rules;
    // What the sender does after sending, as the file page does it.
    std::function<void(const PersonalSendOutcome&)> then;
    // Bob's open; the plain one unless the row says otherwise.
    std::function<OpenOutcome(const PersonalSendOutcome&)> bob_opens;
    // Empty means that Bob's open must succeed; otherwise this is the exact refusal.
    OpenOutcome bob;
    // Cleo's open after Bob's; not tried when absent.
    std::optional<OpenOutcome> cleo;
  };
  const auto nothing = [](const PersonalSendOutcome&) {};
  const auto plain = [this](const PersonalSendOutcome& sent) { return open(*bob, bob_device, sent.path); };
  // The last two values of a row are Bob's outcome and Cleo's. For Cleo, std::nullopt skips her
  // open, while OpenOutcome{} tries it and expects it to succeed.
  const Case cases[] = {
      {"no rule: both open", {}, nothing, plain, std::nullopt, OpenOutcome{}},
      {"revoked for everyone",
       {},
       [this](const PersonalSendOutcome& sent) { change(sent, [](auto& request) { request.revoke = true; }); },
       plain,
       std::string(ended),
       OpenOutcome{std::string(ended)}},
      {"one recipient revoked: the other still opens",
       {},
       [this](const PersonalSendOutcome& sent) {
         // Only Bob's account is named, so Cleo's open of the same file must still succeed.
         change(sent, [this](auto& request) { request.revoke_recipients = {bob->info.account}; });
       },
       plain,
       std::string(ended),
       OpenOutcome{}},
      {"expiry moved into the past",
       {.expires_at = unix_now() + 3600},
       [this](const PersonalSendOutcome& sent) {
         // The send itself refuses an expiry that has passed, so the file goes out with an hour
         // left and the expiry is then moved to 60 seconds ago.
         change(sent, [](auto& request) { request.expires_at = unix_now() - 60; });
       },
       plain,
       std::string(ended),
       OpenOutcome{std::string(ended)}},
      {"one-time: once for each person",
       {.one_time = true},
       [this](const PersonalSendOutcome& sent) { EXPECT_EQ(open(*bob, bob_device, sent.path), std::nullopt); },
       plain,
       std::string(already),
       OpenOutcome{}},
      {"made one-time after sending",
       {},
       [this](const PersonalSendOutcome& sent) {
         // This open happens before the rule exists and must still count: Bob's next one is
         // refused as already opened, while Cleo, who has not opened the file, gets her one.
         EXPECT_EQ(open(*bob, bob_device, sent.path), std::nullopt);
         change(sent, [](auto& request) { request.one_time = true; });
       },
       plain,
       std::string(already),
       OpenOutcome{}},
      {"approval declined",
       {.require_approval = true},
       nothing,
       [this](const PersonalSendOutcome& sent) { return open_answered(sent.path, RequestAnswer::decline); },
       std::string("access denied: the sender declined"),
       std::nullopt},
      {"approval given",
       {.require_approval = true},
       nothing,
       [this](const PersonalSendOutcome& sent) { return open_answered(sent.path, RequestAnswer::approve); },
       std::nullopt,
       std::nullopt},
      {"view-only: no copy without the sender's leave",
       {.view_only = true, .allow_share_requests = true},
       nothing,
       plain,
       std::string("access denied: this file is view-only; the sender hasn't allowed sharing"),
       OpenOutcome{std::string("access denied: this file is view-only; the sender hasn't allowed sharing")}},
      {"view-only: a copy for the one the sender let keep it",
       {.view_only = true, .allow_share_requests = true},
       [this](const PersonalSendOutcome& sent) {
         std::array<std::uint8_t, 16> id{};
         ASSERT_TRUE(json::hex_decode_into(sent.artifact_id, id));
         ASSERT_TRUE(send_share_request(bob->client, HttpMethod::Post, share_request_path(id)));
         const auto waiting = service.personal().pending_requests(ana->info.account);
         // Exactly one request may wait, or the first could belong to another row's file. The
         // approval rows above have had theirs answered by now.
         ASSERT_EQ(waiting.size(), 1U);
         ASSERT_TRUE(answer_access_request(ana->client, crypto::to_hex(waiting[0].request_id), RequestAnswer::approve));
       },
       plain,
       std::nullopt,
       OpenOutcome{std::string("access denied: this file is view-only; the sender hasn't allowed sharing")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PersonalSendOutcome sent = send(c.rules);
    // The order matters: the sender's change comes before both opens, and Cleo opens after Bob,
    // which shows that his one-time open does not use up hers.
    c.then(sent);
    EXPECT_EQ(c.bob_opens(sent), c.bob);
    if (c.cleo) {
      EXPECT_EQ(open(*cleo, cleo_device, sent.path), *c.cleo);
    }
  }
}

// A request waits for the sender only while its requester may still open the
// file: once their access has ended it is no longer listed, and approving it
// anyway is refused with the reason their open is refused for, so that the
// sender is not told "Approved." of an approval that lets nobody in.
TEST_F(PersonalRules, ARequestWaitsOnlyWhileItsRequesterMayOpenTheFile) {
  struct Case {
    std::string_view name;
    wire::FileRules rules;
    // What ends Bob's access after he asked.
    std::function<void(const PersonalSendOutcome&)> end;
    std::string refused;
  };
  // A share request serves as the waiting request: it is posted and returns, so unlike an approval
  // it needs no open held on another thread while Bob's access is ended.
  const wire::FileRules viewed{.view_only = true, .allow_share_requests = true};
  const Case cases[] = {
      {"Bob's access revoked", viewed,
       [this](const PersonalSendOutcome& sent) {
         change(sent, [this](auto& request) { request.revoke_recipients = {bob->info.account}; });
       },
       std::string(ended)},
      {"the file revoked", viewed,
       [this](const PersonalSendOutcome& sent) { change(sent, [](auto& request) { request.revoke = true; }); },
       std::string(ended)},
      {"the file expired",
       {.expires_at = unix_now() + 3600, .view_only = true, .allow_share_requests = true},
       [this](const PersonalSendOutcome& sent) {
         change(sent, [](auto& request) { request.expires_at = unix_now() - 60; });
       },
       std::string(ended)},
      {"a one-time file Bob has viewed",
       {.one_time = true, .view_only = true, .allow_share_requests = true},
       [this](const PersonalSendOutcome& sent) {
         // Bob views the file without placing a copy. The report takes the release's result, so
         // the assertion must come first: a failed release has no value to pass on.
         auto viewing = release_personal_file(bob->client, sent.path, test::checked_id_of(sent.path), {},
                                              CancelSignal(), true, quick_polling);
         ASSERT_TRUE(viewing) << viewing.error().message();
         report_opened(bob->client, *viewing);
       },
       std::string(already)},
  };
  // Fetches the list through Ana's signed request, as the sender's client would. A failed fetch
  // gives an empty list, which would look like "no longer listed", so the expectation inside
  // records the failure.
  const auto listed = [this] {
    auto waiting = signed_personal_request(ana->client, HttpMethod::Get, "/v1/me/requests", std::nullopt,
                                           wire::decode_approval_requests);
    EXPECT_TRUE(waiting) << waiting.error().message();
    return waiting ? *waiting : std::vector<wire::ApprovalRequest>{};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PersonalSendOutcome sent = send(c.rules);
    std::array<std::uint8_t, 16> id{};
    ASSERT_TRUE(json::hex_decode_into(sent.artifact_id, id));
    // Bob has to ask while he still has access; only then does the row end it.
    ASSERT_TRUE(send_share_request(bob->client, HttpMethod::Post, share_request_path(id)));
    // Kept for the request's id, which is still needed once the service no longer lists the
    // request.
    const auto waiting = listed();
    ASSERT_EQ(waiting.size(), 1U);
    c.end(sent);
    EXPECT_TRUE(listed().empty());
    auto approved = answer_access_request(ana->client, crypto::to_hex(waiting[0].request_id), RequestAnswer::approve);
    // Fatal, since the next lines read the error, which exists only when the approval was refused.
    ASSERT_FALSE(approved);
    EXPECT_EQ(approved.error().kind(), ClientErrorKind::Denied);
    EXPECT_EQ(approved.error().message(), c.refused);
    // Declining what lets nobody in is no harm, and still answers it.
    EXPECT_TRUE(answer_access_request(ana->client, crypto::to_hex(waiting[0].request_id), RequestAnswer::decline));
  }
}

}  // namespace
}  // namespace tuq::client

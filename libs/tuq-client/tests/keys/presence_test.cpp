#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "client/fake_clock.hpp"
#include "client/fake_presence_prompt.hpp"
#include "tuq/client/keys/presence.hpp"

namespace tuq::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakePresencePrompt;

struct PresenceFixture : ::testing::Test {
  FakeClock clock;
  std::shared_ptr<FakePresencePrompt> prompt = std::make_shared<FakePresencePrompt>();
  std::shared_ptr<PresenceLock> lock = std::make_shared<PresenceLock>(prompt, 900s, clock);

  std::expected<void, ClientError> confirm(bool force = false) { return presence_confirm(*lock, force, "seal a file"); }
};

TEST_F(PresenceFixture, StartsLockedAndPromptsOnce) {
  EXPECT_FALSE(presence_is_fresh(*lock));
  ASSERT_TRUE(confirm());
  EXPECT_EQ(prompt->calls(), 1);
  EXPECT_TRUE(presence_is_fresh(*lock));
  EXPECT_EQ(prompt->reasons().front(), "seal a file");
}

TEST_F(PresenceFixture, FreshConfirmationSlidesForwardButForcedReasonsAskAgain) {
  ASSERT_TRUE(confirm());
  clock.advance(1s);
  ASSERT_TRUE(confirm());
  EXPECT_EQ(prompt->calls(), 1);
  // The second action moved the confirmation: 899 s after it the lock is still fresh.
  clock.advance(899s);
  EXPECT_TRUE(presence_is_fresh(*lock));
  ASSERT_TRUE(confirm(/*force=*/true));
  EXPECT_EQ(prompt->calls(), 2);
}

TEST_F(PresenceFixture, ElapsedTimeEqualToTheIntervalIsStale) {
  ASSERT_TRUE(confirm());
  clock.advance(900s - 1ns);
  EXPECT_TRUE(presence_is_fresh(*lock));
  clock.advance(1ns);
  EXPECT_FALSE(presence_is_fresh(*lock));
  ASSERT_TRUE(confirm());
  EXPECT_EQ(prompt->calls(), 2);
}

TEST_F(PresenceFixture, FailedPromptsLockAndPassTheirErrorOn) {
  struct Case {
    const char* name;
    FakePresencePrompt::Answer answer;
    std::string text;
  };
  const Case cases[] = {
      {"refused", FakePresencePrompt::Answer::No, "not confirmed: confirm it's you to continue"},
      {"timed out", FakePresencePrompt::Answer::TimeOut, "not confirmed: confirm it's you to continue"},
      {"cannot start", FakePresencePrompt::Answer::CannotStart, "can't ask to confirm it's you: unavailable"},
  };
  for (const Case& c : cases) {
    prompt->answer_with(FakePresencePrompt::Answer::Yes);
    ASSERT_TRUE(confirm()) << c.name;
    prompt->answer_with(c.answer);
    auto forced = confirm(/*force=*/true);
    ASSERT_FALSE(forced) << c.name;
    EXPECT_EQ(forced.error().message(), c.text) << c.name;
    EXPECT_FALSE(presence_is_fresh(*lock)) << c.name;
    // Locked now: a non-forced action prompts again.
    const int before = prompt->calls();
    prompt->answer_with(FakePresencePrompt::Answer::Yes);
    ASSERT_TRUE(confirm()) << c.name;
    EXPECT_EQ(prompt->calls(), before + 1) << c.name;
  }
}

TEST_F(PresenceFixture, LockNowAndShorterIntervalMakeTheNextActionPrompt) {
  ASSERT_TRUE(confirm());
  relock_presence(*lock);
  EXPECT_FALSE(presence_is_fresh(*lock));

  ASSERT_TRUE(confirm());
  clock.advance(120s);
  set_relock_interval(*lock, 60s);
  EXPECT_FALSE(presence_is_fresh(*lock));
  set_relock_interval(*lock, 600s);
  EXPECT_TRUE(presence_is_fresh(*lock));
}

TEST_F(PresenceFixture, RequirePresenceWithoutALockPassesEvenWhenForced) {
  EXPECT_TRUE(require_presence(nullptr, presence_reasons::change_password).get());
  EXPECT_TRUE(require_presence(nullptr, presence_reasons::seal_file).get());
  EXPECT_EQ(prompt->calls(), 0);
}

TEST_F(PresenceFixture, AsynchronousConfirmationPromptsOffTheCallersThreadAndAnswersFreshAtOnce) {
  const auto caller = std::this_thread::get_id();
  std::thread::id prompted_on;
  prompt->while_prompting([&] { prompted_on = std::this_thread::get_id(); });
  ASSERT_TRUE(require_presence(lock, presence_reasons::view_file).get());
  EXPECT_NE(prompted_on, caller);

  auto fresh = confirm_presence(lock, presence_reasons::open_file);
  EXPECT_EQ(fresh.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(fresh.get());
  EXPECT_EQ(prompt->calls(), 1);

  prompt->answer_with(FakePresencePrompt::Answer::No);
  auto refused = confirm_presence(lock, presence_reasons::approve_request).get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientErrorKind::NotConfirmed);
  EXPECT_FALSE(presence_is_fresh(*lock));
}

TEST_F(PresenceFixture, ConcurrentCallersOnAStaleLockEachPromptAndNoneHoldsTheLockWhilePrompting) {
  // Both prompts must be showing at the same time; a lock held across the
  // prompt would keep the second caller out and the barrier would never open.
  std::barrier both_prompting(2);
  prompt->while_prompting([&] { both_prompting.arrive_and_wait(); });
  auto first = confirm_presence(lock, presence_reasons::send_file);
  auto second = confirm_presence(lock, presence_reasons::send_file);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(prompt->calls(), 2);
  EXPECT_TRUE(presence_is_fresh(*lock));
}

TEST(PresenceReasons, ForcedExactlyForTheReasonsThatAlwaysAskAgain) {
  namespace r = presence_reasons;
  const PresenceReason not_forced[] = {r::seal_file,        r::open_file,   r::send_file,        r::view_file,
                                       r::ask_to_keep_file, r::revoke_file, r::change_recipients};
  const PresenceReason forced[] = {r::approve_request,           r::change_password,
                                   r::create_org_signing_key,    r::change_org_key_status,
                                   r::switch_org_encryption_key, r::change_presence_settings,
                                   r::import_signing_key,        r::make_agent_encryption_key,
                                   r::save_key_backup,           r::remove_keys};
  for (const auto& reason : not_forced) EXPECT_FALSE(reason.forced) << reason.text;
  for (const auto& reason : forced) EXPECT_TRUE(reason.forced) << reason.text;
}

// A verification facility that answers as scripted and counts its calls.
class ScriptedVerifier final : public UserVerifier {
 public:
  enum class Script { Verify, Refuse, CannotStart, Never, Throw };
  explicit ScriptedVerifier(Script script) : script_(script) {}

  std::expected<Answer, std::string> verify(const std::string& title, const std::string& message,
                                            std::stop_token stop) override {
    {
      std::lock_guard guard(mutex_);
      ++calls_;
      title_ = title;
      message_ = message;
    }
    switch (script_) {
      case Script::Verify: return Answer::Verified;
      case Script::Refuse: return Answer::Refused;
      case Script::CannotStart: return std::unexpected(std::string("not configured"));
      case Script::Throw: throw std::runtime_error("facility crashed");
      case Script::Never: break;
    }
    // Answers "yes" only after the waiting side gave up: too late to count.
    std::mutex wait_mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(wait_mutex);
    stopped.wait(lock, stop, [] { return false; });
    late_answer_sent_ = true;
    return Answer::Verified;
  }

  int calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  std::string message() {
    std::lock_guard guard(mutex_);
    return message_;
  }
  std::string title() {
    std::lock_guard guard(mutex_);
    return title_;
  }
  std::atomic<bool> late_answer_sent_{false};

 private:
  Script script_;
  std::mutex mutex_;
  int calls_ = 0;
  std::string title_;
  std::string message_;
};

// Waits on another thread's progress get seconds, however busy the machine;
// only a wait whose running out is the point of the test is short.
constexpr auto generous = std::chrono::seconds(30);
// A wait the verifier cannot outlast within the test's own time limit: an
// outcome other than success under it is the verifier's answer, never a
// time-out.
constexpr auto never_runs_out = std::chrono::hours(1);

bool eventually(const std::function<bool()>& happened) {
  const auto deadline = std::chrono::steady_clock::now() + generous;
  while (!happened()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(PromptUserPresence, OutcomesOfTheVerification) {
  using Script = ScriptedVerifier::Script;
  struct Case {
    const char* name;
    Script script;
    std::chrono::nanoseconds wait;
    std::optional<std::string> error;
    bool stopped_waiting;  // the facility was told to stop before it answered
  };
  const Case cases[] = {
      {"verified", Script::Verify, never_runs_out, std::nullopt, false},
      {"refused", Script::Refuse, never_runs_out, "not confirmed: confirm it's you to continue", false},
      {"cannot start", Script::CannotStart, never_runs_out, "can't ask to confirm it's you: not configured", false},
      {"facility failed without answering", Script::Throw, never_runs_out,
       "not confirmed: confirm it's you to continue", false},
      // The wait is shortened here; the product waits presence_wait.
      {"no answer in time", Script::Never, 50ms, "not confirmed: confirm it's you to continue", true},
  };
  for (const Case& c : cases) {
    auto verifier = std::make_shared<ScriptedVerifier>(c.script);
    auto result = prompt_user_presence(verifier, "open a file", c.wait);
    // A short wait may run out before the verifier's thread even started;
    // the stop it then sees is the proof that it was asked and let go.
    if (c.stopped_waiting) {
      ASSERT_TRUE(eventually([&] { return verifier->late_answer_sent_.load(); })) << c.name;
    }
    EXPECT_EQ(verifier->late_answer_sent_, c.stopped_waiting) << c.name;
    EXPECT_EQ(verifier->calls(), 1) << c.name;
    if (!c.error) {
      EXPECT_TRUE(result) << c.name;
      EXPECT_EQ(verifier->title(), "Quillora");
      EXPECT_EQ(verifier->message(), "open a file");
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), *c.error) << c.name;
    }
  }
}

// The desktop prompt in small: the system verification with a short wait.
class ShortWaitPrompt final : public PresencePrompt {
 public:
  explicit ShortWaitPrompt(std::shared_ptr<UserVerifier> verifier) : verifier_(std::move(verifier)) {}
  std::expected<void, ClientError> confirm(std::string_view reason) override {
    return prompt_user_presence(verifier_, reason, 10ms);
  }

 private:
  std::shared_ptr<UserVerifier> verifier_;
};

TEST(PromptUserPresence, AnswerAfterTheWaitChangesNothing) {
  auto verifier = std::make_shared<ScriptedVerifier>(ScriptedVerifier::Script::Never);
  PresenceLock lock(std::make_shared<ShortWaitPrompt>(verifier), 900s);
  auto result = presence_confirm(lock, false, "open a file");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ClientErrorKind::NotConfirmed);
  // The waiting side asked the facility to stop; its late "yes" goes nowhere.
  ASSERT_TRUE(eventually([&] { return verifier->late_answer_sent_.load(); }));
  EXPECT_FALSE(presence_is_fresh(lock));
}

TEST(PromptUserPresence, LongReasonIsCutAtACharacterBoundary) {
  // 1023 ASCII bytes then a two-byte character: the cut may not split it.
  std::string reason(1023, 'a');
  reason += "\xC3\xA9tail";
  auto verifier = std::make_shared<ScriptedVerifier>(ScriptedVerifier::Script::Verify);
  ASSERT_TRUE(prompt_user_presence(verifier, reason, never_runs_out));
  EXPECT_EQ(verifier->message(), std::string(1023, 'a'));

  EXPECT_EQ(cut_at_char_boundary("\xE2\x82\xAC\xE2\x82\xAC", 5), "\xE2\x82\xAC");
  EXPECT_EQ(cut_at_char_boundary("short", 1024), "short");
  EXPECT_EQ(cut_at_char_boundary(std::string(1024, 'b'), 1024).size(), 1024u);
}

TEST(PromptUserPresence, WithoutASystemBusPolkitCannotBeAskedAndSaysSoAtOnce) {
  // No system bus here (none on build machines; pointed nowhere for certain):
  // the prompt must fail as "can't ask", never hang or pass.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tuq-test-system-bus", 1);
  auto result = prompt_user_presence("open a file");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "can't ask to confirm it's you: unavailable");
}

}  // namespace
}  // namespace tuq::client

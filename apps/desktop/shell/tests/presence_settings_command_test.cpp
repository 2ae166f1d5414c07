// `set_presence` as the settings screen calls it: which changes must be
// confirmed first (only those that weaken the protection while asking is on),
// what a refusal leaves (nothing), and what a change does at once: the saved
// preferences, the lock's interval and a client that asks or does not.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shell_fixture.hpp"

namespace tuq::shell {
namespace {

using testing::read_text;

namespace fs = std::filesystem;
using client::testing::FakePresencePrompt;
using testing::ShellFixture;

// The tests send `set_presence` as JSON text through a ShellFixture and compare what comes back
// with what was left behind. Evidence comes from the answer, which starts with "ok " or "err ",
// from the fake prompt's record of reasons and calls, from desktop.json beside the config file,
// and from `presence_active` in the state. Starting preferences have to be in place before the
// call, because whether a change is weaker depends on what is stored at that moment.
constexpr std::string_view presence_reason = "change when you're asked to confirm it's you";

// Returns the raw answer, so callers match on text. The minutes are unsigned and written out in
// full, so even 4294967295 reaches the command as that number.
std::string call_set(ShellFixture& f, bool on, std::uint32_t minutes) {
  return f.call(
      "set_presence", "main",
      std::string("{\"on\":") + (on ? "true" : "false") + ",\"relockMinutes\":" + std::to_string(minutes) + "}");
}

// Writes the preferences directly, so no prompt is recorded and values the command refuses, such
// as 500 minutes, can be stored. An empty optional leaves the preference unset.
void store_settings(ShellFixture& f, std::optional<bool> ask, std::optional<std::uint32_t> minutes) {
  f.app->preferences.with([&](app::Prefs& prefs) {
    prefs.ask_presence = ask;
    prefs.relock_minutes = minutes;
  });
}

TEST(PresenceSettingsCommand, OnlyAWeakerSettingWhileAskingIsOnIsConfirmedFirst) {
  struct Case {
    std::string_view name;
    std::optional<bool> ask;  // stored before
    std::optional<std::uint32_t> minutes;
    bool on;  // asked for
    std::uint32_t relock;
    bool confirmed_first;
  };
  // An unset `ask` counts as on, and unset minutes count as 15: from there 15 passes unasked while
  // 16 is confirmed. Switching off is confirmed even with a shorter interval (15 to 1), but with
  // asking already off, going from 15 to 240 needs no prompt.
  const Case cases[] = {
      {"shorter interval", true, 15, true, 5, false},
      {"longer interval", true, 15, true, 30, true},
      {"asking switched off", true, 15, false, 15, true},
      {"asking switched off, shorter", std::nullopt, 15, false, 1, true},
      {"the same again", true, 15, true, 15, false},
      {"switched on, longest interval", false, 15, true, 240, false},
      {"stays off, longer", false, 15, false, 240, false},
      {"default interval, 15 minutes", std::nullopt, std::nullopt, true, 15, false},
      {"default interval, 16 minutes", std::nullopt, std::nullopt, true, 16, true},
      {"default interval, 30 minutes", std::nullopt, std::nullopt, true, 30, true},
      {"stored minutes out of range count as the default", true, 500, true, 15, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellFixture f;
    store_settings(f, c.ask, c.minutes);
    const std::string answer = call_set(f, c.on, c.relock);
    ASSERT_TRUE(answer.starts_with("ok {\"configured\":false,")) << answer;
    // Comparing the whole list checks the wording and the number of prompts together: exactly one,
    // or none.
    EXPECT_EQ(f.prompt->reasons(),
              c.confirmed_first ? std::vector<std::string>{std::string(presence_reason)} : std::vector<std::string>{});
    // The state answered holds the new settings.
    const std::string settings = std::string("\"ask_presence\":") + (c.on ? "true" : "false") +
                                 ",\"relock_minutes\":" + std::to_string(c.relock);
    EXPECT_NE(answer.find(settings), std::string::npos) << answer;
  }
}

// Both steps lengthen the interval, from the default 15 to 30 and then to 60, so the first
// confirmation must not cover the second.
TEST(PresenceSettingsCommand, AFreshConfirmationIsAskedEvenRightAfterAnother) {
  ShellFixture f;
  ASSERT_TRUE(call_set(f, true, 30).starts_with("ok {"));
  ASSERT_TRUE(call_set(f, true, 60).starts_with("ok {"));
  EXPECT_EQ(f.prompt->calls(), 2);
}

TEST(PresenceSettingsCommand, AnUnconfirmedChangeLeavesEverythingAsItWas) {
  struct Case {
    FakePresencePrompt::Answer answer;
    std::string error;
  };
  const Case cases[] = {
      {FakePresencePrompt::Answer::No,
       R"(err {"deny_reason":null,"exit_code":2,"kind":"not_confirmed","message":"not confirmed: confirm it's you to continue","path":null})"},
      {FakePresencePrompt::Answer::TimeOut,
       R"(err {"deny_reason":null,"exit_code":2,"kind":"not_confirmed","message":"not confirmed: confirm it's you to continue","path":null})"},
      {FakePresencePrompt::Answer::CannotStart,
       R"(err {"deny_reason":null,"exit_code":2,"kind":"other","message":"can't ask to confirm it's you: unavailable","path":null})"},
  };
  for (const Case& c : cases) {
    ShellFixture f(testing::company_config());
    ASSERT_TRUE(call_set(f, true, 15).starts_with("ok {"));  // not weaker than 900 s: no prompt
    const fs::path prefs = f.config_path.parent_path() / "desktop.json";
    const std::string saved = read_text(prefs);
    f.prompt->answer_with(c.answer);
    // The second pair also depends on the first being refused: had asking really gone off, moving
    // to 16 minutes would need no prompt and would answer ok.
    for (const auto& [on, minutes] : {std::pair{false, 15u}, std::pair{true, 16u}}) {
      EXPECT_EQ(call_set(f, on, minutes), c.error);
    }
    EXPECT_EQ(read_text(prefs), saved);
    // The client still asks before protected actions.
    EXPECT_NE(f.call("state", "main").find("\"presence_active\":true"), std::string::npos);
  }
}

TEST(PresenceSettingsCommand, MinutesOutsideOneTo240AreRefusedBeforeAnything) {
  // 0 and 241 lie just outside the range; 4294967295 is the largest 32-bit value and would wrap if
  // multiplied by 60 in 32 bits.
  for (const std::uint32_t minutes : {0u, 241u, 4294967295u}) {
    SCOPED_TRACE(minutes);
    ShellFixture f;
    EXPECT_EQ(
        call_set(f, false, minutes),
        R"(err {"deny_reason":null,"exit_code":2,"kind":"invalid","message":"choose between 1 and 240 minutes","path":null})");
    // Switching off would normally prompt, so a count of zero shows that the range is checked
    // before confirmation.
    EXPECT_EQ(f.prompt->calls(), 0);
    EXPECT_FALSE(fs::exists(f.config_path.parent_path() / "desktop.json"));
  }
  for (const std::uint32_t minutes : {1u, 240u}) {
    ShellFixture f;
    EXPECT_TRUE(call_set(f, true, minutes).starts_with("ok {")) << minutes;
  }
}

TEST(PresenceSettingsCommand, TheChangeIsSavedAndTakesEffectAtOnce) {
  ShellFixture f(testing::company_config());
  EXPECT_NE(f.call("state", "main").find("\"presence_active\":true"), std::string::npos);

  // Off: saved, and the rebuilt client asks nothing any more.
  const std::string off = call_set(f, false, 30);
  EXPECT_NE(off.find("\"presence_active\":false"), std::string::npos) << off;
  const std::string saved = read_text(f.config_path.parent_path() / "desktop.json");
  EXPECT_NE(saved.find("\"ask_presence\": false"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"relock_minutes\": 30"), std::string::npos) << saved;
  // Switching off was itself confirmed, so later checks compare with this count instead of zero.
  const int asked = f.prompt->calls();
  f.dialogs.choose_next(f.folder / "keys");
  fs::create_directories(f.folder / "keys");
  EXPECT_TRUE(f.call("export_encryption_key", "main").starts_with("ok {"));
  EXPECT_EQ(f.prompt->calls(), asked);

  // On again: never asked, and the next protected action asks again.
  EXPECT_NE(call_set(f, true, 240).find("\"presence_active\":true"), std::string::npos);
  EXPECT_EQ(f.prompt->calls(), asked);
  // Each export takes its own folder choice, queued before the call.
  f.dialogs.choose_next(f.folder / "keys");
  EXPECT_TRUE(f.call("export_encryption_key", "main").starts_with("ok {"));
  EXPECT_EQ(f.prompt->calls(), asked + 1);
}

TEST(PresenceSettingsCommand, WithoutUserVerificationEveryValidChangeIsOnlyStored) {
  ShellFixture f;
  // The client is rebuilt after the lock is removed, so that it runs without one.
  f.app->presence_lock.reset();
  app::reload_client(*f.app);
  // The last step, 1 to 240 minutes with asking on, would be confirmed if there were a lock.
  for (const auto& [on, minutes] : {std::pair{false, 240u}, std::pair{true, 1u}, std::pair{true, 240u}}) {
    const std::string answer = call_set(f, on, minutes);
    EXPECT_NE(answer.find("\"relock_minutes\":" + std::to_string(minutes)), std::string::npos) << answer;
  }
  EXPECT_EQ(f.prompt->calls(), 0);
}

}  // namespace
}  // namespace tuq::shell

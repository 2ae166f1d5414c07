// What quitting knows of the running commands: a command that writes the
// person's files is counted from its call until its body returns, one that
// writes nothing is not, and closing the last window asks first only while an
// open or a send runs. Every dialog a command shows belongs to the window
// that called it.

#include <gtest/gtest.h>

#include <chrono>

#include "shell_fixture.hpp"
#include "tuq/shell/running_work.hpp"

namespace tuq::shell {
namespace {

using testing::ShellFixture;
using Counts = RunningWork::Counts;

// Each case gets a fresh fixture, so its counts start at zero. Holding the dialog open stops the
// command in the middle of its body, which gives a fixed moment to read the counts.
TEST(RunningWork, ACommandThatWritesAFileCountsUntilItsBodyReturns) {
  struct Case {
    std::string_view command;
    std::string_view args;
    Counts while_its_dialog_is_open;
  };
  const Case cases[] = {
      {"save_backup", R"({"password":"plum-orbit-canyon-47"})", {.saves = 1}},
      {"export_audit", R"({})", {.saves = 1}},
      {"export_encryption_key", R"({})", {.saves = 1}},
      // Choosing a path writes nothing: quitting need not wait for it.
      {"pick", R"({"kind":"send_file"})", {}},
      {"set_output_dir", R"({})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ShellFixture f;
    // Must come before the call is routed: with no answer queued, an unheld dialog cancels at once
    // and the command could finish before its count is read.
    f.dialogs.hold_open();
    // The call is built by hand because the fixture's call() blocks until the answer arrives, and
    // none can while the dialog is held.
    CommandCall call;
    call.name = std::string(c.command);
    call.payload = JsonText{std::string(c.args)};
    call.window_label = "main";
    call.webview_label = "main";
    call.origin = LocalOrigin{};
    call.responder = Responder(f.answers, call.name);
    f.router.route(std::move(call));
    // The body runs apart from this thread, so the counts mean something only once the dialog has
    // been recorded as shown.
    ASSERT_TRUE(f.dialogs.wait_until_shown(1));
    EXPECT_EQ(f.dispatcher.running_work().counts(), c.while_its_dialog_is_open);
    f.dialogs.let_go();
    ASSERT_TRUE(f.answers->wait_for(0));
    // The answer can reach the log before the body has returned, so the count may still stand for
    // a moment. The deadline bounds the wait.
    EXPECT_TRUE(
        f.dispatcher.running_work().wait_until_done(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    EXPECT_EQ(f.dispatcher.running_work().counts(), Counts{});
  }
}

// Both questions depend on the counts alone. An open or a send decides the wording, and an install
// matters only when neither runs, and then only for quitting. Two sends still read as "a send".
TEST(RunningWork, ClosingAndRestartingAskFirstOnlyWhileAnOpenASendOrAnUpdateInstallRuns) {
  struct Case {
    Counts running;
    // Empty means the window closes without a question.
    std::optional<std::string_view> quit;
    std::optional<std::string_view> restart;
  };
  const Case cases[] = {
      {{.opens = 1}, "An open is still running. Stop it and quit?", "An open is still running. Stop it and restart?"},
      {{.sends = 1}, "A send is still running. Stop it and quit?", "A send is still running. Stop it and restart?"},
      {{.opens = 1, .sends = 2},
       "An open and a send are still running. Stop them and quit?",
       "An open and a send are still running. Stop them and restart?"},
      {{.opens = 1, .saves = 1},
       "An open is still running. Stop it and quit?",
       "An open is still running. Stop it and restart?"},
      {{.saves = 1}, std::nullopt, std::nullopt},
      {{.installs = 1}, "An update is being installed. Finish it and quit?", std::nullopt},
      {{.opens = 1, .installs = 1},
       "An open is still running. Stop it and quit?",
       "An open is still running. Stop it and restart?"},
      {{}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.running.opens << " opens, " << c.running.sends << " sends, "
                                      << c.running.saves << " saves, " << c.running.installs << " installs");
    EXPECT_EQ(quit_question(c.running), c.quit);
    EXPECT_EQ(restart_question(c.running), c.restart);
  }
}

// No answer is queued, so each dialog is cancelled and the commands stop there.
TEST(FileDialogs, EachBelongsToTheWindowThatAsked) {
  const std::string_view commands[][2] = {
      {"pick", R"({"kind":"artifact"})"},
      {"set_output_dir", "{}"},
      {"save_backup", R"({"password":"plum-orbit-canyon-47"})"},
      {"import_signing_key", "{}"},
      {"export_encryption_key", "{}"},
      {"export_audit", "{}"},
      {"register_signing_public", "{}"},
  };
  ShellFixture f;
  for (const auto& [command, args] : commands) {
    SCOPED_TRACE(command);
    const std::size_t before = f.dialogs.shown().size();
    EXPECT_EQ(f.call(command, "main", args), "ok null");  // the person cancelled
    const auto shown = f.dialogs.shown();
    // The fixture is shared, so the list grows by one per command: for the third, 2 becomes 3.
    // Stopping here on a mismatch also keeps back() off an empty list.
    ASSERT_EQ(shown.size(), before + 1);
    EXPECT_EQ(shown.back().request.window, "main");
  }
}

}  // namespace
}  // namespace tuq::shell

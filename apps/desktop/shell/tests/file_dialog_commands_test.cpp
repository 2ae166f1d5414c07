// The commands that show a native dialog, called as the page calls them:
// which dialog each shows, what a cancelled dialog leaves (nothing), and what
// a chosen path leads to: `pick` hands it back, `set_output_dir` stores it.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shell_fixture.hpp"
#include "tuq/client/setup/config_file.hpp"
#include "tuq/client/setup/locations.hpp"

namespace tuq::shell {
namespace {

using testing::not_configured;
using testing::read_text;

namespace fs = std::filesystem;
using testing::ShellFixture;

// What the dialog was asked to show, as one line: kind, title, filter,
// proposed name and starting folder.
std::string shown_line(const testing::ScriptedDialogs::Shown& shown) {
  std::string line = shown.kind + " \"" + shown.request.title + "\"";
  for (const FileFilter& filter : shown.request.filters) {
    line += " [" + filter.name;
    for (const std::string& extension : filter.extensions) line += " *." + extension;
    line += "]";
  }
  if (shown.request.default_name) line += " name=" + *shown.request.default_name;
  if (shown.request.start_folder) line += " in=" + *shown.request.start_folder;
  return line;
}

TEST(PickCommand, EachKindShowsItsDialogAndAnswersThePathAsChosen) {
  struct Case {
    std::string_view kind;
    std::string_view dialog;
  };
  const Case cases[] = {
      {"send_file", "open_file \"Choose a file to protect\""},
      {"send_folder", "open_folder \"Choose a folder to protect\""},
      {"artifact", "open_file \"Open a TUQ file\" [TUQ files *.tuq]"},
      {"signing_key", "open_file \"Choose your organization's signing key\" [TUQ signing keys *.key]"},
      {"config", "open_file \"Import a TUQ configuration\" [TUQ configuration *.toml]"},
      {"output_dir", "open_folder \"Choose where opened files are saved\""},
      {"send_output_dir", "open_folder \"Choose where the protected file is saved\""},
  };
  // No configuration is needed to choose a path.
  ShellFixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string args = "{\"kind\":\"" + std::string(c.kind) + "\"}";
    // The path comes back as the dialog gave it: not resolved, not checked.
    f.dialogs.answer_next("/home/ana/Documents/../Q3 report.pdf");
    EXPECT_EQ(f.call("pick", "main", args), "ok \"/home/ana/Documents/../Q3 report.pdf\"");
    EXPECT_EQ(f.call("pick", "main", args), "ok null");  // cancelled
    const auto shown = f.dialogs.shown();
    ASSERT_EQ(shown.size() % 2, 0u);
    EXPECT_EQ(shown_line(shown[shown.size() - 2]), c.dialog);
    EXPECT_EQ(shown_line(shown.back()), c.dialog);
  }
  // Nothing was stored by any of them.
  EXPECT_FALSE(fs::exists(f.config_path.parent_path() / "desktop.json"));
  EXPECT_FALSE(fs::exists(f.config_path));
}

// Every dialog, whichever command shows it, is told to the pages while it
// is open and once it is answered, and whether that answer was a choice: a
// file handed to the program meanwhile waits for the person's choice.
TEST(EveryDialog, IsToldToThePagesWhileItIsOpenAndOnceItIsAnswered) {
  struct Case {
    std::string_view command;
    std::string_view args;
  };
  const Case cases[] = {
      {"pick", R"({"kind":"artifact"})"},
      {"set_output_dir", R"({})"},
      {"save_backup", R"({"password":"plum-orbit-canyon-47"})"},
      {"import_signing_key", R"({})"},
      {"export_encryption_key", R"({})"},
      {"register_signing_public", R"({})"},
      {"export_audit", R"({"event":null})"},
      {"restore", R"({"issuer":null,"password":"plum-orbit-canyon-47","devUser":null,"replace":false})"},
      {"email_restore", R"({"form":{"email":"ana@example.com","password":"p","challenge":"c","code":"123456"},)"
                        R"("recoveryPassword":"plum-orbit-canyon-47","replace":false})"},
  };
  const std::string opened = R"(chooser {"open":true})";
  const std::string cancelled = R"(chooser {"open":false,"chosen":false})";
  ShellFixture f(testing::company_config());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    f.events.taken();
    f.dialogs.hold_open();
    const std::size_t shown = f.dialogs.shown().size();
    const std::size_t answered = f.answers->size();
    CommandCall call;
    call.name = std::string(c.command);
    call.payload = JsonText{std::string(c.args)};
    call.window_label = "main";
    call.webview_label = "main";
    call.origin = LocalOrigin{};
    call.responder = Responder(f.answers, call.name);
    f.router.route(std::move(call));
    const bool open = f.dialogs.wait_until_shown(shown + 1);
    EXPECT_TRUE(open);
    if (open) {
      EXPECT_EQ(f.events.taken(), std::vector<std::string>{opened}) << "while the dialog is open";
    }
    f.dialogs.let_go();
    const auto answer = f.answers->wait_for(answered);
    ASSERT_TRUE(answer);
    EXPECT_EQ(testing::answer_line(*answer), "ok null");
    EXPECT_EQ(f.events.taken(), std::vector<std::string>{cancelled}) << "once it is cancelled";
  }
  f.dialogs.answer_next("/home/ana/Downloads/report.tuq");
  EXPECT_EQ(f.call("pick", "main", R"({"kind":"artifact"})"), R"(ok "/home/ana/Downloads/report.tuq")");
  EXPECT_EQ(f.events.taken(), (std::vector<std::string>{opened, R"(chooser {"open":false,"chosen":true})"}));
  // A path that is no local file is no choice.
  f.dialogs.answer_next("");
  EXPECT_EQ(f.call("pick", "main", R"({"kind":"artifact"})"), "ok null");
  EXPECT_EQ(f.events.taken(), (std::vector<std::string>{opened, cancelled}));
}

TEST(PickCommand, AnEmptyOrNonTextPathIsNoAnswerAsJson) {
  ShellFixture f;
  f.dialogs.answer_next("");
  EXPECT_EQ(f.call("pick", "main", R"({"kind":"send_file"})"), "ok null");
  f.dialogs.answer_next(std::string("/tmp/caf\xe9.txt"));  // Latin-1 bytes, no UTF-8
  EXPECT_EQ(f.call("pick", "main", R"({"kind":"send_file"})"), "err \"path contains invalid UTF-8 characters\"");
}

TEST(OutputFolderCommand, ACancelledDialogChangesNothingConfiguredOrNot) {
  for (const bool configured : {false, true}) {
    SCOPED_TRACE(configured);
    ShellFixture f(configured ? std::optional(testing::company_config()) : std::nullopt);
    const std::string before = configured ? read_text(f.config_path) : "";
    EXPECT_EQ(f.call("set_output_dir", "main"), "ok null");
    ASSERT_EQ(f.dialogs.shown().size(), 1u);
    EXPECT_EQ(shown_line(f.dialogs.shown()[0]), "open_folder \"Choose where opened files are saved\"");
    EXPECT_EQ(fs::exists(f.config_path), configured);
    if (configured) {
      EXPECT_EQ(read_text(f.config_path), before);
    }
  }
}

TEST(OutputFolderCommand, TheChosenFolderIsStoredWithEveryOtherSettingAsLoaded) {
  ShellFixture f(testing::company_config());
  const fs::path chosen = f.folder / "Opened files";
  for (int round = 0; round < 2; ++round) {
    // The second round chooses the folder already configured: still written.
    SCOPED_TRACE(round);
    fs::remove(f.config_path);
    client::ClientConfig before = testing::company_config();
    if (round == 1) before.default_output_dir = chosen;
    ASSERT_TRUE(client::save_config(before, f.config_path));
    app::reload_client(*f.app);

    f.dialogs.choose_next(chosen);
    EXPECT_EQ(f.call("set_output_dir", "main"), "ok \"" + chosen.string() + "\"");

    // Byte for byte the file the configuration with only the folder changed gives.
    client::ClientConfig expected = testing::company_config();
    expected.default_output_dir = chosen;
    const fs::path reference = f.folder / ("reference-" + std::to_string(round)) / "config.toml";
    ASSERT_TRUE(client::save_config(expected, reference));
    EXPECT_EQ(read_text(f.config_path), read_text(reference));
    EXPECT_EQ(fs::exists(chosen), false);  // stored as given, not made

    // The reloaded client uses it at once.
    const std::string state = f.call("state", "main");
    EXPECT_NE(state.find("\"output_dir\":\"" + chosen.string() + "\""), std::string::npos) << state;
  }
}

TEST(OutputFolderCommand, WithoutAConfigurationTheDialogComesFirstThenTheRefusal) {
  ShellFixture f;
  f.dialogs.choose_next(f.folder / "out");
  EXPECT_EQ(f.call("set_output_dir", "main"), not_configured);
  EXPECT_EQ(f.dialogs.shown().size(), 1u);
  EXPECT_FALSE(fs::exists(f.config_path));
}

TEST(OutputFolderCommand, AConfigurationThatCannotBeWrittenLeavesTheLoadedOneInUse) {
  ShellFixture f(testing::company_config());
  // "config.toml" becomes a folder once the client is loaded: the rename of
  // the new file over it fails, whoever runs the test.
  fs::remove(f.config_path);
  fs::create_directories(f.config_path / "inside");
  f.dialogs.choose_next(f.folder / "out");
  const std::string answer = f.call("set_output_dir", "main");
  EXPECT_TRUE(answer.starts_with("err {\"deny_reason\":null,\"exit_code\":2,\"kind\":\"io\"")) << answer;
  EXPECT_TRUE(fs::is_directory(f.config_path / "inside"));
  // Besides the program's notes of its unfinished work (and their lock),
  // which name the passing file so that a kill leaves nothing either, only
  // what was there before.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(f.config_path.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name != client::work_notes_file_name && name != std::string(client::work_notes_file_name) + ".lock")
      left.push_back(name);
  }
  EXPECT_EQ(left, std::vector<std::string>{"config.toml"});
  const std::string state = f.call("state", "main");
  EXPECT_EQ(state.find((f.folder / "out").string()), std::string::npos) << state;
  EXPECT_NE(state.find("\"configured\":true"), std::string::npos) << state;
}

// The arguments of these commands as the page might send them wrongly: the
// frame's own texts, and no dialog, prompt or request follows.
TEST(SessionCommandArguments, BadArgumentsAreRefusedBeforeAnythingHappens) {
  struct Case {
    std::string_view command;
    std::string_view args;
    std::string answer;
  };
  const std::string kinds =
      "expected one of `send_file`, `send_folder`, `artifact`, `signing_key`, `config`, `output_dir`, "
      "`send_output_dir`\"";
  const Case cases[] = {
      {"pick", "{}", "err \"command pick missing required key kind\""},
      {"pick", R"({"kind":null})",
       "err \"invalid args `kind` for command `pick`: invalid type: null, expected string or map\""},
      {"pick", R"({"kind":"CONFIG"})",
       "err \"invalid args `kind` for command `pick`: unknown variant `CONFIG`, " + kinds},
      {"pick", R"({"kind":""})", "err \"invalid args `kind` for command `pick`: unknown variant ``, " + kinds},
      {"pick", R"({"kind":"photo"})",
       "err \"invalid args `kind` for command `pick`: unknown variant `photo`, " + kinds},
      {"pick", R"({"kind":3})",
       "err \"invalid args `kind` for command `pick`: invalid type: integer `3`, expected string or map\""},
      {"set_presence", R"({"relockMinutes":15})", "err \"command set_presence missing required key on\""},
      {"set_presence", R"({"on":true})", "err \"command set_presence missing required key relockMinutes\""},
      {"set_presence", R"({"on":"yes","relockMinutes":15})",
       "err \"invalid args `on` for command `set_presence`: invalid type: string \\\"yes\\\", expected a boolean\""},
      {"set_presence", R"({"on":true,"relockMinutes":-1})",
       "err \"invalid args `relockMinutes` for command `set_presence`: invalid value: integer `-1`, expected u32\""},
      {"set_presence", R"({"on":true,"relockMinutes":4294967296})",
       "err \"invalid args `relockMinutes` for command `set_presence`: invalid value: integer `4294967296`, expected u32\""},
      {"set_presence", R"({"on":true,"relockMinutes":"15"})",
       "err \"invalid args `relockMinutes` for command `set_presence`: invalid type: string \\\"15\\\", expected u32\""},
      {"login", R"({"devUser":5})",
       "err \"invalid args `devUser` for command `login`: invalid type: integer `5`, expected a string\""},
      {"save_backup", "{}", "err \"command save_backup missing required key password\""},
      {"save_backup", R"({"password":null})",
       "err \"invalid args `password` for command `save_backup`: invalid type: null, expected a string\""},
      {"save_backup", R"({"password":["a"]})",
       "err \"invalid args `password` for command `save_backup`: invalid type: sequence, expected a string\""},
  };
  ShellFixture f(testing::company_config());
  for (const Case& c : cases) EXPECT_EQ(f.call(c.command, "main", c.args), c.answer) << c.command << " " << c.args;
  EXPECT_TRUE(f.dialogs.shown().empty());
  EXPECT_EQ(f.prompt->calls(), 0);
}

}  // namespace
}  // namespace tuq::shell

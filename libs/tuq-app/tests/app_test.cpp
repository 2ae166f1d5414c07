// The application object: its start-up, the client slot through reloads, the
// presence lock, the produced set and the state report built from it all.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_fixture.hpp"
#include "tuq/app/state.hpp"
#include "tuq/client/files/temporary_file.hpp"
#include "tuq/client/files/unfinished_work.hpp"
#include "tuq/client/files/work_notes.hpp"
#include "tuq/client/service/session_file.hpp"

namespace tuq::app {
namespace {

using testing::AppFixture;
using testing::company_config;
using testing::loaded_client;
using testing::personal_config;
using testing::read_text;
using testing::write_text;

// Drives the application object through its free functions and reads the outcome back through
// app_client and app_state. A fixture supplies the folder, environment, keychain, prompt and
// clock; a test writes a configuration there, starts the application, then reloads it, changes a
// setting or registers work. The client slot yields either a shared client or an error, and a
// holder keeps its client through later reloads. The configuration, preferences and local file
// names live on disk, so a second start on the same fixture plays a restart, while the produced
// set does not outlive its application object.
TEST(App, FirstStartWithoutConfigurationIsNotSetUp) {
  AppFixture fixture;
  auto app = fixture.start();
  ASSERT_TRUE(app);
  auto held = app_client(*app);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), not_configured_error());

  // The test build carries the default update channel, which the update
  // tests check is taken: updates are available without any configuration.
  EXPECT_EQ(
      *write_app_state(app_state(*app, fixture.env)),
      R"({"configured":false,"config_path":")" + fixture.config_path.string() +
          R"(","config_error":null,"org_id":null,"service_url":null,"idp_issuer":null,"dev":false,)"
          R"("output_dir":null,"prefs":{"recent_recipients":[],"signing_key":null,"last_policy":null,)"
          R"("pending_org":null,"pending_encryption_key":null,"ask_presence":null,"relock_minutes":null,)"
          R"("check_updates":null},"personal":false,"email":null,"presence_available":true,)"
          R"("presence_active":false,"updates_available":true,"update_installed":null,"update_left_behind":null,"update_not_installed":null,"view_supported":true})");
}

TEST(App, ABrokenConfigurationEmptiesTheSlotAndKeepsItsMessage) {
  AppFixture fixture;
  fixture.write_config(company_config());
  auto app = fixture.start();
  // Held across the reload below on purpose: the slot hands out shared ownership, so emptying it
  // must not destroy a client still in use.
  auto before = app_client(*app);
  ASSERT_TRUE(before);

  // The unclosed array makes the file unparsable, which is a different case from a missing file.
  write_text(fixture.config_path, "service_url = [");
  reload_client(*app);
  // The slot reports the same kind as an application that was never set up; the parse message is
  // found only in the state's config_error.
  EXPECT_EQ(app_client(*app).error().kind, "not_configured");
  const AppState state = app_state(*app, fixture.env);
  EXPECT_FALSE(state.configured);
  ASSERT_TRUE(state.config_error);
  EXPECT_TRUE(state.config_error->starts_with("configuration error: ")) << *state.config_error;
  // A command that took the client before the reload finishes with it.
  EXPECT_EQ((*before)->config.org_id, "acme");

  // A good reload has to do two things: fill the slot again and clear the stored message, or the
  // state would report an old failure beside a working client.
  fixture.write_config(company_config());
  reload_client(*app);
  EXPECT_TRUE(app_client(*app));
  EXPECT_FALSE(app_state(*app, fixture.env).config_error);
}

// The preference counts in minutes and is accepted from 1 to 240. Absent, 0 and 241 all give the
// default of 900 seconds, so a value out of range is replaced and not clamped: 241 does not become
// 14,400. Inside the range it is multiplied by 60, as 30 gives 1,800.
TEST(App, RelockIntervalFromThePreference) {
  const std::vector<std::pair<std::optional<std::uint32_t>, std::int64_t>> cases = {
      {std::nullopt, 900}, {0, 900}, {241, 900}, {1, 60}, {240, 14'400}, {30, 1'800}};
  for (const auto& [minutes, seconds] : cases) {
    Prefs prefs;
    prefs.relock_minutes = minutes;
    EXPECT_EQ(relock_seconds(prefs).count(), seconds) << minutes.value_or(0);
  }
}

TEST(App, TheClientAsksForPresenceUnlessTurnedOffOrInDevelopment) {
  struct Case {
    const char* name;
    // Three states matter here: an absent preference counts as on, so only an explicit false turns
    // the question off.
    std::optional<bool> ask;
    bool dev;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false, true},
      {"on", true, false, true},
      {"off", false, false, false},
      {"development", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture fixture;
    client::ClientConfig config = company_config();
    config.dev = c.dev;
    // A development configuration loads only when its service is on this computer, so both
    // addresses move to the loopback host; otherwise the slot would be empty and the dereferences
    // below would fail.
    if (c.dev) {
      config.service_url = "http://127.0.0.1:8443";
      config.idp_issuer = "http://127.0.0.1:5556";
    }
    fixture.write_config(config);
    Prefs prefs;
    prefs.ask_presence = c.ask;
    // Saved before the files are loaded, because the start takes the preference from disk.
    ASSERT_TRUE(save_prefs(prefs, prefs_path(fixture.config_path)));

    // The start is split into its two halves here, load_app_files and new_app, so that the state
    // between them can be looked at.
    auto loaded = load_app_files(fixture.config_path, fixture.keychain.keychain, fixture.env);
    ASSERT_TRUE(loaded);
    // Before the shell's presence callback exists no client asks.
    EXPECT_FALSE((*app_client(**loaded))->presence_lock);
    // Locking must be harmless at this stage too, when the client has no presence lock and no
    // prompt has been supplied.
    lock_presence_now(**loaded);
    auto app = new_app(std::move(*loaded), fixture.prompt, fixture.clock);
    SharedClient held = *app_client(*app);
    EXPECT_EQ(held->presence_lock != nullptr, c.asks);
    if (c.asks) {
      // The client points at the application's own lock and not at a copy, so lock_presence_now on
      // the application also reaches actions made through the client.
      EXPECT_EQ(held->presence_lock, app->presence_lock);
    }
    // Active and available are separate answers: active follows the preference and development
    // mode, while available stays true in all four cases.
    EXPECT_EQ(app_state(*app, fixture.env).presence_active, c.asks);
    EXPECT_TRUE(app_state(*app, fixture.env).presence_available);
    EXPECT_EQ(app_state(*app, fixture.env).dev, c.dev);
  }
}

// Development mode goes without the presence check only for a stack on this
// computer: with a service elsewhere the configuration does not load at all.
TEST(App, ADevelopmentSetupNamingAnotherHostIsRefused) {
  AppFixture fixture;
  client::ClientConfig config = company_config();
  // The issuer is on the loopback host, so the service address is the one left to be refused and
  // named in the message.
  config.idp_issuer = "https://127.0.0.1:5556";
  fixture.write_config(config);
  std::string text = read_text(fixture.config_path);
  // The flag is flipped in the saved text. The count 11 is the length of "dev = false"; if the
  // writer changed its spacing, find would return npos and replace would throw.
  text.replace(text.find("dev = false"), 11, "dev = true");
  write_text(fixture.config_path, text);
  auto app = fixture.start();
  EXPECT_FALSE(app_client(*app));
  EXPECT_EQ(app_state(*app, fixture.env).config_error,
            "configuration error: development mode is only for a test stack on this computer: service_url must "
            "name localhost, 127.x.x.x or [::1]");
}

TEST(App, LockingNowMakesTheNextProtectedActionAsk) {
  AppFixture fixture;
  fixture.write_config(company_config());
  auto app = fixture.start();
  ASSERT_TRUE(client::presence_confirm(*app->presence_lock, false, "seal a file"));
  // Passes on the confirmation just given, so the prompt has been called once after two actions.
  // Locking drops that confirmation, and the third action brings the count to 2.
  ASSERT_TRUE(client::presence_confirm(*app->presence_lock, false, "seal a file"));
  EXPECT_EQ(fixture.prompt->calls(), 1);
  lock_presence_now(*app);
  ASSERT_TRUE(client::presence_confirm(*app->presence_lock, false, "seal a file"));
  EXPECT_EQ(fixture.prompt->calls(), 2);
}

TEST(App, SigningOutOfACompanySetupChangesNothing) {
  AppFixture fixture;
  fixture.write_config(company_config());
  auto app = fixture.start();
  // Signing out applies to personal setups. For a company setup the refusal has to come before
  // anything is touched, so both the file and the loaded client are still there afterwards.
  auto refused = sign_out_personal(*app, *loaded_client(*app));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "configuration error: " + std::string(client::company_setup_message));
  EXPECT_TRUE(std::filesystem::exists(fixture.config_path));
  EXPECT_TRUE(app_client(*app));
}

TEST(App, ProducedPathsMatchComponentByComponent) {
  ProducedFiles produced;
  // Added twice but kept once: three calls to add leave two entries.
  produced.add("/home/u/TUQ/report.pdf");
  produced.add("/home/u/TUQ/report.pdf");
  produced.add("out/folder/");
  EXPECT_EQ(produced.size(), 2U);
  // Repeated slashes, "." components and a trailing slash do not count in the comparison, whether
  // they stand in the added path or in the one asked about.
  for (const char* same : {"/home/u/TUQ/report.pdf", "/home//u/TUQ/./report.pdf", "//home/u/TUQ/report.pdf/",
                           "out/folder", "./out//folder"})
    EXPECT_TRUE(produced.contains(same)) << same;
  // What must stay different: letter case, relative against absolute, and a backslash, which is an
  // ordinary character in a name here. A ".." is not resolved either, so a path that would lead to
  // the produced file still does not match.
  for (const char* other : {"/home/u/tuq/report.pdf", "home/u/TUQ/report.pdf", "/home/u/TUQ\\report.pdf",
                            "/home/u/x/../TUQ/report.pdf", "/out/folder"})
    EXPECT_FALSE(produced.contains(other)) << other;
}

TEST(App, TheStateReportOfEachSetup) {
  {
    AppFixture fixture;
    fixture.write_config(company_config());
    auto app = fixture.start();
    const AppState state = app_state(*app, fixture.env);
    EXPECT_TRUE(state.configured);
    EXPECT_EQ(state.org_id, "acme");
    EXPECT_EQ(state.service_url, "https://service.example:8443");
    EXPECT_EQ(state.idp_issuer, "https://login.acme.example");
    // With no folder configured, the output folder is derived from the home folder in the
    // environment.
    EXPECT_EQ(state.output_dir, fixture.folder / "home" / "TUQ");
    EXPECT_FALSE(state.personal);
    EXPECT_FALSE(state.email);
    // An environment is just a lookup function. One that finds nothing leaves no home to derive
    // from, so the report has no output folder instead of a relative or empty one.
    const client::Environment no_home = [](std::string_view) { return std::nullopt; };
    EXPECT_FALSE(app_state(*app, no_home).output_dir);
  }
  {
    AppFixture fixture;
    client::ClientConfig config = personal_config();
    // A configured folder wins over the one derived from home and is reported as written.
    config.default_output_dir = "/data/opened";
    fixture.write_config(config);
    auto app = fixture.start();
    const AppState state = app_state(*app, fixture.env);
    EXPECT_TRUE(state.personal);
    EXPECT_EQ(state.email, "ana@example.com");
    EXPECT_EQ(state.output_dir, std::filesystem::path("/data/opened"));
  }
}

// What a killed earlier run left unfinished goes at the next start, in
// whichever folder it was working: the configured output folder, the home
// output folder, one chosen for a single open, the temporary folder of a
// sent folder's archive. What a running instance holds stays, and so does
// a file that only looks like our work.
TEST(App, TheStartRemovesWhatAKilledRunLeftWhereverItWorked) {
  AppFixture fixture;
  client::ClientConfig config = company_config();
  config.default_output_dir = fixture.folder / "opened";
  fixture.write_config(config);
  // The configured folder must stay first: the final check uses folders.front() to know where the
  // locked work lies.
  const std::vector<std::filesystem::path> folders = {fixture.folder / "opened", fixture.folder / "home" / "TUQ",
                                                      fixture.folder / "Documents" / "chosen", fixture.folder / "tmp"};
  for (const auto& folder : folders) {
    std::filesystem::create_directories(folder);
    // Has the prefix of unfinished work but was written directly, not through the client. It must
    // survive, so the name alone may not decide a removal.
    write_text(folder / ".tuq-partial-ABCDEF", "a sender's file of that name");
  }

  // The killed run: its work made through the client, as an open makes it.
  int reached[2] = {-1, -1};
  // The child sends one byte once all its work exists, so the parent kills it at a known point and
  // not after a guessed delay.
  ASSERT_EQ(::pipe2(reached, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit or the kill, so no destructor tidies its work and the test
  // runner does not go on twice. The codes 10 to 14 tell which step failed.
  if (child == 0) {
    if (!fixture.start()) ::_exit(10);
    // These outlive the loop, so the unfinished folders and files are still owned, and not cleaned
    // up, when the kill arrives.
    std::vector<client::UnfinishedFolder> workspaces;
    std::vector<client::UnfinishedFile> files;
    for (const auto& folder : folders) {
      const client::FileHandle parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      auto workspace = client::UnfinishedFolder::create(parent, folder, client::partial_prefix);
      if (!workspace) ::_exit(11);
      // Puts content into the workspace, so the next start has to remove a folder that is not
      // empty.
      auto inside = workspace->make_file(workspace->root().fd(), "plaintext.txt");
      if (!inside || ::write(inside->fd(), "secret", 6) != 6) ::_exit(12);
      workspaces.push_back(std::move(*workspace));
      auto file = client::UnfinishedFile::create_named(folder, client::folder_archive_prefix);
      if (!file) ::_exit(13);
      files.push_back(std::move(*file));
    }
    const char done = 1;
    if (::write(reached[1], &done, 1) != 1) ::_exit(14);
    ::pause();
    ::_exit(0);
  }
  ::close(reached[1]);
  char byte = 0;
  // Gives 1 when the byte came and 0 when the child ended early. The zero depends on the parent
  // having closed its own write end first; with it open, the read would wait for ever.
  const bool made = ::read(reached[0], &byte, 1) == 1;
  ::close(reached[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(made) << "the killed run made no work (status " << status << ")";
  for (const auto& folder : folders) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    // Three entries: the look-alike file, the workspace folder and the archive file. This proves
    // there was something to remove before the restart is judged.
    EXPECT_EQ(count, 3u) << folder;
  }
  // Another instance's work in progress, made the same way.
  write_text(fixture.folder / "opened" / ".tuq-partial-Lk09Jh", "another instance's open");
  const int held = ::open((fixture.folder / "opened" / ".tuq-partial-Lk09Jh").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // An flock belongs to the open file description, so it conflicts with a lock tried through
  // another open of the same file, even inside this one process. That lets the test stand in for a
  // second instance.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  {
    const client::WorkNotes notes(work_notes_path(fixture.config_path));
    // Noted just like abandoned work, so the held lock is the only thing that tells it apart.
    ASSERT_TRUE(notes.note(fixture.folder / "opened" / ".tuq-partial-Lk09Jh"));
  }

  // The start under test. The lock is released only after it returns; released earlier, the file
  // would look abandoned.
  auto app = fixture.start();
  ::close(held);
  ASSERT_TRUE(app);
  for (const auto& folder : folders) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {".tuq-partial-ABCDEF"};
    if (folder == folders.front()) expected.push_back(".tuq-partial-Lk09Jh");
    EXPECT_EQ(names, expected) << folder;
  }
  // Takes no application object, so the setting reaches beyond this test; null keeps later tests
  // in the process from using this fixture's notes.
  client::keep_work_notes(nullptr);
}

TEST(App, UpdateChecksSwitchEvenWhenThePreferencesCannotBeSaved) {
  AppFixture fixture;
  auto app = fixture.start();
  EXPECT_EQ(set_check_updates(*app, false).prefs.check_updates, false);
  EXPECT_EQ(load_prefs(prefs_path(fixture.config_path)).check_updates, false);

  // A folder where the file should be: the save fails, the switch holds.
  std::filesystem::remove(prefs_path(fixture.config_path));
  // A folder that is not empty cannot be replaced by a file, so saving fails whatever rights the
  // test runs with.
  std::filesystem::create_directories(prefs_path(fixture.config_path) / "x");
  EXPECT_EQ(set_check_updates(*app, true).prefs.check_updates, true);
  // Read again from the application and not from the setter's return value, to show that the
  // switch is held in memory although nothing was saved.
  EXPECT_EQ(app_state(*app).prefs.check_updates, true);
}

TEST(App, TheOutputFolderIsSavedInTheConfigurationAndReloaded) {
  AppFixture fixture;
  auto app = fixture.start();
  fixture.write_config(company_config());
  reload_client(*app);
  // No reload_client follows: the setter saves and reloads itself, so the slot already holds a
  // client with the new folder.
  ASSERT_TRUE(set_output_dir_pref(*app, *loaded_client(*app), "/data/out"));
  EXPECT_EQ((*app_client(*app))->config.default_output_dir, std::filesystem::path("/data/out"));
  EXPECT_EQ(client::load_config(fixture.config_path)->default_output_dir, std::filesystem::path("/data/out"));
  auto form = read_config_form(fixture.config_path);
  ASSERT_TRUE(form);
  EXPECT_EQ(*json::encode(*form),
            R"({"service_url":"https://service.example:8443","registry_key":")" + company_config().registry_key +
                R"(","org_id":"acme","idp_client_id":"tuq-desktop","dev":false,"default_output_dir":"/data/out"})");
}

// A folder that every open would refuse is refused as the open refuses it,
// and the folder kept before stays.
TEST(App, AnOutputFolderTheOpenWouldRefuseIsNotKept) {
  AppFixture fixture;
  auto app = fixture.start();
  fixture.write_config(company_config());
  reload_client(*app);
  const std::filesystem::path shared = fixture.folder / "shared";
  std::filesystem::create_directories(shared);
  // Write permission for others is what makes the folder unfit. The folder exists and is writable
  // by this user, so no other reason for a refusal is left.
  std::filesystem::permissions(shared, std::filesystem::perms::all);
  const std::string before = read_text(fixture.config_path);
  auto kept = set_output_dir_pref(*app, *loaded_client(*app), shared);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().kind, "io");
  EXPECT_EQ(kept.error().io, "unsafe_folder");
  EXPECT_EQ(kept.error().place, shared);
  EXPECT_EQ(kept.error().message, shared.string() + " can be written by other users");
  // The whole text is compared, so the check has to come before the file is written, not be
  // followed by an undo.
  EXPECT_EQ(read_text(fixture.config_path), before);
  EXPECT_FALSE((*app_client(*app))->config.default_output_dir);
}

TEST(App, ReadingAConfigurationFileIntoTheForm) {
  AppFixture fixture;
  fixture.write_config(company_config());
  auto form = read_config_form(fixture.config_path);
  ASSERT_TRUE(form);
  EXPECT_FALSE(form->default_output_dir);
  // An absent folder is written as an explicit null; the key is not dropped.
  EXPECT_NE(json::encode(*form)->find(R"("default_output_dir":null)"), std::string::npos);

  // Valid TOML with the wrong type for org_id, so the failure comes from reading the fields and
  // not from the parser.
  write_text(fixture.folder / "broken.toml", "org_id = 3");
  auto broken = read_config_form(fixture.folder / "broken.toml");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, "config");
  EXPECT_EQ(read_config_form(fixture.folder / "missing.toml").error().kind, "config");
}

TEST(App, OnlyProducedFilesAreShownAndOnlyOpenableOnesOpened) {
  AppFixture fixture;
  auto app = fixture.start();
  const auto dir = fixture.folder / "out";
  std::filesystem::create_directories(dir / "folder");
  for (const char* name : {"a.PDF", "b.exe", "c.PDF.bak", "d.jpeg", ".pdf", "e.key"}) write_text(dir / name, "x");
  // "gone.pdf" is recorded but never created, while "never.pdf", used below, is not recorded at
  // all. The two must be refused with different messages.
  for (const char* name : {"a.PDF", "b.exe", "c.PDF.bak", "d.jpeg", ".pdf", "e.key", "folder", "gone.pdf"})
    record_produced_file(*app, dir / name);

  EXPECT_EQ(check_produced_file(*app, (dir / "never.pdf").string()).error().message, not_produced_text);
  EXPECT_EQ(check_produced_file(*app, (dir / "a.PDF").string()), dir / "a.PDF");
  EXPECT_EQ(check_produced_file(*app, (dir / "folder").string()), dir / "folder");
  // The ending is compared without regard to case.
  for (const char* name : {"a.PDF", "d.jpeg"}) EXPECT_TRUE(check_open_document(*app, (dir / name).string())) << name;
  // A key file would go to the key manager, which imports it.
  for (const char* name : {"b.exe", "c.PDF.bak", ".pdf", "e.key", "folder", "gone.pdf"}) {
    auto refused = check_open_document(*app, (dir / name).string());
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message, not_openable_text);
    EXPECT_EQ(refused.error().kind, "other");
  }
  // The produced check comes first: this file does not exist either, as with "gone.pdf", yet the
  // answer is that it was not produced.
  EXPECT_EQ(check_open_document(*app, (dir / "never.pdf").string()).error().message, not_produced_text);

  // A restart forgets what the last run produced.
  auto restarted = fixture.start();
  EXPECT_FALSE(check_produced_file(*restarted, (dir / "a.PDF").string()));
}

TEST(App, EachOpenStopsByItsOwnIdAndQuittingStopsThemAll) {
  AppFixture fixture;
  auto app = fixture.start();
  EXPECT_FALSE(cancel_open_of(*app, "open-a"));
  // Wrapped in an optional so that this open can end in the middle of the test. The holder
  // registers on construction and leaves the list on destruction.
  std::optional<HeldOpenCancel> a(std::in_place, *app, "open-a");
  const HeldOpenCancel b(*app, "open-b");
  const HeldOpenCancel c(*app, "open-c");
  // A work started without a name (an open, a sign-in) is stopped by no name,
  // the empty one included.
  const HeldOpenCancel unnamed(*app, "");
  const HeldOpenCancel sign_in(*app, "sign-in-1");
  EXPECT_FALSE(cancel_open_of(*app, ""));
  EXPECT_FALSE(unnamed.signal().is_cancelled());
  EXPECT_FALSE(sign_in.signal().is_cancelled());
  EXPECT_TRUE(cancel_open_of(*app, "open-b"));
  EXPECT_FALSE(sign_in.signal().is_cancelled());
  EXPECT_FALSE(a->signal().is_cancelled());
  EXPECT_TRUE(b.signal().is_cancelled());
  EXPECT_FALSE(c.signal().is_cancelled());
  // An open that has ended is no longer there to stop.
  const CancelSignal ended = a->signal();
  // The copied signal outlives its holder, and ending an open is not the same as cancelling it, so
  // the signal stays unset.
  a.reset();
  EXPECT_FALSE(cancel_open_of(*app, "open-a"));
  EXPECT_FALSE(ended.is_cancelled());
  cancel_every_open(*app);
  EXPECT_TRUE(c.signal().is_cancelled());
  EXPECT_TRUE(unnamed.signal().is_cancelled());
  // Cancelling only sets the signals. The four holders still alive, b, c, unnamed and sign_in,
  // remain listed until they are destroyed.
  EXPECT_EQ(app->open_cancel.with([](const std::vector<OpenCancel>& running) { return running.size(); }), 4U);
}

TEST(App, ReadersNeverWaitForAReloadNorSeeAHalfBuiltClient) {
  AppFixture fixture;
  fixture.write_config(company_config());
  auto app = fixture.start();
  std::atomic<bool> stop = false;
  std::atomic<int> seen = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto held = app_client(*app);
        // Either outcome is right, depending on which reload came last; what may not appear is a
        // client whose configuration is incomplete.
        if (held) {
          EXPECT_EQ((*held)->config.org_id, "acme");
        } else {
          EXPECT_EQ(held.error().kind, "not_configured");
        }
        (void)app_state(*app, fixture.env);
        ++seen;
      }
    });
  }
  // Even rounds write a good configuration and odd ones a broken one, so the slot changes between
  // full and empty under the readers. Round 19 leaves it empty.
  for (int i = 0; i < 20; ++i) {
    if (i % 2)
      write_text(fixture.config_path, "broken = [");
    else
      fixture.write_config(company_config());
    reload_client(*app);
  }
  stop = true;
  // The readers use the application, the fixture and the counters by reference, so they must be
  // joined before these go out of scope.
  for (std::thread& reader : readers) reader.join();
  EXPECT_GT(seen.load(), 0);
}

TEST(AppDeathTest, AFailureWhileALockIsHeldEndsTheProcess) {
  // This style runs the test binary afresh for the dying statement instead of continuing from a
  // bare fork, which matters in a process that has started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A process that dies runs no destructors, so its fixture folder stays behind. Declared before
  // the fixture, this guard gives such folders a parent that outlives them.
  const ::tuq::testing::TempFolderAsTmpdir dying_children_folders;
  AppFixture fixture;
  auto app = fixture.start();
  // The exception leaves the callback after the preferences were changed but before the change was
  // complete. Ending the process keeps anyone from reading that half-made state.
  EXPECT_DEATH(app->preferences.with([](Prefs& prefs) {
    prefs.recent_recipients.emplace_back("half changed");
    throw std::runtime_error("failed");
  }),
               "the preferences lock was poisoned");
  // A failure elsewhere in a worker leaves every lock free for the next step.
  std::thread([&] {
    try {
      auto held = app_client(*app);
      throw std::runtime_error("worker failed after its step");
    } catch (const std::runtime_error&) {}
  }).join();
  // The half change happened only in the process that died, so the recipients here are still
  // empty, and reading them shows the lock is free.
  EXPECT_TRUE(app_state(*app, fixture.env).prefs.recent_recipients.empty());
}

TEST(App, LocalNamesThroughTheApplicationObject) {
  AppFixture fixture;
  auto app = fixture.start();
  const std::string id(32, 'a');
  remember_file_name(*app, id, "report.pdf");
  EXPECT_EQ(local_file_name(*app, id), "report.pdf");
  // Read from the file straight after the call, so the name is saved at once and not when the
  // application closes.
  EXPECT_EQ(load_local_names(history_path(fixture.config_path)).names.at(id), "report.pdf");
  auto restarted = fixture.start();
  EXPECT_EQ(local_file_name(*restarted, id), "report.pdf");
}

}  // namespace
}  // namespace tuq::app

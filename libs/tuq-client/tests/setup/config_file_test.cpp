/*
 * Checks how the client finds its configuration folder from a given path or the environment, and
 * how the configuration and the session file beside it are written, read, replaced and removed.
 * Environment values come from a map, so the lookup rules run without the variables of the real
 * process. Tests that need a disk share a fixture with a fresh folder and a scan for leftover
 * temporary files. A failure test provokes one failure, by a folder in the way, a size limit or an
 * injected system call error, then checks the error. Where a write could have done harm, it also
 * checks that old content stays or that nothing new appears.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <map>
#include <sstream>
#include <string>

#include <cerrno>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "client/fault_shim.hpp"
#include "config_fixture.hpp"
#include "tuq/client/files/atomic_file.hpp"
#include "tuq/client/files/temporary_file.hpp"
#include "tuq/client/files/unfinished_work.hpp"
#include "common/file_size_limit.hpp"
#include "tuq/client/setup/config_file.hpp"
#include "tuq/client/setup/environment.hpp"
#include "tuq/client/setup/locations.hpp"
#include "tuq/client/service/session_file.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

// The map moves into the returned function, so an Environment owns its values and may outlive the
// argument. A name that is not in the map gives no value, which differs from a name that maps to
// an empty string: the lookup rules treat an empty TUQ_CONFIG as set.
Environment env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    // The map compares std::string keys only, so the view has to become a string for the search.
    auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// Always draws the same bytes, so every temporary name is the same one.
class StuckRandom final : public crypto::RandomSource {
 public:
  void fill(crypto::MutableByteView out) override { std::fill(out.begin(), out.end(), std::uint8_t{7}); }
};

// Gives a test an empty folder of its own and removes it afterwards, also when an assertion ends
// the test early. The aliases ConfigFiles and SessionFiles only give the test groups different
// names.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps apart test programs that run at the same time, and the test name keeps
    // apart tests within one process.
    root_ = fs::temp_directory_path() / ("tuq-config-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run never reaches TearDown, and its process ID can come round again, so anything
    // left under this name is cleared first.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // No temporary file anywhere below the root.
  void expect_no_temp_files() const {
    // The expectation does not stop the loop, so one run names each leftover. Both prefixes must
    // be kept in step with the names the writers use, or a leftover would go unseen.
    for (const auto& entry : fs::recursive_directory_iterator(root_))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp") ||
                   entry.path().filename().string().starts_with(".tuq-partial-"))
          << entry.path();
  }
  // A file that cannot be opened reads as an empty string, not as an error. The comparisons with
  // non-empty text therefore fail for a missing file as well. Binary mode keeps the bytes as they
  // are on disk.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The stream is a temporary, so the file is flushed and closed when the statement ends and the
  // next line can read it. Existing content is cut off first. Missing parent folders are not
  // created.
  static void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

  fs::path root_;
};

// The order of precedence is the caller's path, TUQ_CONFIG, XDG_CONFIG_HOME, then HOME. The first
// two name the file itself, the last two a folder above `tuq`. The session file goes into the
// configuration file's folder: /cfg/client.toml gives /cfg/session.json.
TEST(Locations, Rules) {
  struct Case {
    const char* name;
    std::optional<fs::path> named;
    std::map<std::string, std::string> env;
    ConfigPaths expected;
  };
  // An empty TUQ_CONFIG still wins over the later rules, and one that is not UTF-8 passes through
  // byte for byte. In `/a/..` the last part names a folder, so the session file goes inside it;
  // taking the parent path would give /a/session.json instead. A relative XDG_CONFIG_HOME is
  // passed over and HOME decides.
  const std::vector<Case> cases = {
      {"caller's path wins", fs::path("/a/b.toml"), {{"TUQ_CONFIG", "/c/d.toml"}}, {"/a/b.toml", "/a/session.json"}},
      {"TUQ_CONFIG",
       std::nullopt,
       {{"TUQ_CONFIG", "/cfg/client.toml"}, {"HOME", "/home/u"}},
       {"/cfg/client.toml", "/cfg/session.json"}},
      {"empty TUQ_CONFIG", std::nullopt, {{"TUQ_CONFIG", ""}}, {"", "session.json"}},
      {"TUQ_CONFIG not UTF-8", std::nullopt, {{"TUQ_CONFIG", "/x/\xff.toml"}}, {"/x/\xff.toml", "/x/session.json"}},
      {"bare file name", fs::path("config.toml"), {}, {"config.toml", "session.json"}},
      {"path ending in ..", fs::path("/a/.."), {}, {"/a/..", "/a/../session.json"}},
      {"XDG_CONFIG_HOME",
       std::nullopt,
       {{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}},
       {"/xdg/tuq/config.toml", "/xdg/tuq/session.json"}},
      {"relative XDG_CONFIG_HOME ignored",
       std::nullopt,
       {{"XDG_CONFIG_HOME", "xdg"}, {"HOME", "/home/u"}},
       {"/home/u/.config/tuq/config.toml", "/home/u/.config/tuq/session.json"}},
      {"HOME",
       std::nullopt,
       {{"HOME", "/home/u"}},
       {"/home/u/.config/tuq/config.toml", "/home/u/.config/tuq/session.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto paths = resolve_config_paths(c.named, env_of(c.env));
    ASSERT_TRUE(paths) << paths.error().message();
    EXPECT_EQ(*paths, c.expected);
  }
  // Nothing set, a relative HOME, and an empty XDG_CONFIG_HOME without HOME: none yields an
  // absolute folder, and the lookup reports an error instead of falling back to the current
  // folder.
  for (const auto& env : {std::map<std::string, std::string>{}, {{"HOME", "relative"}}, {{"XDG_CONFIG_HOME", ""}}}) {
    auto paths = resolve_config_paths(std::nullopt, env_of(env));
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error().message(), "configuration error: cannot determine config directory");
  }
}

// The output folder depends on HOME here, and without it the result is an error and not a relative
// path.
TEST(Locations, HomeOutputFolder) {
  EXPECT_EQ(home_output_folder(env_of({{"HOME", "/home/u"}})), fs::path("/home/u/TUQ"));
  auto none = home_output_folder(env_of({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "configuration error: cannot determine home directory");
}

// The address and the fingerprint count only as a pair. If one is absent, blank after trimming or
// not UTF-8, both built-in values are used, since a mix would put one service's address beside
// another's fingerprint. The development flag then falls back too: TUQ_DEV=1 with only an address
// gives false.
TEST(ServiceDefaults, FromEnvironment) {
  const std::string fp(64, 'b');
  const ServiceDefaults builtin{std::string(builtin_service_url), std::string(builtin_registry_fingerprint), false};
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    ServiceDefaults expected;
  };
  // The address and the fingerprint are trimmed, but TUQ_DEV is compared as it stands: only the
  // exact text `1` turns it on, so `true`, `01` and ` 1` all leave it off.
  const std::vector<Case> cases = {
      {"both, trimmed",
       {{"TUQ_SERVICE_URL", "  http://localhost:8 \n"}, {"TUQ_REGISTRY_FINGERPRINT", " " + fp}},
       {"http://localhost:8", fp, false}},
      {"dev 1", {{"TUQ_SERVICE_URL", "u"}, {"TUQ_REGISTRY_FINGERPRINT", fp}, {"TUQ_DEV", "1"}}, {"u", fp, true}},
      {"dev true", {{"TUQ_SERVICE_URL", "u"}, {"TUQ_REGISTRY_FINGERPRINT", fp}, {"TUQ_DEV", "true"}}, {"u", fp, false}},
      {"dev 01", {{"TUQ_SERVICE_URL", "u"}, {"TUQ_REGISTRY_FINGERPRINT", fp}, {"TUQ_DEV", "01"}}, {"u", fp, false}},
      {"dev blank 1",
       {{"TUQ_SERVICE_URL", "u"}, {"TUQ_REGISTRY_FINGERPRINT", fp}, {"TUQ_DEV", " 1"}},
       {"u", fp, false}},
      {"only url", {{"TUQ_SERVICE_URL", "u"}, {"TUQ_DEV", "1"}}, builtin},
      {"blank fingerprint", {{"TUQ_SERVICE_URL", "u"}, {"TUQ_REGISTRY_FINGERPRINT", " \t"}, {"TUQ_DEV", "1"}}, builtin},
      {"url not UTF-8", {{"TUQ_SERVICE_URL", "\xff"}, {"TUQ_REGISTRY_FINGERPRINT", fp}}, builtin},
      {"nothing", {}, builtin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service_defaults_from_env(env_of(c.env)), c.expected);
  }
}

using ConfigFiles = TempFolder;

TEST_F(ConfigFiles, SaveThenLoad) {
  // Two folder levels are missing, so saving has to create them before it can put a file there.
  const fs::path path = root_ / "new" / "deeper" / "config.toml";
  ASSERT_TRUE(save_config(testing::personal_config(), path));
  EXPECT_EQ(load_config(path), testing::personal_config());
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions. The file must be readable and
  // writable by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  // The outermost created folder is checked, so a mode that was applied only to the innermost one
  // would fail here.
  ASSERT_EQ(::stat((root_ / "new").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  expect_no_temp_files();
}

// A bare name has an empty parent path, which has to stand for the current folder when the parent
// is created and checked and when the temporary file is placed.
TEST_F(ConfigFiles, BareFileNameGoesToTheCurrentFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  auto saved = save_config(testing::company_config(), "config.toml");
  // The current folder belongs to the whole process. It is restored before the first assertion,
  // because a failed ASSERT returns at once and would leave later tests inside a folder that
  // TearDown removes.
  fs::current_path(before);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(fs::is_regular_file(root_ / "config.toml"));
  expect_no_temp_files();
}

// Validation has to come before any work on the disk. The upper-case letter makes the org_id
// invalid, and the parent folder that saving would otherwise create must not appear.
TEST_F(ConfigFiles, InvalidConfigurationTouchesNothing) {
  ClientConfig config = testing::company_config();
  config.org_id = "Bad";
  auto saved = save_config(config, root_ / "never" / "config.toml");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "configuration error: invalid org_id");
  EXPECT_FALSE(fs::exists(root_ / "never"));
}

TEST_F(ConfigFiles, LoadFailures) {
  auto missing = load_config(root_ / "absent.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "configuration error: cannot read " + (root_ / "absent.toml").string() +
                                           " (No such file or directory); run `tuq init`");
  // An empty path prints as nothing between its two neighbours, which is why the expected text has
  // two blanks before the bracket.
  auto empty = load_config("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message().starts_with("configuration error: cannot read  ("));

  const fs::path bad = root_ / "bad.toml";
  // This is well-formed TOML with the wrong type, so the file is read and the parser's message
  // follows the file's path.
  write(bad, "service_url = 1\n");
  auto parsed = load_config(bad);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().message().starts_with("configuration error: " + bad.string() +
                                                   ": TOML parse error at line 1, column"));
  // Loading leaves a broken configuration as it was, so the user can repair it. Unusable session
  // files are treated differently: they are deleted.
  EXPECT_EQ(read(bad), "service_url = 1\n");

  // Neither byte can occur in UTF-8, so the text is refused as a whole and not for its TOML.
  write(bad, "\xff\xfe");
  EXPECT_NE(load_config(bad).error().message().find("valid UTF-8"), std::string::npos);
}

TEST_F(ConfigFiles, FileFailuresLeaveNoTemporaryFile) {
  const ClientConfig config = testing::company_config();
  // A folder at the target: the rename fails.
  fs::create_directories(root_ / "folder-target" / "config.toml");
  // A file cannot be renamed onto a folder. This failure comes late, when the temporary file
  // already exists and has to be cleaned up.
  auto onto_folder = save_config(config, root_ / "folder-target" / "config.toml");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().kind(), ClientErrorKind::Io);
  // A file where a parent folder should be.
  write(root_ / "plain-file", "x");
  // A folder cannot be created below a plain file, so this one fails early, before there is a
  // place for a temporary file.
  auto under_file = save_config(config, root_ / "plain-file" / "sub" / "config.toml");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind(), ClientErrorKind::Io);
  // Every temporary name taken, where the disk keeps no unnamed files.
  StuckRandom stuck;
  fs::create_directories(root_ / "crowded");
  // With unnamed files refused in this folder, the writer has to fall back on a named temporary
  // file and can meet a name that is already taken.
  const test::FaultShim no_unnamed(test::FaultCall::open_unnamed, root_ / "crowded", EOPNOTSUPP);
  // This takes the one name that the stuck source leads to. The save below draws the same name at
  // each attempt, so it must give up with an error after a limited number of tries and not loop
  // forever.
  auto first = format::create_temporary_file(root_ / "crowded", 0600, stuck);
  ASSERT_TRUE(first);
  const fs::path taken = first->path();
  first->file().close();
  auto crowded = save_config(config, root_ / "crowded" / "config.toml", stuck);
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error().kind(), ClientErrorKind::Io);
  EXPECT_EQ(crowded.error().message(), "too many temporary files exist");
  // The test's own file has to go before the scan at the end, which could take it for a leftover
  // of the failed save.
  fs::remove(taken);
  EXPECT_FALSE(fs::exists(root_ / "crowded" / "config.toml"));
  expect_no_temp_files();
}

// The folder is named as the user reads it: a byte that is not UTF-8 shows as
// U+FFFD, so that the text can reach the page.
TEST_F(ConfigFiles, AFailedTemporaryFileNamesItsFolderReadably) {
  // The byte 0xE9 on its own is not UTF-8. The folder is never created, so making a file in it
  // fails with the system's `No such file or directory`.
  const fs::path folder = root_ / "caf\xE9";
  auto created = UnfinishedFile::create(folder, partial_prefix, FinishedMode::owner_only);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), ClientErrorKind::Io);
  // The three bytes EF BF BD are U+FFFD in UTF-8 and stand for the single byte E9 of the real
  // name.
  EXPECT_EQ(created.error().message(),
            "creating a temporary file in " + root_.string() + "/caf\xEF\xBF\xBD: No such file or directory");
}

// The temporary file is gone by the time the error is read: the error names
// the file the caller asked for.
TEST_F(ConfigFiles, AFailedWriteNamesTheTarget) {
  const fs::path target = root_ / "config.toml";
  // The result lives outside the block so that the limit covers the one write and is gone when the
  // checks run; they may need to write output themselves.
  std::expected<void, AtomicWriteFailure> written;
  {
    // The text below has 16 bytes, so a limit of 4 is passed in the middle of the write and the
    // system answers `File too large`.
    const tuq::testing::FileSizeLimit limit(4);
    // The string is a temporary that lives until the end of the full expression, so the byte view
    // stays valid for the whole call.
    written = write_file_atomically(target, crypto::as_bytes(std::string("org_id = \"acme\"\n")), ReplaceExisting::yes);
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, AtomicWriteFailure::Step::write);
  EXPECT_EQ(written.error().error.message(), "writing " + target.string() + ": File too large");
  EXPECT_FALSE(fs::exists(target));
  expect_no_temp_files();
}

// A full disk, a failed flush and a failed close each fail the write: the
// old content stays, no temporary file remains, the error names the target.
TEST_F(ConfigFiles, InjectedWriteFlushAndCloseFailuresKeepTheOldFile) {
  const fs::path target = root_ / "state.toml";
  write(target, "old\n");
  struct Case {
    std::string label;
    tuq::test::FaultCall call;
    int error;
  };
  // A flush or a close can be the first call to report that data was lost, so success of the write
  // calls alone must not lead to the replacement of the old file.
  const std::vector<Case> cases = {
      {"no space", tuq::test::FaultCall::write, ENOSPC},
      {"flush", tuq::test::FaultCall::fsync, EIO},
      {"close", tuq::test::FaultCall::close, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::expected<void, AtomicWriteFailure> written;
    {
      const tuq::test::FaultShim fault(c.call, root_, c.error);
      written = write_file_atomically(target, crypto::as_bytes(std::string("new\n")), ReplaceExisting::yes);
      // This shows that the injected fault was really hit. The count is a lower bound, since a
      // call may be made more than once.
      EXPECT_GE(fault.failed(), 1u);
    }
    ASSERT_FALSE(written);
    // Flush and close failures count as the write step too, so a caller sees that the move into
    // place was not reached.
    EXPECT_EQ(written.error().step, AtomicWriteFailure::Step::write);
    EXPECT_EQ(written.error().error.kind(), ClientErrorKind::Io);
    // The expected text comes from the system's own message for the code, so the test does not
    // depend on its wording.
    EXPECT_EQ(written.error().error.message(),
              "writing " + target.string() + ": " + std::error_code(c.error, std::system_category()).message());
    EXPECT_EQ(read(target), "old\n");
    expect_no_temp_files();
  }
}

// The folder that holds the configuration must be this user's alone: a link
// in its place, another owner or write access for others is refused before
// anything is written there.
TEST_F(ConfigFiles, AnUnsafeConfigurationFolderIsRefused) {
  // The symbolic link case puts its real folder here. It lies beside the tested folder, so it has
  // to be removed separately in each round.
  const fs::path real = root_ / "real";
  struct Case {
    const char* name;
    std::function<bool(const fs::path& folder)> make;  // false: cannot be made here
    std::optional<std::string> refusal;                // after "<folder> "
  };
  // The mode that mkdir is given is reduced by the process's umask, while chmod sets it exactly.
  // Without the second call, 0703 or 01777 could lose the write bits under test.
  const auto folder_with_mode = [](mode_t mode) {
    return [mode](const fs::path& folder) {
      return ::mkdir(folder.c_str(), 0700) == 0 && ::chmod(folder.c_str(), mode) == 0;
    };
  };
  // Reading by others is allowed, writing is not: 0755 passes and 0703 fails on its write bit. The
  // sticky bit does not help, as others could still add files. For a group with write access its
  // membership decides, so 0770 passes or fails by the group. In chown, an ID of -1 leaves the
  // owner unchanged, so only the group differs there.
  const Case cases[] = {
      {"private", folder_with_mode(0700), std::nullopt},
      {"readable by others", folder_with_mode(0755), std::nullopt},
      {"a symbolic link to a private folder",
       [&real](const fs::path& folder) {
         // The folder behind the link is private, so the link itself is the only reason to refuse.
         return ::mkdir(real.c_str(), 0700) == 0 && ::symlink(real.c_str(), folder.c_str()) == 0;
       },
       "is a symbolic link, not a folder"},
      {"writable by a group with another member",
       [](const fs::path& folder) {
         // nobody's own group has nobody in it; only root can give a folder to it.
         return ::mkdir(folder.c_str(), 0700) == 0 && ::chmod(folder.c_str(), 0770) == 0 &&
                ::chown(folder.c_str(), static_cast<uid_t>(-1), 65534) == 0;
       },
       "can be written by other users"},
      // root's group holds root alone, as the private group Debian gives each account holds its owner.
      {"writable by a group of its owner alone",
       [](const fs::path& folder) {
         // The folder is given to root, so it belongs to the current user only if the test runs as
         // root. Otherwise the case cannot be made and is skipped.
         return ::geteuid() == 0 && ::mkdir(folder.c_str(), 0700) == 0 && ::chmod(folder.c_str(), 0770) == 0 &&
                ::chown(folder.c_str(), 0, 0) == 0;
       },
       std::nullopt},
      {"writable by others", folder_with_mode(0703), "can be written by other users"},
      {"writable by all, sticky", folder_with_mode(01777), "can be written by other users"},
      {"another user's",
       [](const fs::path& folder) {
         // Only a test run as root can give a folder away.
         return ::mkdir(folder.c_str(), 0700) == 0 && ::chown(folder.c_str(), 65534, 65534) == 0;
       },
       "belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / "tuq";
    // On a link this removes the link and not its target, hence the second removal below.
    fs::remove_all(folder);
    fs::remove_all(real);
    // Some cases need root, so a failed set-up is a skip and not a test failure. It may leave a
    // half-made folder, which the next round clears.
    if (!c.make(folder)) {
      std::cout << "skipped, cannot be made here: " << c.name << "\n";
      continue;
    }
    const fs::path path = folder / "config.toml";
    const auto saved = save_config(testing::personal_config(), path);
    if (!c.refusal) {
      ASSERT_TRUE(saved) << saved.error().message();
      EXPECT_EQ(load_config(path), testing::personal_config());
      continue;
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), ClientErrorKind::Io);
    EXPECT_EQ(saved.error().message(), folder.string() + " " + *c.refusal);
    // In the link case the real folder is looked at, since a write through the link would land
    // there.
    EXPECT_TRUE(fs::is_empty(fs::exists(real) ? real : folder)) << "nothing is written there";
    // The session file shares this folder and holds a token, so saving it has to meet the same
    // refusal.
    EXPECT_FALSE(save_session(folder / "session.json", Session{"t", "https://idp.example", "s", 1}));
  }
}

TEST_F(ConfigFiles, SaveReplacesWhole) {
  const fs::path path = root_ / "config.toml";
  // The old text is not valid TOML, so the load below succeeds only if nothing of it is left.
  write(path, "old");
  ClientConfig config = testing::company_config();
  ASSERT_TRUE(save_config(config, path));
  EXPECT_EQ(load_config(path), config);
}

TEST_F(ConfigFiles, WriteUnlessExists) {
  const ClientConfig config = testing::company_config();
  const fs::path path = root_ / "config.toml";
  ASSERT_TRUE(write_config_unless_exists(path, config, false));
  const std::string first = read(path);
  // The same content is refused as well: it is the presence of a file that counts, not a
  // difference.
  auto again = write_config_unless_exists(path, config, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "configuration error: " + path.string() + " exists (use --force to replace it)");
  EXPECT_EQ(read(path), first);
  ClientConfig changed = config;
  // One field changes, so the load below can tell a real replacement from a write that was
  // silently left out.
  changed.idp_client_id = "other";
  ASSERT_TRUE(write_config_unless_exists(path, changed, true));
  EXPECT_EQ(load_config(path), changed);

  const fs::path folder = root_ / "dir.toml";
  fs::create_directories(folder);
  // A folder at the target counts as existing, so without force it is refused as a configuration
  // error. With force the write is tried and fails at the move, which gives an Io error instead.
  auto refused = write_config_unless_exists(folder, config, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientErrorKind::Config);
  auto replaced = write_config_unless_exists(folder, config, true);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind(), ClientErrorKind::Io);
  expect_no_temp_files();
}

TEST_F(ConfigFiles, ExclusiveMoveRefusesAnEntryThatAppeared) {
  // The exclusive move itself, past the early test: a file put at the target
  // after the temporary file was written stays.
  const fs::path target = root_ / "config.toml";
  // The temporary file is made before the target appears. A test for the target made any earlier
  // would have found it free, so only the move itself can notice the other file.
  auto temp = UnfinishedFile::create(root_, partial_prefix, FinishedMode::owner_only);
  ASSERT_TRUE(temp);
  write(target, "theirs");
  // Ownership of the temporary file passes to the call, so it has to be removed on failure too;
  // the scan below checks this.
  auto moved = move_into_place(std::move(*temp), target, ReplaceExisting::no);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), ClientErrorKind::AlreadyExists);
  EXPECT_EQ(read(target), "theirs");
  expect_no_temp_files();
}

TEST(IdpSettingsTest, CopiesTheThreeFields) {
  ClientConfig config = testing::company_config();
  // A value other than the reader's default `groups` shows that the field is copied and not filled
  // in.
  config.group_claim = "roles";
  EXPECT_EQ(idp_settings(config), (IdpSettings{"https://login.acme.example", "tuq-desktop", "roles"}));
}

using SessionFiles = TempFolder;

TEST_F(SessionFiles, SaveLoadAndExpiryMargin) {
  const fs::path path = root_ / "cfg" / "session.json";
  ASSERT_TRUE(save_session(path, {"a", "b", "c", 5}));
  // The writer uses a fixed key order and no blanks, so the whole text can be compared.
  EXPECT_EQ(read(path), R"({"id_token":"a","issuer":"b","sub":"c","exp":5})");
  struct Case {
    std::int64_t exp;
    bool kept;
  };
  // The clock stands at 1000 and a session must outlast it by more than 15 seconds: 1016 is kept,
  // while 1015 already counts as expired. Loading an expired session also deletes its file.
  for (const Case c : {Case{1016, true}, Case{1015, false}, Case{900, false}}) {
    SCOPED_TRACE(c.exp);
    ASSERT_TRUE(save_session(path, {"t", "i", "s", c.exp}));
    auto session = load_session(path, 1000);
    EXPECT_EQ(session.has_value(), c.kept);
    EXPECT_EQ(fs::exists(path), c.kept);
  }
  // The last case deleted the file, so this is the load of a missing file: no session, and no new
  // file.
  EXPECT_FALSE(load_session(path, 1000));
  EXPECT_FALSE(load_session(path, std::numeric_limits<std::int64_t>::max()));
  expect_no_temp_files();
}

TEST_F(SessionFiles, UnusableFilesAreDeleted) {
  const fs::path path = root_ / "session.json";
  const std::string good = R"({"exp":5000,"sub":"c","issuer":"b","id_token":"a"})";
  struct Case {
    const char* name;
    std::string text;
    bool kept;
  };
  // Blanks after a JSON value are allowed, so both padded texts are valid and the size alone
  // decides between them.
  std::string exactly_max = good;
  exactly_max.resize(max_session_file_size, ' ');
  std::string over_max = good;
  over_max.resize(max_session_file_size + 1, ' ');
  // Exactly four keys are accepted, in any order. A further, missing or repeated key makes the
  // file unusable, even if the repeated values agree, and exp has to be a number and not a string
  // of digits.
  const std::vector<Case> cases = {
      {"keys in another order", good, true},
      {"exactly the size limit", exactly_max, true},
      {"one byte over the limit", over_max, false},
      {"fifth key", R"({"id_token":"a","issuer":"b","sub":"c","exp":5000,"x":1})", false},
      {"exp as string", R"({"id_token":"a","issuer":"b","sub":"c","exp":"5000"})", false},
      {"no sub", R"({"id_token":"a","issuer":"b","exp":5000})", false},
      {"repeated key", R"({"id_token":"a","id_token":"a","issuer":"b","sub":"c","exp":5000})", false},
      {"not JSON", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(path, c.text);
    auto session = load_session(path, 1000);
    EXPECT_EQ(session.has_value(), c.kept);
    EXPECT_EQ(fs::exists(path), c.kept);
    if (!c.kept) {
      // The load above has removed the file, so the caller gets the ordinary request to log in and
      // no detail of what was wrong.
      auto required = require_session(path, 1000);
      ASSERT_FALSE(required);
      EXPECT_EQ(required.error().message(), "not logged in (run `tuq login`)");
    }
  }
  write(path, good);
  ASSERT_TRUE(load_session(path, 1000));
  // Saving what was loaded puts the keys into the writer's own order: exp stood first in the file
  // and stands last afterwards.
  ASSERT_TRUE(save_session(path, *load_session(path, 1000)));
  EXPECT_EQ(read(path), R"({"id_token":"a","issuer":"b","sub":"c","exp":5000})");
}

TEST_F(SessionFiles, OnlyForTheConfiguredIssuer) {
  const fs::path path = root_ / "session.json";
  ASSERT_TRUE(save_session(path, {"t", "https://old.example", "s", 5000}));
  // The session is far from its expiry at 5000, so only the issuer can be the reason. The file
  // stays, unlike an expired one, and still serves if the configuration returns to the old issuer.
  EXPECT_FALSE(load_session_for_issuer(path, "https://new.example", 1000));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(load_session_for_issuer(path, "https://old.example", 1000));
}

TEST_F(SessionFiles, RemoveAndMissing) {
  const fs::path path = root_ / "session.json";
  EXPECT_FALSE(load_session(path, 0));
  // The result has three outcomes: true for a removed file, false for nothing there, and an error.
  // The comparison with a bool holds only if there is a value, so an error would fail it.
  EXPECT_EQ(remove_session_file(path), false);
  ASSERT_TRUE(save_session(path, {"t", "i", "s", 1}));
  EXPECT_EQ(remove_session_file(path), true);
  EXPECT_EQ(remove_session_file(path), false);
  fs::create_directories(root_ / "folder");
  // Even an empty folder is an error here, although std::filesystem::remove would delete one.
  auto folder = remove_session_file(root_ / "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), ClientErrorKind::Io);
}

TEST_F(SessionFiles, SaveFailuresLeaveNoTemporaryFile) {
  fs::create_directories(root_ / "session.json");
  // As with the configuration, this fails at the move, after the temporary file was written, while
  // the save under a plain file fails before that.
  auto onto_folder = save_session(root_ / "session.json", {"t", "i", "s", 1});
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().kind(), ClientErrorKind::Io);
  write(root_ / "file", "x");
  auto under_file = save_session(root_ / "file" / "session.json", {"t", "i", "s", 1});
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind(), ClientErrorKind::Io);
  expect_no_temp_files();
}

// Only the second piece is decoded. The pieces `h` and `s` are no real header or signature, so
// nothing here vouches for the token; the number merely tells when it runs out.
TEST(IdTokenExpiry, Payloads) {
  // {"exp":5} and variants, unpadded base64url.
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::int64_t> exp;
  };
  // Two pieces are enough, and padding is refused only inside the payload. Only an integer counts:
  // a fraction, an exponent or a string gives no value, while a negative number is returned as it
  // is. `+` belongs to ordinary base64 and not to base64url. In the last case 13 characters leave
  // one over, whose 6 bits cannot fill a byte.
  const std::vector<Case> cases = {
      {"three pieces", "h.eyJleHAiOjV9.s", 5},
      {"two pieces", "h.eyJleHAiOjV9", 5},
      {"padded", "h.eyJleHAiOjV9.s=", 5},  // the padding is in the third piece: still fine
      {"padding in payload", "h.eyJleHAiOjV9PQ==.s", std::nullopt},
      {"no dot", "eyJleHAiOjV9", std::nullopt},
      {"fraction", "h.eyJleHAiOjUuMH0.s", std::nullopt},
      {"exponent", "h.eyJleHAiOjVlMH0.s", std::nullopt},
      {"string", "h.eyJleHAiOiI1In0.s", std::nullopt},
      {"negative", "h.eyJleHAiOi0zfQ.s", -3},
      {"no exp", "h.eyJpYXQiOjV9.s", std::nullopt},
      {"not JSON", "h.bm9wZQ.s", std::nullopt},
      {"outside alphabet", "h.eyJleHAiOjV9+.s", std::nullopt},
      {"odd character left", "h.eyJleHAiOjV9A.s", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(id_token_expiry(c.token), c.exp);
  }
}

}  // namespace
}  // namespace tuq::client

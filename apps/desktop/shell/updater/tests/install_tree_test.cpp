// Switching a new tree in: the installed name holds the whole new tree
// afterwards and nothing of the old one is left beside it, or the person is
// told where it stayed; a refused package leaves the old tree as it was;
// trees the updater may not replace (a folder that holds anything but the
// tree its list names, the home folder, a prefix) are refused before
// anything is written, and every byte of them stays as it was.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/fault_shim.hpp"
#include "common/pipe.hpp"
#include "common/unprivileged.hpp"
#include "tuq/crypto/hash.hpp"
#include "tuq/shell/updater/install_tree.hpp"
#include "tuq/shell/updater/tree_entries.hpp"
#include "update_fixture.hpp"

namespace tuq::shell::updater {
namespace {

using testing::ProgramTree;
using testing::TarBuilder;
using testing::TempFolder;
namespace fs = std::filesystem;

// Every entry under `folder`: its name, kind, permissions and content, as one
// digest, so that a refused install is seen to have changed no byte.
std::string tree_digest(const fs::path& folder) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) paths.push_back(entry.path());
  std::ranges::sort(paths);
  std::string described;
  for (const fs::path& path : paths) {
    const auto status = fs::symlink_status(path);
    described += fs::relative(path, folder).string() + '\0' + std::to_string(static_cast<int>(status.type())) + ' ' +
                 std::to_string(static_cast<unsigned>(status.permissions())) + '\0';
    if (status.type() == fs::file_type::regular) described += testing::read_text(path) + '\0';
  }
  return crypto::to_hex(crypto::sha512(crypto::as_bytes(described)));
}

// HOME set for one test, and put back afterwards.
class HomeFolder {
 public:
  explicit HomeFolder(const fs::path& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeFolder() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  HomeFolder(const HomeFolder&) = delete;
  HomeFolder& operator=(const HomeFolder&) = delete;

 private:
  std::optional<std::string> old_;
};

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

struct InstallTree : ::testing::Test {
  TempFolder root;
  InstallLocation location{root / "quillora", "bin/tuq-desktop"};
  void SetUp() override { testing::install_fake_tree(location.prefix, "0.1.0"); }
  [[nodiscard]] std::string installed_version() const {
    return testing::read_text(location.prefix / "share/tuq-desktop/VERSION");
  }
};

TEST_F(InstallTree, TheNewTreeTakesTheInstalledNameWhole) {
  // What an install interrupted earlier left behind.
  fs::create_directories(root / ".quillora.update-abcdef/bin");
  auto installed = install_tree(location, ProgramTree("0.2.0").package(), "0.2.0");
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_FALSE(installed->left_behind);
  EXPECT_EQ(installed_version(), "0.2.0\n");
  EXPECT_EQ(testing::read_text(location.prefix / entry_list_path), ProgramTree("0.2.0").entry_list());
  EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"quillora"});
  EXPECT_EQ(fs::status(location.prefix / "bin/tuq-desktop").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
}

// The installed tree was known whole before the new one was unpacked: a file
// put into it meanwhile stops the switch, which would have taken the file
// away with the old tree, and both trees stay as they were.
TEST_F(InstallTree, AFilePutIntoTheInstalledTreeDuringTheUnpackingStopsTheSwitch) {
  using Pipe = ::tuq::testing::Pipe;
  Pipe reached;
  Pipe resume;
  UpdaterResult<InstalledTree> installed = std::unexpected(UpdaterError{});
  {
    // The first folder the unpacking makes beside the installed tree.
    const tuq::test::CallStall unpacking(tuq::test::StalledCall::make_folder, root.path(), reached.ends[1],
                                         resume.ends[0]);
    std::atomic<bool> ended{false};
    std::thread installing([&] {
      installed = install_tree(location, ProgramTree("0.2.0").package(), "0.2.0");
      ended.store(true);
      // Wakes the wait below when the install ended without being held up.
      const char mark = 0;
      EXPECT_EQ(::write(reached.ends[1], &mark, 1), 1);
    });
    // The install's own pace decides when it gets there: a generous deadline only ends a hang.
    pollfd wait{.fd = reached.ends[0], .events = POLLIN, .revents = 0};
    const bool held = ::poll(&wait, 1, 300000) == 1 && !ended.load();
    EXPECT_TRUE(held) << "the install never made a folder";
    if (held) testing::write_bytes(location.prefix / "share/notes.txt", crypto::Bytes{'n'});
    const char go = 1;
    EXPECT_EQ(::write(resume.ends[1], &go, 1), 1);
    installing.join();
  }
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text, shared_folder_text(location.prefix));
  EXPECT_EQ(installed_version(), "0.1.0\n");
  EXPECT_EQ(testing::read_text(location.prefix / "share/notes.txt"), "n");
  EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"quillora"}) << "the new folder is removed";
}

TEST_F(InstallTree, ARefusedPackageLeavesTheInstalledTreeAsItWas) {
  struct Case {
    const char* name;
    crypto::Bytes package;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no program", TarBuilder().file("quillora/share/tuq-desktop/self-update", "").tar_gz(),
       "the package holds no program to run"},
      {"program not executable",
       TarBuilder()
           .file("quillora/bin/tuq-desktop", "x", 0644)
           .file("quillora/share/tuq-desktop/self-update", "")
           .tar_gz(),
       "the package holds no program to run"},
      {"no marker", TarBuilder().file("quillora/bin/tuq-desktop", "x", 0755).tar_gz(),
       "the package is not an update package of this app"},
      {"a tree without a folder of its own",
       TarBuilder().file("bin/tuq-desktop", "x", 0755).file("share/tuq-desktop/self-update", "").tar_gz(),
       "the package is not an update package of this app"},
      {"a second folder beside its own", testing::program_tree("0.2.0").file("other/readme", "x").tar_gz(),
       "the package is not an update package of this app"},
      {"a file its list doesn't name", ProgramTree("0.2.0").unlisted("share/extra", "x").package(),
       "the package's list of its files doesn't match them"},
      {"unsafe entry", testing::program_tree("0.2.0").link("quillora/bin/sh", "/bin/sh").tar_gz(),
       "the package holds an entry that is neither a file nor a folder: quillora/bin/sh"},
      {"not a package", crypto::Bytes{'n', 'o'}, "the package is not a valid gzip file"},
      {"another version than the one offered", ProgramTree("0.2.1").package(),
       "the package holds version 0.2.1, not the offered 0.2.0"},
      {"no changelog to say its version", ProgramTree("0.2.0").without("share/doc/quillora/changelog.gz").package(),
       "the package doesn't say which version it holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = tree_digest(root.path());
    auto installed = install_tree(location, c.package, "0.2.0");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text, c.expected);
    EXPECT_EQ(installed_version(), "0.1.0\n");
    EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"quillora"}) << "the new folder is removed";
    EXPECT_EQ(tree_digest(root.path()), before);
  }
}

TEST_F(InstallTree, OnlyATreeOfTheUpdatePackageThatThisUserMayWriteIsReplaced) {
  TempFolder other;
  testing::install_fake_tree(other / "built", "0.1.0");
  fs::remove(other / "built/share/tuq-desktop/self-update");
  struct Case {
    const char* name;
    InstallLocation location;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"system package under /usr", {"/usr", "bin/tuq-desktop"}, system_install_text},
      {"a folder under /usr", {"/usr/lib/quillora", "bin/tuq-desktop"}, system_install_text},
      {"the root folder", {"/", "bin/tuq-desktop"}, system_install_text},
      {"a relative prefix", {"quillora", "bin/tuq-desktop"}, system_install_text},
      {"no marker", {other / "built", "bin/tuq-desktop"}, foreign_install_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto allowed = check_replaceable(c.location);
    ASSERT_FALSE(allowed);
    EXPECT_EQ(allowed.error().text, c.expected);
    auto installed = install_tree(c.location, testing::program_tree("0.2.0").tar_gz(), "0.2.0");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text, c.expected);
  }
  EXPECT_TRUE(check_replaceable(location));
}

// Other users could change a program in a folder they may write, or in the
// folder that holds it (a shared folder, /tmp): such a copy is told so and
// is not replaced, every byte of it left as it was.
TEST_F(InstallTree, ATreeOthersCanWriteIsToldSoAndNotReplaced) {
  struct Case {
    const char* name;
    fs::perms copy_mode;
    fs::perms above_mode;
    std::string expected;
  };
  const std::string advice =
      ", so they could change the program you run: unpack the new version into a folder of your own (for example "
      "~/.local/opt/quillora) and start it from there";
  const std::vector<Case> cases = {
      {"the copy's own folder", fs::perms(0777), fs::perms(0755),
       "other users of this computer can write this copy's folder " + location.prefix.string() + advice},
      {"the folder that holds it", fs::perms(0755), fs::perms(0777),
       "other users of this computer can write the folder " + root.path().string() + " that holds this copy" + advice},
      {"a folder like /tmp, sticky", fs::perms(0755), fs::perms(01777),
       "other users of this computer can write the folder " + root.path().string() + " that holds this copy" + advice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(location.prefix, c.copy_mode);
    fs::permissions(root.path(), c.above_mode);
    const std::string before = tree_digest(root.path());
    auto allowed = check_replaceable(location);
    ASSERT_FALSE(allowed);
    EXPECT_EQ(allowed.error().text, c.expected);
    auto installed = install_tree(location, ProgramTree("0.2.0").package(), "0.2.0");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text, c.expected);
    EXPECT_EQ(tree_digest(root.path()), before);
    EXPECT_EQ(installed_version(), "0.1.0\n");
    fs::permissions(location.prefix, fs::perms(0755));
    fs::permissions(root.path(), fs::perms(0700));
  }
}

// Run as an ordinary user (root may write every folder): the folder that
// stops the update is named, and the advice fits who owns what.
TEST_F(InstallTree, AFolderThisUserCannotWriteIsNamedWithWhatToDo) {
  const uid_t user = ::tuq::testing::unprivileged_user();
  const bool as_root = ::geteuid() == 0;
  struct Case {
    const char* name;
    fs::perms copy_mode;
    bool copy_is_users;
    fs::perms above_mode;
    bool above_is_users;
    fs::path named;
    std::string advice;
  };
  const std::vector<Case> cases = {
      {"the copy's own folder, the user's", fs::perms(0555), true, fs::perms(0755), true, location.prefix,
       "this copy's folder " + location.prefix.string() + " can't be written by you: make it writable for you"},
      {"the folder above, the user's", fs::perms(0755), true, fs::perms(0555), true, root.path(),
       "that holds this copy can't be written by you, and an update puts the new version beside this copy first: "
       "make it writable for you"},
      {"the folder above, someone else's", fs::perms(0755), true, fs::perms(0755), false, root.path(),
       ": unpack the new version into a folder of your own (for example ~/.local/opt/quillora)"},
      {"both someone else's", fs::perms(0755), false, fs::perms(0755), false, location.prefix,
       ": ask whoever installed it there to update it, or unpack the new version into a folder of your own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((!c.copy_is_users || !c.above_is_users) && !as_root) {
      std::printf("skipped \"%s\": a folder of someone else's needs root to make\n", c.name);
      continue;
    }
    const auto give = [&](const fs::path& path, bool to_user) {
      if (!as_root) return;
      const uid_t owner = to_user ? user : 0;
      for (const auto& entry : fs::recursive_directory_iterator(path))
        ASSERT_EQ(::lchown(entry.path().c_str(), owner, owner), 0);
      ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    };
    give(location.prefix, c.copy_is_users);
    ASSERT_EQ(::chown(root.path().c_str(), c.above_is_users ? user : 0, c.above_is_users ? user : 0), 0);
    fs::permissions(location.prefix, c.copy_mode);
    fs::permissions(root.path(), c.above_mode);

    const auto text = ::tuq::testing::run_unprivileged([&] {
      auto allowed = check_replaceable(location);
      return allowed ? std::string("allowed") : allowed.error().text;
    });
    fs::permissions(location.prefix, fs::perms(0755));
    fs::permissions(root.path(), fs::perms(0755));
    ASSERT_TRUE(text) << "the unprivileged check did not run";
    EXPECT_NE(text->find(c.named.string()), std::string::npos) << *text;
    EXPECT_NE(text->find(c.advice), std::string::npos) << *text;
    EXPECT_EQ(text->find("system-wide"), std::string::npos) << *text;
    if (!c.above_is_users) {
      EXPECT_EQ(text->find("writable"), std::string::npos) << "a shared folder stays as it is";
    }
  }
}

// Install folders as people make them, each by tar from the package, then
// the real unpack and switch: only a folder that holds its one tree, known
// whole by the list of the version it holds, is replaced.
TEST(InstallFolders, OnlyAFolderThatHoldsItsOwnTreeAloneIsReplaced) {
  struct Case {
    const char* name;
    // Makes the install folder under the home folder given; where it is.
    std::function<fs::path(const fs::path& home)> make;
    bool replaced;
    // What must still be there after a replacement.
    std::vector<std::string> gone;
    // The refusal, when it is not that the folder holds other files too.
    std::string refusal = {};
  };
  const crypto::Bytes running = ProgramTree("0.1.0").package();
  const std::vector<Case> cases = {
      {"a folder of its own",
       [&](const fs::path& home) {
         testing::unpack_with_tar(running, home / ".local/opt");
         return home / ".local/opt/quillora";
       },
       true,
       {}},
      {"~/.local, with the person's files and a keyring folder",
       [&](const fs::path& home) {
         testing::unpack_with_tar(running, home / ".local", true);
         testing::write_bytes(home / ".local/share/keyrings/login.keyring", crypto::Bytes{'k'});
         testing::write_bytes(home / ".local/opt/other/bin/other", crypto::Bytes{'o'});
         testing::write_bytes(home / ".local/share/notes.txt", crypto::Bytes{'n'});
         return home / ".local";
       },
       false,
       {}},
      {"~/.local holding nothing else yet",
       [&](const fs::path& home) {
         testing::unpack_with_tar(running, home / ".local", true);
         return home / ".local";
       },
       false,
       {}},
      {"the home folder",
       [&](const fs::path& home) {
         testing::unpack_with_tar(running, home, true);
         return home;
       },
       false,
       {}},
      // Where the home folder is one of the tree's own folders, the tree
      // holds nothing its list doesn't name: only its place refuses it.
      {"a folder above the home folder",
       [&](const fs::path& home) {
         testing::unpack_with_tar(running, home / "opt");
         ::setenv("HOME", (home / "opt/quillora/share").c_str(), 1);
         return home / "opt/quillora";
       },
       false,
       {}},
      {"a tree with one extra file",
       [&](const fs::path& home) {
         testing::unpack_with_tar(running, home / "Downloads");
         testing::write_bytes(home / "Downloads/quillora/share/tuq-desktop/notes.txt", crypto::Bytes{'n'});
         return home / "Downloads/quillora";
       },
       false,
       {}},
      {"a tree whose file is not the one packaged",
       [&](const fs::path& home) {
         testing::unpack_with_tar(running, home / "Downloads");
         testing::write_bytes(home / "Downloads/quillora/share/tuq-desktop/VERSION", crypto::Bytes{'e', 'd', 'i', 't'});
         return home / "Downloads/quillora";
       },
       false,
       {}},
      {"a tree of an older version with its own list",
       [&](const fs::path& home) {
         testing::unpack_with_tar(ProgramTree("0.0.9").file("share/tuq-desktop/old-only", "x").package(),
                                  home / "apps");
         return home / "apps/quillora";
       },
       true,
       {"share/tuq-desktop/old-only"}},
      {"a tree missing its list",
       [&](const fs::path& home) {
         testing::unpack_with_tar(running, home / "apps");
         fs::remove(home / "apps/quillora" / entry_list_path);
         return home / "apps/quillora";
       },
       false,
       {},
       "this copy's list of its files is missing: unpack the new version again"},
      {"a tree whose list is no file",
       [&](const fs::path& home) {
         testing::unpack_with_tar(running, home / "apps");
         fs::remove(home / "apps/quillora" / entry_list_path);
         fs::create_directories(home / "apps/quillora" / entry_list_path);
         return home / "apps/quillora";
       },
       false,
       {},
       "this copy's list of its files can't be read (it is not a list of files): unpack the new version again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    const fs::path home = root / "home/person";
    fs::create_directories(home);
    const HomeFolder set_home(home);
    const InstallLocation location{c.make(home), "bin/tuq-desktop"};
    const std::string before = tree_digest(root.path());

    auto installed = install_tree(location, ProgramTree("0.2.0").package(), "0.2.0");
    if (!c.replaced) {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().text, c.refusal.empty() ? shared_folder_text(location.prefix) : c.refusal);
      EXPECT_EQ(tree_digest(root.path()), before) << "a refused folder is left as it was, every byte";
      continue;
    }
    ASSERT_TRUE(installed) << installed.error().text;
    EXPECT_FALSE(installed->left_behind);
    EXPECT_EQ(testing::read_text(location.prefix / "share/tuq-desktop/VERSION"), "0.2.0\n");
    for (const std::string& path : c.gone) EXPECT_FALSE(fs::exists(location.prefix / path)) << path;
    EXPECT_EQ(names_in(location.prefix.parent_path()), std::vector<std::string>{location.prefix.filename()});
  }
}

// The shared-folder refusal is the same text the person reads in the banner,
// and its example is never the copy's own folder, nor one it lies in.
TEST(InstallFolders, TheRefusalSaysWhereTheCopyIsAndWhatToDo) {
  const HomeFolder set_home("/home/person");
  EXPECT_EQ(shared_folder_text("/home/person/.local"),
            "This copy of Quillora was unpacked into /home/person/.local, which holds other files too: an update "
            "would replace the whole folder. Unpack the new version into a folder of its own (for example "
            "~/.local/opt/quillora) and start it from there.");
  for (const char* copy : {"/home/person/.local/opt/quillora", "/home/person/.local/opt/quillora/apps/quillora"}) {
    SCOPED_TRACE(copy);
    const std::string text = shared_folder_text(copy);
    EXPECT_EQ(text.find("~/.local/opt/quillora"), std::string::npos) << text;
    EXPECT_NE(text.find("(for example ~/Applications/quillora)"), std::string::npos) << text;
  }
}

// A /usr/local of its own for `work`, in a mount namespace of a child
// process (root only: nothing of the machine's /usr/local is touched); the
// text it returned, or nothing where no such namespace can be made.
std::optional<std::string> with_usr_local_of_its_own(const std::function<std::string()>& work) {
  return ::tuq::testing::run_in_child(
      [] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", "/usr/local", "tmpfs", 0, "mode=0755") == 0;
      },
      work);
}

// A tarball unpacked by root into /usr/local, where it makes a folder of its
// own: its copy is the tarball's, not the system package's. Root updates
// it; an ordinary user is told who can.
TEST(InstallFolders, ATreeOfItsOwnUnderUsrLocalIsTheTarballsWherePeopleUnpackIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "a /usr/local of its own needs root";
  const crypto::Bytes package = ProgramTree("0.2.0").package();
  const auto told = with_usr_local_of_its_own([&] {
    const InstallLocation location{"/usr/local/quillora", "bin/tuq-desktop"};
    // As the person does it: sudo tar -xzf quillora-....tar.gz -C /usr/local
    testing::unpack_with_tar(ProgramTree("0.1.0").package(), "/usr/local");
    const auto as_user = ::tuq::testing::run_unprivileged([&] {
      auto allowed = check_replaceable(location);
      return allowed ? std::string("allowed") : allowed.error().text;
    });
    auto installed = install_tree(location, package, "0.2.0");
    return as_user.value_or("no unprivileged check") + "\n" +
           (installed ? testing::read_text(location.prefix / "share/tuq-desktop/VERSION")
                      : "failed: " + installed.error().text);
  });
  if (!told) GTEST_SKIP() << "no mount namespace could be made here";
  EXPECT_EQ(told->find("system-wide"), std::string::npos) << *told;
  EXPECT_TRUE(
      told->starts_with("this copy's folder /usr/local/quillora can't be written by you: ask whoever installed "
                        "it there to update it, or unpack the new version into a folder of your own"))
      << *told;
  EXPECT_TRUE(told->ends_with("\n0.2.0\n")) << *told;
}

// A read-only folder in the old tree stops its removal (for an ordinary user;
// root may remove it): the new version is in place all the same, and the
// person is told where the old one stayed.
TEST(InstallFolders, AnOldTreeThatCannotBeRemovedIsToldWithItsFolder) {
  TempFolder root;
  const uid_t user = ::tuq::testing::unprivileged_user();
  const InstallLocation location{root / "quillora", "bin/tuq-desktop"};
  testing::unpack_with_tar(ProgramTree("0.1.0").file("share/doc/quillora/readme", "r").package(), root.path());
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(root.path().c_str(), user, user), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root.path()))
      ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0);
  }
  fs::permissions(location.prefix / "share/doc/quillora", fs::perms(0555));
  const crypto::Bytes package = ProgramTree("0.2.0").package();
  const auto told = ::tuq::testing::run_unprivileged([&] {
    auto installed = install_tree(location, package, "0.2.0");
    if (!installed) return "failed: " + installed.error().text;
    return installed->left_behind ? installed->left_behind->string() : std::string("nothing");
  });
  ASSERT_TRUE(told) << "the unprivileged install did not run";
  EXPECT_EQ(testing::read_text(location.prefix / "share/tuq-desktop/VERSION"), "0.2.0\n");
  const fs::path stayed = *told;
  EXPECT_EQ(stayed.parent_path(), root.path()) << *told;
  EXPECT_TRUE(stayed.filename().string().starts_with(".quillora.update-")) << *told;
  EXPECT_TRUE(fs::exists(stayed / "quillora/share/doc/quillora/readme"));
  EXPECT_NE(left_behind_text(stayed).find(stayed.string()), std::string::npos);

  // The next start says it again, from the folder itself.
  const auto next_start =
      ::tuq::testing::run_unprivileged([&] { return clear_leftovers(location).value_or("nothing"); });
  EXPECT_EQ(next_start, left_behind_text(stayed));
  EXPECT_TRUE(fs::exists(stayed / "quillora/share/doc/quillora/readme"));
  fs::permissions(stayed / "quillora/share/doc/quillora", fs::perms(0755));
}

// Every start removes what an earlier install left beside its tree where it
// can, and says where an old version stayed when it can't; nothing else of
// the folder is touched.
TEST(InstallFolders, EveryStartRemovesWhatAnEarlierInstallLeftAndTellsWhatStayed) {
  const uid_t user = ::tuq::testing::unprivileged_user();
  const bool as_root = ::geteuid() == 0;
  struct Case {
    const char* name;
    // Makes what was left beside the tree at `root`; the leftover's name.
    std::function<std::string(const fs::path& root)> leave;
    bool removed;
    bool told;
    bool marker = true;
    bool someone_elses = false;
  };
  const std::vector<Case> cases = {
      {"killed during the unpack",
       [](const fs::path& root) {
         testing::write_bytes(root / ".quillora.update-Ab12Cd/quillora/bin/tuq-desktop", crypto::Bytes{'#', '!'});
         return std::string(".quillora.update-Ab12Cd");
       },
       true, false},
      {"killed just after the switch, the old tree whole",
       [](const fs::path& root) {
         fs::create_directories(root / ".quillora.update-Zz99Yy");
         testing::unpack_with_tar(ProgramTree("0.1.0").package(), root / ".quillora.update-Zz99Yy");
         return std::string(".quillora.update-Zz99Yy");
       },
       true, false},
      {"an old tree with a read-only folder in it",
       [](const fs::path& root) {
         testing::unpack_with_tar(ProgramTree("0.1.0").file("share/doc/quillora/readme", "r").package(),
                                  root / ".quillora.update-Ro00Ro");
         fs::permissions(root / ".quillora.update-Ro00Ro/quillora/share/doc/quillora", fs::perms(0555));
         return std::string(".quillora.update-Ro00Ro");
       },
       false, true},
      {"a copy without the marker",
       [](const fs::path& root) {
         fs::create_directories(root / ".quillora.update-Nm00Nm");
         return std::string(".quillora.update-Nm00Nm");
       },
       false, false, false},
      {"a folder of that name that is someone else's",
       [](const fs::path& root) {
         fs::create_directories(root / ".quillora.update-Se00Se");
         return std::string(".quillora.update-Se00Se");
       },
       false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.someone_elses && !as_root) continue;
    TempFolder root;
    const InstallLocation location{root / "quillora", "bin/tuq-desktop"};
    testing::install_fake_tree(location.prefix, "0.2.0");
    if (!c.marker) fs::remove(location.prefix / self_update_marker);
    testing::write_bytes(root / "notes.txt", crypto::Bytes{'n'});
    const std::string left = c.leave(root.path());
    if (as_root) {
      ASSERT_EQ(::chown(root.path().c_str(), user, user), 0);
      for (const auto& entry : fs::recursive_directory_iterator(root.path()))
        ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0);
      if (c.someone_elses) {
        ASSERT_EQ(::chown((root / left).c_str(), 0, 0), 0);
      }
    }
    const std::string tree_before = tree_digest(location.prefix);
    const auto told = ::tuq::testing::run_unprivileged([&] { return clear_leftovers(location).value_or("nothing"); });
    ASSERT_TRUE(told) << "the unprivileged start did not run";
    EXPECT_EQ(*told, c.told ? left_behind_text(root / left) : "nothing");
    EXPECT_EQ(fs::exists(root / left), !c.removed);
    EXPECT_EQ(tree_digest(location.prefix), tree_before) << "the running tree is left as it was";
    EXPECT_TRUE(fs::exists(root / "notes.txt"));
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(root.path(), ignored)) {
      if (entry.is_directory(ignored)) fs::permissions(entry.path(), fs::perms(0755), ignored);
    }
  }
}

}  // namespace
}  // namespace tuq::shell::updater

namespace tuq::shell::updater {
namespace {

// The packaging's own list (packaging/add-entry-list over a tarball made by
// tar) is what the updater reads: the package installs, and the tree it
// leaves is known whole for the next update.
TEST(PackageEntryList, TheListThePackagingAddsIsTheOneTheUpdaterReads) {
  TempFolder work;
  const fs::path tree = work / "package/quillora";
  testing::write_bytes(tree / "bin/tuq-desktop", crypto::as_bytes(std::string_view("#!/bin/sh\necho 0.2.0\n")));
  fs::permissions(tree / "bin/tuq-desktop", fs::perms(0755));
  testing::write_bytes(tree / "share/tuq-desktop/self-update", {});
  testing::write_bytes(tree / "share/tuq-desktop/VERSION", crypto::as_bytes(std::string_view("0.2.0\n")));
  testing::write_bytes(tree / "share/doc/quillora/read me, first.txt", crypto::as_bytes(std::string_view("r")));
  // The changelog compressed as the packaging does it (gzip -9n).
  testing::write_bytes(tree / "share/doc/quillora/changelog",
                       crypto::as_bytes(std::string_view("quillora (0.2.0) unstable; urgency=medium\n")));
  ASSERT_TRUE(testing::run({"gzip", "-9n", (tree / "share/doc/quillora/changelog").string()}));
  fs::create_directories(tree / "share/empty");
  const fs::path tarball = work / "quillora-0.2.0-Linux.tar.gz";
  ASSERT_TRUE(testing::run({"tar", "-czf", tarball.string(), "-C", (work / "package").string(), "quillora"}));
  ASSERT_TRUE(testing::run({std::string(TUQ_SOURCE_DIR) + "/packaging/add-entry-list", tarball.string()}));

  TempFolder root;
  const InstallLocation location{root / "quillora", "bin/tuq-desktop"};
  testing::install_fake_tree(location.prefix, "0.1.0");
  auto installed = install_tree(location, testing::read_bytes(tarball), "0.2.0");
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(testing::read_text(location.prefix / "share/tuq-desktop/VERSION"), "0.2.0\n");
  EXPECT_TRUE(fs::is_directory(location.prefix / "share/empty"));
  auto again = check_replaceable(location);
  EXPECT_TRUE(again) << again.error().text;
}

}  // namespace
}  // namespace tuq::shell::updater

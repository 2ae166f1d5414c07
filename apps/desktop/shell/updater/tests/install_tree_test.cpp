// Switching a new tree in: the installed name holds the whole new tree
// afterwards and nothing of the old one is left beside it; a refused package
// leaves the old tree as it was; trees the updater may not replace are
// refused before anything is written.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tuq/shell/updater/install_tree.hpp"
#include "common/unprivileged.hpp"
#include "update_fixture.hpp"

namespace tuq::shell::updater {
namespace {

using testing::TarBuilder;
using testing::TempFolder;
namespace fs = std::filesystem;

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
  testing::write_bytes(location.prefix / "share/tuq-desktop/old-only", crypto::Bytes{'x'});
  // What an install interrupted earlier left behind.
  fs::create_directories(root / ".quillora.update-abcdef/bin");
  auto installed = install_tree(location, testing::program_tree("0.2.0").tar_gz());
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(installed_version(), "0.2.0\n");
  EXPECT_FALSE(fs::exists(location.prefix / "share/tuq-desktop/old-only"));
  EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"quillora"});
  EXPECT_EQ(fs::status(location.prefix / "bin/tuq-desktop").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
}

TEST_F(InstallTree, ARefusedPackageLeavesTheInstalledTreeAsItWas) {
  struct Case {
    const char* name;
    crypto::Bytes package;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no program", TarBuilder().file("share/tuq-desktop/self-update", "").tar_gz(),
       "the package holds no program to run"},
      {"program not executable",
       TarBuilder().file("bin/tuq-desktop", "x", 0644).file("share/tuq-desktop/self-update", "").tar_gz(),
       "the package holds no program to run"},
      {"no marker", TarBuilder().file("bin/tuq-desktop", "x", 0755).tar_gz(),
       "the package is not an update package of this app"},
      {"unsafe entry", testing::program_tree("0.2.0").link("bin/sh", "/bin/sh").tar_gz(),
       "the package holds an entry that is neither a file nor a folder: bin/sh"},
      {"not a package", crypto::Bytes{'n', 'o'}, "the package is not a valid gzip file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto installed = install_tree(location, c.package);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text, c.expected);
    EXPECT_EQ(installed_version(), "0.1.0\n");
    EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"quillora"}) << "the new folder is removed";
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
    auto installed = install_tree(c.location, testing::program_tree("0.2.0").tar_gz());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text, c.expected);
  }
  EXPECT_TRUE(check_replaceable(location));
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
       ": move this copy into a folder you can write"},
      {"both someone else's", fs::perms(0755), false, fs::perms(0755), false, location.prefix,
       ": ask whoever installed it there to update it"},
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
  }
}

}  // namespace
}  // namespace tuq::shell::updater

// Switching a new tree in: the installed name holds the whole new tree
// afterwards and nothing of the old one is left beside it; a refused package
// leaves the old tree as it was; trees the updater may not replace are
// refused before anything is written.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tuq/shell/updater/install_tree.hpp"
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

TEST_F(InstallTree, AFolderThisUserCannotWriteIsNamedWithWhatToDo) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write every folder";
  fs::permissions(root.path(), fs::perms(0555));
  auto allowed = check_replaceable(location);
  fs::permissions(root.path(), fs::perms(0755));
  ASSERT_FALSE(allowed);
  EXPECT_EQ(allowed.error().text, unwritable_install_text(root.path()));
  EXPECT_NE(allowed.error().text.find("can't be written by you"), std::string::npos);
  EXPECT_EQ(allowed.error().text.find("system-wide"), std::string::npos);
}

}  // namespace
}  // namespace tuq::shell::updater

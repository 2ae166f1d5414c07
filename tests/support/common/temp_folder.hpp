#pragma once

// A private folder of its own under the system's temporary folder, removed
// with everything in it when it goes. mkdtemp makes it new and readable by
// this user only, so two tests can never share one by chance.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tuq::testing {

class TempFolder {
 public:
  explicit TempFolder(std::string_view label = "tuq-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(label) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~TempFolder() {
    // A test may have taken the owner's rights away to make a write fail.
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// The system's temporary folder pointed, for as long as this lives, at a
// TempFolder of its own. A death test of the threadsafe style runs the whole
// test again in a child process, which then dies without running a
// destructor: whatever folders it made stay. Its environment is this
// process's, so with one of these first in the test they are made in here,
// and go with it.
class TempFolderAsTmpdir {
 public:
  TempFolderAsTmpdir() {
    if (const char* before = std::getenv("TMPDIR")) before_ = before;
    ::setenv("TMPDIR", folder_.path().c_str(), 1);
  }
  ~TempFolderAsTmpdir() {
    if (before_) {
      ::setenv("TMPDIR", before_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TempFolderAsTmpdir(const TempFolderAsTmpdir&) = delete;
  TempFolderAsTmpdir& operator=(const TempFolderAsTmpdir&) = delete;

 private:
  TempFolder folder_;
  std::optional<std::string> before_;
};

}  // namespace tuq::testing

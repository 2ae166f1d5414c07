/*
 * Disk helpers for tests: one writes a file whole, one reads it back, and two list a folder's
 * contents as sorted strings, so that a test can compare them with a literal list whatever order
 * the disk returns.
 */
#pragma once

// A private folder per test, removed with everything in it afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/temp_folder.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::client::testing {

namespace fs = std::filesystem;

using ScratchFolder = ::tuq::testing::TempFolder;

// Missing parent folders are made first, and a file already there is truncated and rewritten.
inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string read_text(const fs::path& path) {
  std::string out;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened reads as an empty string, just as an empty file does.
  if (!file) return out;
  char buffer[8192];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, got);
  std::fclose(file);
  return out;
}

// The names in a folder (not recursive), sorted.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every path below a folder, relative, "/"-joined, folders with a final "/".
inline std::vector<std::string> tree_of(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string name = fs::relative(entry.path(), folder).generic_string();
    // is_directory() follows links, so a link to a folder is ruled out here and listed without the
    // slash.
    if (entry.is_directory() && !entry.is_symlink()) name += "/";
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tuq::client::testing

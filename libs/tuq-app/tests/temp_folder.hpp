/*
 * Gives the tests the shared TempFolder under a short name, and helpers that write and read a
 * whole file as exact bytes, without line-end conversion.
 */
#pragma once

// A private folder per test, and small file helpers.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/temp_folder.hpp"

namespace tuq::app::testing {

using TempFolder = ::tuq::testing::TempFolder;

// Creates missing parent folders and replaces an existing file.
inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A missing file reads as an empty string, the same as an empty one.
inline std::string read_text(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return {};
  std::string text(size, '\0');
  std::ifstream(path, std::ios::binary).read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

}  // namespace tuq::app::testing

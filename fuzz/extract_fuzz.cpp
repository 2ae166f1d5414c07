// The reading side of folder extraction, on archives written to a private
// folder. Whatever the archive holds, the result is all or nothing: on failure
// the output folder holds exactly what it held before; on success only the
// destination is new, and everything in it is a plain file or folder.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "fuzz_target.hpp"
#include "tuq/client/extract.hpp"
#include "tuq/client/send_input.hpp"

namespace {

namespace fs = std::filesystem;

fs::path private_folder() {
  std::string pattern = (fs::temp_directory_path() / "tuq-fuzz-extract-XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  tuq_fuzz_require(made != nullptr);
  return made;
}

void write_file(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::vector<std::uint8_t> out;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return out;
  std::uint8_t buffer[8192];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.insert(out.end(), buffer, buffer + got);
  std::fclose(file);
  return out;
}

}  // namespace

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace tuq::client;
  const fs::path folder = private_folder();
  const fs::path archive = folder / "archive.zip";
  write_file(archive, data, size);
  fs::create_directory(folder / "out");
  ExtractLimits limits;
  limits.max_entries = 2000;
  limits.max_total = 4 << 20;
  const auto result = extract_folder_zip(FileHandle(::open(archive.c_str(), O_RDONLY | O_CLOEXEC)), size,
                                         folder / "out" / "dest", limits);
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(folder / "out")) {
    tuq_fuzz_require(result.has_value() && entry.path().filename() == "dest");
    ++entries;
  }
  tuq_fuzz_require(entries == (result ? 1u : 0u));
  if (result) {
    std::uintmax_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder / "out" / "dest")) {
      tuq_fuzz_require(!entry.is_symlink() && (entry.is_regular_file() || entry.is_directory()));
      if (entry.is_regular_file()) total += entry.file_size();
    }
    tuq_fuzz_require(total <= limits.max_total);
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  using namespace tuq::client;
  const fs::path folder = private_folder();
  const auto write_text = [](const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  };
  write_text(folder / "tree" / "B.txt", "upper");
  write_text(folder / "tree" / "a.txt", std::string(5000, 'a'));
  write_text(folder / "tree" / "sub" / "c.txt", "nested");
  fs::create_directories(folder / "tree" / "empty");
  std::vector<std::vector<std::uint8_t>> seeds;
  auto packed = zip_folder_into(folder / "tree", folder);
  tuq_fuzz_require(packed.has_value());
  seeds.push_back(read_file(packed->path()));
  // The same archive with "sub/c.txt" renamed to a name that climbs out ("../c.txt").
  std::vector<std::uint8_t> climbing = seeds.front();
  const std::string from = "sub/c.txt";
  const std::string to = "../c.txt/";
  for (std::size_t at = 0; at + from.size() <= climbing.size(); ++at)
    if (std::equal(from.begin(), from.end(), climbing.begin() + static_cast<std::ptrdiff_t>(at)))
      std::copy(to.begin(), to.end(), climbing.begin() + static_cast<std::ptrdiff_t>(at));
  seeds.push_back(std::move(climbing));
  fs::create_directories(folder / "flat");
  write_text(folder / "flat" / "only.txt", "x");
  auto flat = zip_folder_into(folder / "flat", folder);
  tuq_fuzz_require(flat.has_value());
  seeds.push_back(read_file(flat->path()));
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return seeds;
}

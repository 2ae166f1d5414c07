// The reading side of folder extraction, on archives held in memory and
// unpacked into one folder reused for the whole run. Whatever the archive holds, the result is all or nothing: on failure
// the output folder holds exactly what it held before; on success only the
// destination is new, and everything in it is a plain file or folder.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_target.hpp"
#include "tuq/client/files/held_folder.hpp"
#include "tuq/client/folders/extract.hpp"
#include "tuq/client/send/send_input.hpp"

namespace {

namespace fs = std::filesystem;

fs::path private_folder() {
  std::string pattern = (fs::temp_directory_path() / "tuq-fuzz-extract-XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  tuq_fuzz_require(made != nullptr);
  return made;
}

// One folder for the whole run, in memory where the system has a tmpfs at
// /dev/shm, so that an input costs no disk and no flush: thousands of inputs
// a second instead of a hundred.
struct RunFolder {
  fs::path path;
  RunFolder() {
    std::error_code missing;
    std::string pattern = "/dev/shm/tuq-fuzz-extract-XXXXXX";
    const char* made = fs::is_directory("/dev/shm", missing) ? ::mkdtemp(pattern.data()) : nullptr;
    path = made != nullptr ? fs::path(made) : private_folder();
    fs::create_directory(path / "out");
  }
  ~RunFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
};

const fs::path& run_folder() {
  static const RunFolder folder;
  return folder.path;
}

// The archive as a file that lives in memory only.
tuq::client::FileHandle memory_file(const std::uint8_t* data, std::size_t size) {
  tuq::client::FileHandle file(::memfd_create("archive.zip", MFD_CLOEXEC));
  tuq_fuzz_require(file.is_open());
  for (std::size_t done = 0; done < size;) {
    const ssize_t wrote = ::write(file.fd(), data + done, size - done);
    tuq_fuzz_require(wrote > 0);
    done += static_cast<std::size_t>(wrote);
  }
  return file;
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
  const fs::path out = run_folder() / "out";
  ExtractLimits limits;
  limits.max_entries = 2000;
  limits.max_total = 4 << 20;
  const auto output_folder = HeldFolder::open(out);
  tuq_fuzz_require(output_folder.has_value());
  const auto result =
      extract_folder_zip(memory_file(data, size), size, *output_folder, out / "dest", limits, ArchiveAfter::kept);
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(out)) {
    tuq_fuzz_require(result.has_value() && entry.path().filename() == "dest");
    ++entries;
  }
  tuq_fuzz_require(entries == (result ? 1u : 0u));
  if (result) {
    std::uintmax_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(out / "dest")) {
      tuq_fuzz_require(!entry.is_symlink() && (entry.is_regular_file() || entry.is_directory()));
      if (entry.is_regular_file()) total += entry.file_size();
    }
    tuq_fuzz_require(total <= limits.max_total);
    std::error_code ignored;
    fs::remove_all(out / "dest", ignored);
  }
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
  // Zero padding after the end record, as bsdtar fills its last block.
  std::vector<std::uint8_t> padded = seeds.front();
  padded.resize(padded.size() + 10240, 0);
  seeds.push_back(std::move(padded));
  fs::create_directories(folder / "flat");
  write_text(folder / "flat" / "only.txt", "x");
  auto flat = zip_folder_into(folder / "flat", folder);
  tuq_fuzz_require(flat.has_value());
  seeds.push_back(read_file(flat->path()));
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return seeds;
}

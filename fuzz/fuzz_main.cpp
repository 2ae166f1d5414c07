// Driver shared by every fuzz target.
//   fuzz-<name> --write-seeds DIR   writes the target's seeds into DIR
//   fuzz-<name> PATH...             runs the target on each file (a folder:
//                                   on each file in it)
// Built with TUQ_FUZZ_LIBFUZZER, libFuzzer owns main() and takes its own
// arguments (scripts/fuzz); --write-seeds DIR still works, handled before
// libFuzzer reads its flags.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz_target.hpp"

namespace {

namespace fs = std::filesystem;

// An existing folder is fine, and seeds of the same number are overwritten, but higher-numbered
// files from an earlier run stay. Returns the process exit status: 0, or 2 on the first failure.
int write_seeds(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) {
    std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), error.message().c_str());
    return 2;
  }
  const auto seeds = tuq_fuzz_seeds();
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const fs::path path = dir / ("seed-" + std::to_string(i));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
    // A failed open is caught here too, because writing to such a stream leaves it failed.
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 2;
    }
  }
  std::printf("%zu seeds written to %s\n", seeds.size(), dir.c_str());
  return 0;
}

#if !defined(TUQ_FUZZ_LIBFUZZER)

// False means only that the file could not be opened. A broken invariant aborts inside the target,
// so its return value is not needed.
bool replay_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  // The extra parentheses keep this from being parsed as a function declaration. For an empty file
  // data() may be null, so targets must cope with a null pointer and size 0.
  const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  tuq_fuzz_one(data.data(), data.size());
  return true;
}

// Stops with 2 at the first unreadable file. Folders are not searched recursively.
int replay(int argc, char** argv) {
  std::size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path path = argv[i];
    std::vector<fs::path> files;
    if (fs::is_directory(path)) {
      for (const auto& entry : fs::directory_iterator(path)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      // Directory iteration order is unspecified; sorting makes replays run in the same order each
      // time.
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(path);
    }
    for (const fs::path& file : files) {
      if (!replay_file(file)) return 2;
      ++count;
    }
  }
  // A single file replays silently; the count appears for several paths or one folder.
  if (argc > 2 || (argc == 2 && fs::is_directory(argv[1]))) std::printf("%zu inputs replayed\n", count);
  return 0;
}

#endif

}  // namespace

#if defined(TUQ_FUZZ_LIBFUZZER)

// Exiting here with the seed writer's status keeps fuzzing from starting; any other argument count
// goes on to libFuzzer.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (*argc == 3 && std::string_view((*argv)[1]) == "--write-seeds") std::exit(write_seeds((*argv)[2]));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tuq_fuzz_one(data, size);
  return 0;
}

#else

int main(int argc, char** argv) {
  // Checked before replay, which would otherwise take the flag for a path.
  if (argc == 3 && std::string_view(argv[1]) == "--write-seeds") return write_seeds(argv[2]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s --write-seeds DIR | PATH...\n", argv[0]);
    return 2;
  }
  return replay(argc, argv);
}

#endif

// Reading and writing a view-only package in memory beside `unzip -p` (Info-ZIP)
// unpacking the same package, written to a file, to /dev/null:
//
//   bench-view_package
//
// The package holds a display PDF of text that deflates well and a copy of
// the sender's file that doesn't (random bytes), TUQ_BENCH_MIB MiB in all (40
// by default), the PDF three quarters of it. unzip's rows are whole-process
// figures: it runs as a child, its start-up included (about a millisecond).
// Counters: MB_per_s (of entry content), peak_rss_MiB (the process's peak
// resident size so far).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tuq/client/view/view_package.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tuq;

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::size_t content_mib() {
  const char* given = std::getenv("TUQ_BENCH_MIB");
  const long mib = given != nullptr ? std::strtol(given, nullptr, 10) : 40;
  return static_cast<std::size_t>(mib > 0 ? mib : 40);
}

client::ViewPackage make_package() {
  const std::size_t total = content_mib() << 20;
  std::string pdf = "%PDF-1.7\n";
  for (int line = 0; pdf.size() < total / 4 * 3; ++line)
    pdf += "BT /F1 12 Tf 72 " + std::to_string(700 - line % 600) + " Td (line " + std::to_string(line) + ") Tj ET\n";
  std::mt19937_64 random(61);
  crypto::WipingBytes original(total / 4);
  for (std::uint8_t& byte : original) byte = static_cast<std::uint8_t>(random());
  return client::ViewPackage{"display.pdf", crypto::WipingBytes(pdf.begin(), pdf.end()),
                             client::ViewOriginal{"Budget.xlsx", std::move(original)}};
}

const client::ViewPackage& package() {
  static const client::ViewPackage made = make_package();
  return made;
}

const crypto::WipingBytes& package_bytes() {
  static const crypto::WipingBytes written = *client::write_view_package(package());
  return written;
}

std::size_t content_size() { return package().display_bytes.size() + package().original->bytes.size(); }

void report(benchmark::State& state) {
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(content_size()) * 1e-6 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void Read(benchmark::State& state) {
  const crypto::WipingBytes& bytes = package_bytes();
  for (auto _ : state) {
    auto read = client::read_view_package(bytes);
    if (!read) {
      state.SkipWithError(read.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(read->display_bytes.data());
  }
  report(state);
}

void Write(benchmark::State& state) {
  const client::ViewPackage& made = package();
  for (auto _ : state) {
    auto written = client::write_view_package(made);
    if (!written) {
      state.SkipWithError(written.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(written->data());
  }
  report(state);
}

void UnzipReads(benchmark::State& state) {
  const fs::path archive = fs::temp_directory_path() / ("tuq-bench-view-package-" + std::to_string(::getpid()));
  {
    const crypto::WipingBytes& bytes = package_bytes();
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string program = "unzip", pipe = "-p", path = archive.string();
  char* argv[] = {program.data(), pipe.data(), path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t child = 0;
    int status = 0;
    if (posix_spawnp(&child, "unzip", &actions, nullptr, argv, environ) != 0 || ::waitpid(child, &status, 0) < 0 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("unzip failed (is it installed?)");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  fs::remove(archive);
  report(state);
}

BENCHMARK(Read)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Write)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(UnzipReads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Rendering one view-only page with its watermark: page 1 of a 20-page PDF
// and a 4000 x 3000 JPEG, at widths 816 and 2048, beside `mutool draw`
// (MuPDF's own program) drawing the same page at the same width.
//
//   bench-view_render
//
// Counters: ms_per_page, peak_rss_MiB (the process's peak resident size so
// far, from getrusage). Times are wall-clock: the peer runs as a child
// process, whose CPU time the parent does not see, and its time includes
// starting the program and writing its output, which ours does not.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tuq-viewer/tests/fixtures.hpp"
#include "tuq/viewer/view_document.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tuq;

const std::vector<std::string> lines = {"viewer@example.com", "2026-12-15 08:30 UTC", "file 0a1b2c3d"};

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

fs::path work_dir() {
  static const fs::path dir = [] {
    fs::path path = fs::temp_directory_path() / ("tuq-bench-view-" + std::to_string(::getpid()));
    fs::create_directories(path);
    return path;
  }();
  return dir;
}

// Twenty letter pages of text and shapes, built the way a writer would.
std::string twenty_page_pdf() {
  const std::string resources = "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>";
  std::vector<viewer::testing::PdfPage> pages;
  for (int page = 0; page < 20; ++page) {
    std::string content = "BT /F1 11 Tf 72 720 Td 14 TL\n";
    for (int line = 0; line < 45; ++line) {
      content += "(Page " + std::to_string(page + 1) + ", line " + std::to_string(line + 1) +
                 ": quarterly figures, regional totals and remarks) '\n";
    }
    content += "ET\n0.2 0.4 0.8 rg 72 60 468 40 re f\n";
    pages.push_back({.content = std::move(content), .resources = resources});
  }
  return viewer::testing::make_pdf(pages);
}

// A 4000 x 3000 photograph-sized JPEG of smooth gradients.
std::string large_jpeg() {
  constexpr std::uint32_t width = 4000;
  constexpr std::uint32_t height = 3000;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* pixel = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
      pixel[0] = static_cast<std::uint8_t>(x * 255 / width);
      pixel[1] = static_cast<std::uint8_t>(y * 255 / height);
      pixel[2] = static_cast<std::uint8_t>((x + y) % 256);
    }
  }
  const std::vector<std::uint8_t> jpeg = viewer::testing::encode_jpeg(width, height, 85, rgb);
  return {jpeg.begin(), jpeg.end()};
}

const std::string& document_bytes(viewer::DocumentKind kind) {
  static const std::string pdf = twenty_page_pdf();
  static const std::string jpeg = large_jpeg();
  return kind == viewer::DocumentKind::Pdf ? pdf : jpeg;
}

fs::path document_file(viewer::DocumentKind kind) {
  fs::path path = work_dir() / (kind == viewer::DocumentKind::Pdf ? "twenty.pdf" : "large.jpg");
  if (!fs::exists(path)) std::ofstream(path, std::ios::binary) << document_bytes(kind);
  return path;
}

void render(benchmark::State& state, viewer::DocumentKind kind) {
  const std::string& bytes = document_bytes(kind);
  auto document = viewer::open_view_document(crypto::WipingBytes(bytes.begin(), bytes.end()), kind);
  if (!document) {
    state.SkipWithError(viewer::fmt_viewer_error(document.error()).c_str());
    return;
  }
  auto width = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    auto page = viewer::render_document_page(*document, 0, width, lines);
    benchmark::DoNotOptimize(page);
  }
  state.counters["ms_per_page"] = benchmark::Counter(static_cast<double>(state.iterations()) / 1000.0,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// mutool draw -q -w WIDTH -o OUT.png FILE 1
void mutool_draw(benchmark::State& state, viewer::DocumentKind kind) {
  fs::path input = document_file(kind);
  std::string width = std::to_string(state.range(0));
  std::string output = (work_dir() / "peer.png").string();
  std::vector<std::string> arguments = {"mutool", "draw", "-q", "-w", width, "-o", output, input.string(), "1"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawnp(&pid, "mutool", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("mutool (Debian mupdf-tools) is not installed");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("mutool draw failed");
      return;
    }
  }
  state.counters["ms_per_page"] = benchmark::Counter(static_cast<double>(state.iterations()) / 1000.0,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(render, pdf_page_1, viewer::DocumentKind::Pdf)->Arg(816)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(mutool_draw, pdf_page_1, viewer::DocumentKind::Pdf)->Arg(816)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(render, jpeg_4000x3000, viewer::DocumentKind::Image)->Arg(816)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(mutool_draw, jpeg_4000x3000, viewer::DocumentKind::Image)->Arg(816)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

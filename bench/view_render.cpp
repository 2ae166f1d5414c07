// Rendering view-only pages beside `mutool draw` (MuPDF's own program):
// the 20 pages of a text PDF and a 4000 x 3000 JPEG, at widths 816, 1224
// (a letter page at 144 dpi) and 2048; ours watermarked with the view's kept
// watermark, as a view draws one page after another, and without one.
//
//   bench-view_render
//
// Both sides draw every page in one run (mutool in one process, so that its
// start-up is spread over the 20 pages as ours is over the benchmark's
// iterations) and write each page's raw pixels to /dev/null (mutool as PPM).
// Ours hands each page's pixels back for the next page, as a view does.
// Times are wall-clock milliseconds per page: the peer runs as a child
// process, whose CPU time the parent does not see. `watermark_layer` is the
// one-off cost of a view's first page at a width. Counter: peak_rss_MiB
// (the process's peak resident size so far, from getrusage).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tuq-viewer/tests/fixtures.hpp"
#include "tuq/viewer/view_document.hpp"
#include "tuq/viewer/watermark.hpp"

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

int null_output() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

void write_out(const viewer::PageImage& page) {
  const std::uint8_t* at = page.pixels.data();
  std::size_t left = page.pixels.size();
  while (left > 0) {
    ssize_t n = ::write(null_output(), at, left);
    if (n <= 0) return;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

enum class Marking { Watermarked, Plain };

void render(benchmark::State& state, viewer::DocumentKind kind, Marking marking) {
  const std::string& bytes = document_bytes(kind);
  auto document = viewer::open_view_document(crypto::WipingBytes(bytes.begin(), bytes.end()), kind);
  if (!document) {
    state.SkipWithError(viewer::fmt_viewer_error(document.error()).c_str());
    return;
  }
  auto width = static_cast<std::uint32_t>(state.range(0));
  const std::uint32_t pages = viewer::document_page_count(*document);
  // One view's watermark for every run at this width, as a view keeps it
  // while its pages are drawn; its layer's one-off cost is `watermark_layer`.
  static std::map<std::uint32_t, std::unique_ptr<viewer::Watermark>> kept;
  static const viewer::Watermark none({});
  std::unique_ptr<viewer::Watermark>& mine = kept[width];
  if (!mine) mine = std::make_unique<viewer::Watermark>(lines);
  const viewer::Watermark& watermark = marking == Marking::Watermarked ? *mine : none;
  std::uint32_t page = 0;
  crypto::WipingBytes handed_back;
  for (auto _ : state) {
    auto image = viewer::render_document_page(*document, page, width, watermark, nullptr, std::move(handed_back));
    if (!image) {
      state.SkipWithError(viewer::fmt_viewer_error(image.error()).c_str());
      return;
    }
    write_out(*image);
    handed_back = std::move(image->pixels);
    page = (page + 1) % pages;
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// What a view pays once per width: its watermark's layer worked out for a
// letter page, and laid on it.
void watermark_layer(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(std::uint64_t{width} * 11 / 8.5);
  viewer::PageImage page{width, height, crypto::WipingBytes(std::size_t{width} * height * 4, 255)};
  for (auto _ : state) {
    viewer::Watermark watermark(lines);
    watermark.apply(page);
    benchmark::DoNotOptimize(page.pixels.data());
  }
}

// mutool draw -q -w WIDTH -F ppm -o /dev/null FILE 1-N: one iteration per
// run of every page; the time is set per page.
void mutool_draw(benchmark::State& state, viewer::DocumentKind kind) {
  fs::path input = document_file(kind);
  const std::string& bytes = document_bytes(kind);
  auto document = viewer::open_view_document(crypto::WipingBytes(bytes.begin(), bytes.end()), kind);
  const std::uint32_t pages = document ? viewer::document_page_count(*document) : 1;
  std::string width = std::to_string(state.range(0));
  std::vector<std::string> arguments = {"mutool",
                                        "draw",
                                        "-q",
                                        "-w",
                                        width,
                                        "-F",
                                        "ppm",
                                        "-o",
                                        "/dev/null",
                                        input.string(),
                                        "1-" + std::to_string(pages)};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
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
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count() / pages);
  }
}

void widths(benchmark::internal::Benchmark* b) {
  for (int width : {816, 1224, 2048}) b->Arg(width);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(mutool_draw, pdf_20_pages, viewer::DocumentKind::Pdf)->Apply(widths)->UseManualTime();
BENCHMARK_CAPTURE(render, pdf_20_pages_watermarked, viewer::DocumentKind::Pdf, Marking::Watermarked)
    ->Apply(widths)
    ->UseRealTime();
BENCHMARK_CAPTURE(render, pdf_20_pages_plain, viewer::DocumentKind::Pdf, Marking::Plain)->Apply(widths)->UseRealTime();
BENCHMARK(watermark_layer)->Apply(widths)->UseRealTime();
BENCHMARK_CAPTURE(mutool_draw, jpeg_4000x3000, viewer::DocumentKind::Image)->Apply(widths)->UseManualTime();
BENCHMARK_CAPTURE(render, jpeg_4000x3000_watermarked, viewer::DocumentKind::Image, Marking::Watermarked)
    ->Apply(widths)
    ->UseRealTime();
BENCHMARK_CAPTURE(render, jpeg_4000x3000_plain, viewer::DocumentKind::Image, Marking::Plain)
    ->Apply(widths)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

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

#include <jpeglib.h>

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
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  const int font = 3;
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int page = 0; page < 20; ++page) {
    std::string content = "BT /F1 11 Tf 72 720 Td 14 TL\n";
    for (int line = 0; line < 45; ++line) {
      content += "(Page " + std::to_string(page + 1) + ", line " + std::to_string(line + 1) +
                 ": quarterly figures, regional totals and remarks) '\n";
    }
    content += "ET\n0.2 0.4 0.8 rg 72 60 468 40 re f\n";
    int page_object = static_cast<int>(objects.size()) + 1;
    kids += std::to_string(page_object) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 " +
                      std::to_string(font) + " 0 R >> >> /Contents " + std::to_string(page_object + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count 20 >>";
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A 4000 x 3000 photograph-sized JPEG of smooth gradients.
std::string large_jpeg() {
  constexpr unsigned width = 4000;
  constexpr unsigned height = 3000;
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 85, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(width * 3);
  while (info.next_scanline < height) {
    unsigned y = info.next_scanline;
    for (unsigned x = 0; x < width; ++x) {
      row[x * 3] = static_cast<unsigned char>(x * 255 / width);
      row[x * 3 + 1] = static_cast<unsigned char>(y * 255 / height);
      row[x * 3 + 2] = static_cast<unsigned char>((x + y) % 256);
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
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

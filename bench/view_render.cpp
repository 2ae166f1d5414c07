// Rendering view-only pages beside `mutool draw` (MuPDF's own program), at
// widths 816, 1224 (a letter page at 144 dpi), 1760 (the viewer's first
// width on a display of twice the density, where the sender's check draws
// every page first), 2048 (a page 1,100 pixels wide on such a display) and
// 3300, each side timed the same way and without its start-up, but for the
// fresh-process rows:
//
//   bench-view_render
//
// - PDF pages, one after another: the 20 pages of a text PDF, ours with the
//   view's kept watermark and without one, each page's pixels handed back for
//   the next as a view does. mutool draws every page three times in one
//   process and, in the same iteration, the first page alone; the difference
//   over the pages between them is its time per page, its start-up, its
//   first page and its font loading left out as ours are. Each of our page
//   rows also says `vs_mutool`: after each of its passes over the twenty
//   pages mutool's time per page is taken at once, and the row's figure is
//   the median over its passes of the pass's time per page over mutool's;
//   `mutool_ms` is the median of mutool's times per page.
//   The same for twenty pages of a report as LibreOffice exports it, with
//   its fonts embedded, on Letter and on A4 paper (595.28 points wide, not a
//   whole number), made at the start of the run; skipped without soffice.
// - A picture shown: a 4000 x 3000 JPEG of gradients and one of ImageMagick's
//   plasma (a photograph's detail) when ImageMagick is installed, opened and
//   drawn at the width, ours in a new view each time (its watermark's layer
//   included when marked). mutool draws the picture, less its start-up: a
//   run on a blank one-page PDF at one pixel wide, in the same iteration.
// - The first page of a 2,000-page PDF: ours opened, made a view and its
//   first page drawn; mutool's first page less its start-up, as above.
// - Open and first page, what a person opening a PDF waits for: the text PDF,
//   the two LibreOffice exports, and the text PDF's pages a hundred times over as qpdf writes them (2,000 pages in
//   object streams, made at the start of the run), plain and watermarked, at
//   each width: ours opened from its bytes, made a view (its watermark's
//   layer included) and its first page drawn; mutool's first page less its
//   start-up, taken in the same round of the same row (`mutool_ms`), and
//   `vs_mutool` ours over it. Ours is also given in its parts: `open_ms`,
//   `view_ms` (making the view reads every page's size) and `page_ms`.
// - The first page of a view in a fresh process, as a person's first open in
//   a session: a program of the viewer alone (bench-view_render-child,
//   beside this one) started for each round to open a LibreOffice export,
//   make its view and draw its first page, the whole process timed from its
//   start to its exit (loading its shared libraries, reading the file, the
//   view, the page drawn and marked, written out), beside mutool drawing
//   that page in a process of its own, timed whole the same way
//   (`mutool_ms`, and `vs_mutool` the median of the rounds' ratios). The
//   child links the viewer alone, as mutool links MuPDF's libraries alone,
//   so that neither starts up with libraries it never uses (this program
//   started again also loaded the benchmark library and registered every
//   row). `open_first_page` gives the same in a warm process.
//
// - The sender's view-only check of a whole file, per page: the 2,000-page
//   text PDF and 200 pages scanned at 300 dpi (CCITT G4, as img2pdf wraps a
//   scanner's TIFF, made at the start of the run), beside mutool drawing
//   every page at 1,760 pixels in the same round.
//
// Both sides write each page's raw pixels to /dev/null (mutool as PPM).
// Times are wall-clock milliseconds per page or per picture: the peer runs as
// a child process, whose CPU time the parent does not see. `watermark_layer`
// is the one-off cost of a view's first page at a width. Counters:
// peak_rss_MiB (the process's peak resident size so far, from getrusage);
// load (the computer's load over the last minute as the row ended), beside
// every ratio; rounds_within_1_5 (the fresh-process rounds whose ratio is
// 1.5 or under).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/outside_tools.hpp"
#include "tuq-viewer/tests/fixtures.hpp"
#include "view_render/shared.hpp"
#include "tuq/client/view/view_prepare.hpp"
#include "tuq/viewer/view_document.hpp"
#include "tuq/viewer/views.hpp"
#include "tuq/viewer/watermark.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tuq;
using Clock = std::chrono::steady_clock;

const std::vector<std::string>& lines = bench::watermark_lines;
using bench::read_file;
using bench::write_out;

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The computer's load over the last minute, from /proc/loadavg: the
// figures beside it were taken on a machine this busy.
double load_average() {
  std::ifstream read("/proc/loadavg");
  double load = -1;
  read >> load;
  return load;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The documents mutool is given, in a folder of the run's own that goes
// when the run ends.
class WorkFolder {
 public:
  WorkFolder() : path_(fs::temp_directory_path() / ("tuq-bench-view-" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
};

fs::path work_dir() {
  static const WorkFolder folder;
  return folder.path();
}

// Letter pages of text and shapes, built the way a writer would.
std::string text_pdf(int page_count) {
  const std::string resources = "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>";
  std::vector<viewer::testing::PdfPage> pages;
  for (int page = 0; page < page_count; ++page) {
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
std::string gradient_jpeg() {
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

// ImageMagick's plasma at 4000 x 3000, quality 85; empty without ImageMagick.
std::string plasma_jpeg() {
  const fs::path path = work_dir() / "plasma.jpg";
  const std::string command =
      "convert -size 4000x3000 -seed 7 plasma:fractal -quality 85 '" + path.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  return read_file(path);
}

enum class Document {
  TwentyPages,
  LibreOfficeLetter,
  LibreOfficeA4,
  TwoThousandPages,
  QpdfTwoThousandPages,
  Scans,
  GradientJpeg,
  PlasmaJpeg,
  Blank
};

std::string qpdf_long_pdf();
std::string scanned_pdf();
std::string libreoffice_letter();
std::string libreoffice_a4();

struct Source {
  const char* file_name;
  viewer::DocumentKind kind;
  std::string (*make)();
};

Source source_of(Document document) {
  switch (document) {
    case Document::TwentyPages: return {"twenty.pdf", viewer::DocumentKind::Pdf, [] { return text_pdf(20); }};
    case Document::LibreOfficeLetter: return {"libreoffice-letter.pdf", viewer::DocumentKind::Pdf, libreoffice_letter};
    case Document::LibreOfficeA4: return {"libreoffice-a4.pdf", viewer::DocumentKind::Pdf, libreoffice_a4};
    case Document::TwoThousandPages:
      return {"two-thousand.pdf", viewer::DocumentKind::Pdf, [] { return text_pdf(2000); }};
    case Document::QpdfTwoThousandPages: return {"qpdf-two-thousand.pdf", viewer::DocumentKind::Pdf, qpdf_long_pdf};
    case Document::Scans: return {"scans.pdf", viewer::DocumentKind::Pdf, scanned_pdf};
    case Document::GradientJpeg: return {"gradient.jpg", viewer::DocumentKind::Image, gradient_jpeg};
    case Document::PlasmaJpeg: return {"plasma.jpg", viewer::DocumentKind::Image, plasma_jpeg};
    case Document::Blank:
      return {"blank.pdf", viewer::DocumentKind::Pdf, [] { return viewer::testing::make_pdf({{}}); }};
  }
  return {"blank.pdf", viewer::DocumentKind::Pdf, [] { return viewer::testing::make_pdf({{}}); }};
}

const std::string& document_bytes(Document document) {
  static std::map<Document, std::string> made;
  auto found = made.find(document);
  if (found == made.end()) found = made.emplace(document, source_of(document).make()).first;
  return found->second;
}

fs::path document_file(Document document) {
  const fs::path path = work_dir() / source_of(document).file_name;
  if (!fs::exists(path)) std::ofstream(path, std::ios::binary) << document_bytes(document);
  return path;
}

// The twenty-page PDF's pages a hundred times over, written by qpdf with its
// objects in compressed streams, as a long document from another writer
// comes; empty without qpdf.
std::string qpdf_long_pdf() {
  const fs::path out = work_dir() / "qpdf-two-thousand.pdf";
  std::string command = "qpdf --empty --object-streams=generate --pages";
  const std::string twenty = " '" + document_file(Document::TwentyPages).string() + "' 1-z";
  for (int copy = 0; copy < 100; ++copy) command += twenty;
  command += " -- '" + out.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  return read_file(out);
}

// Two hundred scanned pages as a scanner writes them: a typed A4 page at
// 300 dpi, CCITT G4 in a PDF (made as the check's tests make theirs); empty
// without the tools.
std::string scanned_pdf() {
  const fs::path pdf = tuq::testing::scanned_pdf(work_dir(), "scans.pdf", 200, 300);
  return pdf.empty() ? std::string{} : read_file(pdf);
}

// Twenty pages of a report, a heading and nine paragraphs each in DejaVu
// Sans and Serif, as LibreOffice writes it from a flat OpenDocument text:
// its fonts embedded as TrueType subsets, its page `width` x `height`
// (as LibreOffice takes lengths, "21cm"); empty without LibreOffice.
std::string libreoffice_pdf(const std::string& name, const std::string& width, const std::string& height) {
  std::string body;
  for (int section = 1; section <= 20; ++section) {
    const std::string number = std::to_string(section);
    body +=
        "<text:h text:style-name=\"H\" text:outline-level=\"1\">Section " + number + ": quarterly report</text:h>\n";
    for (int paragraph = 1; paragraph <= 9; ++paragraph) {
      body += "<text:p text:style-name=\"P\">Paragraph " + std::to_string(paragraph) + " of section " + number +
              ". The regional totals rose against the previous quarter, with remarks on costs, staffing and the "
              "outlook for the months ahead; the figures below are provisional and will be confirmed.</text:p>\n";
    }
    if (section < 20) body += "<text:p text:style-name=\"Break\"/>\n";
  }
  const fs::path source = work_dir() / (name + ".fodt");
  std::ofstream(source, std::ios::binary)
      << R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:font-face-decls>
 <style:font-face style:name="DejaVu Serif" svg:font-family="'DejaVu Serif'"/>
 <style:font-face style:name="DejaVu Sans" svg:font-family="'DejaVu Sans'"/>
</office:font-face-decls>
<office:styles>
 <style:style style:name="P" style:family="paragraph"><style:paragraph-properties fo:margin-bottom="0.2cm"/>
  <style:text-properties style:font-name="DejaVu Serif" fo:font-size="11pt"/></style:style>
 <style:style style:name="H" style:family="paragraph"><style:paragraph-properties fo:margin-bottom="0.4cm"/>
  <style:text-properties style:font-name="DejaVu Sans" fo:font-size="16pt" fo:font-weight="bold"/></style:style>
 <style:style style:name="Break" style:family="paragraph"><style:paragraph-properties fo:break-after="page"/></style:style>
</office:styles>
<office:automatic-styles><style:page-layout style:name="Page"><style:page-layout-properties fo:page-width=")"
      << width << R"(" fo:page-height=")" << height
      << R"(" fo:margin-top="2cm" fo:margin-bottom="2cm" fo:margin-left="2cm" fo:margin-right="2cm"/>
</style:page-layout></office:automatic-styles>
<office:master-styles><style:master-page style:name="Standard" style:page-layout-name="Page"/></office:master-styles>
<office:body><office:text>
)" << body
      << "</office:text></office:body></office:document>\n";
  const std::string command = "soffice --headless '-env:UserInstallation=file://" + (work_dir() / "soffice").string() +
                              "' --convert-to pdf --outdir '" + work_dir().string() + "' '" + source.string() +
                              "' >/dev/null 2>&1";
  const fs::path out = work_dir() / (name + ".pdf");
  if (std::system(command.c_str()) != 0 || !fs::exists(out)) return {};
  return read_file(out);
}

std::string libreoffice_letter() { return libreoffice_pdf("libreoffice-letter", "8.5in", "11in"); }
std::string libreoffice_a4() { return libreoffice_pdf("libreoffice-a4", "21cm", "29.7cm"); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t half = values.size() / 2;
  return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// One run of mutool draw at `width` on `pages` of the file: its wall time in
// seconds, or a negative number when it could not run or failed.
double mutool_seconds(const fs::path& input, std::uint32_t width, const std::string& pages) {
  std::vector<std::string> arguments = {"mutool", "draw",      "-q",           "-w", std::to_string(width), "-F", "ppm",
                                        "-o",     "/dev/null", input.string(), pages};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "mutool", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_since(start);
}

// mutool's start-up: the process, its library and a document opened, on a
// blank page one pixel wide.
double mutool_startup_seconds() { return mutool_seconds(document_file(Document::Blank), 1, "1"); }

bool skipped_without_mutool(benchmark::State& state, double seconds) {
  if (seconds >= 0) return false;
  state.SkipWithError("mutool draw failed or is not installed (Debian mupdf-tools)");
  return true;
}

std::optional<viewer::ViewDocument> opened(benchmark::State& state, Document which) {
  const std::string& bytes = document_bytes(which);
  if (bytes.empty()) {
    state.SkipWithError(source_of(which).kind == viewer::DocumentKind::Pdf
                            ? "the PDF could not be made (LibreOffice is not installed)"
                            : "the picture could not be made (ImageMagick is not installed)");
    return std::nullopt;
  }
  auto document = viewer::open_view_document(crypto::WipingBytes(bytes.begin(), bytes.end()), source_of(which).kind);
  if (!document) {
    state.SkipWithError(viewer::fmt_viewer_error(document.error()).c_str());
    return std::nullopt;
  }
  return std::move(*document);
}

enum class Marking { Watermarked, Plain };

// mutool's time per page: all twenty pages three times over, less the first
// page alone, over the 59 pages between them; negative when it could not run.
double mutool_seconds_per_page(Document which, std::uint32_t width) {
  const fs::path input = document_file(which);
  constexpr int pages = 20;
  constexpr int rounds = 3;
  std::string all = "1-20";
  for (int round = 1; round < rounds; ++round) all += ",1-20";
  const double every = mutool_seconds(input, width, all);
  const double first = mutool_seconds(input, width, "1");
  if (std::min(every, first) < 0) return -1;
  return (every - first) / (pages * rounds - 1);
}

// PDF pages one after another, as a view draws them. `vs_mutool` pairs each
// pass over the pages with mutool's time per page taken straight after it:
// a shared machine's speed drifts within seconds, more than the two differ,
// and a figure taken only before and after a row was as often the drift.
void pdf_page(benchmark::State& state, Document which, Marking marking) {
  auto document = opened(state, which);
  if (!document) return;
  auto width = static_cast<std::uint32_t>(state.range(0));
  const std::uint32_t pages = viewer::document_page_count(*document);
  // One view's watermark for every run at this width, as a view keeps it
  // while its pages are drawn; its layer's one-off cost is `watermark_layer`.
  static std::map<std::pair<Document, std::uint32_t>, std::unique_ptr<viewer::Watermark>> kept;
  static const viewer::Watermark none({});
  std::unique_ptr<viewer::Watermark>& mine = kept[{which, width}];
  if (!mine) mine = std::make_unique<viewer::Watermark>(lines);
  const viewer::Watermark& watermark = marking == Marking::Watermarked ? *mine : none;
  std::uint32_t page = 0;
  crypto::WipingBytes handed_back;
  // One page drawn and written out, its pixels handed back for the next as
  // a view does; false, with the row skipped, when it can't be drawn.
  auto draw = [&](std::uint32_t at) {
    auto image = viewer::render_document_page(*document, at, width, watermark, nullptr, std::move(handed_back));
    if (!image) {
      state.SkipWithError(viewer::fmt_viewer_error(image.error()).c_str());
      return false;
    }
    write_out(*image);
    handed_back = std::move(image->pixels);
    return true;
  };
  double pass_drawing = 0;
  std::vector<double> ratios;
  std::vector<double> peers;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!draw(page)) return;
    const double seconds = seconds_since(start);
    state.SetIterationTime(seconds);
    pass_drawing += seconds;
    page = (page + 1) % pages;
    if (page == 0) {
      // Not timed: the iteration's time is the one set above.
      const double peer = mutool_seconds_per_page(which, width);
      if (peer > 0) {
        ratios.push_back(pass_drawing / pages / peer);
        peers.push_back(peer);
      }
      pass_drawing = 0;
      // mutool's run leaves this process's caches cold; one pass over the
      // pages, not timed, fills them again, as mutool's own figure leaves
      // out its first page.
      for (std::uint32_t again = 0; again < pages; ++again) {
        if (!draw(again)) return;
      }
    }
  }
  if (!ratios.empty()) {
    state.counters["vs_mutool"] = median(ratios);
    state.counters["mutool_ms"] = median(peers) * 1000.0;
    state.counters["passes"] = static_cast<double>(ratios.size());
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["load"] = load_average();
}

void mutool_pdf_page(benchmark::State& state, Document which) {
  if (document_bytes(which).empty()) {
    state.SkipWithError("the PDF could not be made (LibreOffice is not installed)");
    return;
  }
  const auto width = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    const double per_page = mutool_seconds_per_page(which, width);
    if (skipped_without_mutool(state, per_page)) return;
    state.SetIterationTime(per_page);
  }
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

// A picture opened and drawn in a view of its own, from its bytes in memory
// (the copy of which is not timed).
void show_picture(benchmark::State& state, Document which, Marking marking) {
  const std::string& bytes = document_bytes(which);
  if (bytes.empty()) {
    state.SkipWithError("the picture could not be made (ImageMagick is not installed)");
    return;
  }
  const auto width = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    crypto::WipingBytes copy(bytes.begin(), bytes.end());
    const auto start = Clock::now();
    auto document = viewer::open_view_document(std::move(copy), viewer::DocumentKind::Image);
    if (!document) {
      state.SkipWithError(viewer::fmt_viewer_error(document.error()).c_str());
      return;
    }
    const viewer::Watermark watermark(marking == Marking::Watermarked ? lines : std::vector<std::string>{});
    auto image = viewer::render_document_page(*document, 0, width, watermark);
    if (!image) {
      state.SkipWithError(viewer::fmt_viewer_error(image.error()).c_str());
      return;
    }
    write_out(*image);
    state.SetIterationTime(seconds_since(start));
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// mutool drawing the file's first page, less its start-up.
void mutool_first_page(benchmark::State& state, Document which) {
  if (document_bytes(which).empty()) {
    state.SkipWithError("the picture could not be made (ImageMagick is not installed)");
    return;
  }
  const fs::path input = document_file(which);
  const auto width = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    const double drawn = mutool_seconds(input, width, "1");
    const double startup = mutool_startup_seconds();
    if (skipped_without_mutool(state, std::min(drawn, startup))) return;
    state.SetIterationTime(drawn - startup);
  }
}

// What a person opening a PDF waits for, part by part: the document opened
// from its bytes, the view made (every page's size read, which the window
// lays its pages out by) and the first page drawn with the view's
// information, in seconds.
struct FirstPageTimes {
  double open = 0;
  double view = 0;
  double page = 0;
  [[nodiscard]] double total() const noexcept { return open + view + page; }
};

// The PDF `bytes` opened, made a view and its first page drawn at `width`,
// or nothing once the row is skipped with the reason.
std::optional<FirstPageTimes> open_and_draw_first(benchmark::State& state, const std::string& bytes,
                                                  std::uint32_t width, Marking marking) {
  crypto::WipingBytes copy(bytes.begin(), bytes.end());
  FirstPageTimes times;
  auto start = Clock::now();
  auto document = viewer::open_view_document(std::move(copy), viewer::DocumentKind::Pdf);
  if (!document) {
    state.SkipWithError(viewer::fmt_viewer_error(document.error()).c_str());
    return std::nullopt;
  }
  times.open = seconds_since(start);
  start = Clock::now();
  auto session = viewer::new_view_session(
      std::move(*document), marking == Marking::Watermarked ? lines : std::vector<std::string>{}, "", "", "", "");
  if (!session) {
    state.SkipWithError(viewer::fmt_viewer_error(session.error()).c_str());
    return std::nullopt;
  }
  times.view = seconds_since(start);
  start = Clock::now();
  auto info = viewer::write_view_info(**session);
  auto image = (*session)->render_page(0, width);
  if (!info || !image) {
    state.SkipWithError("the first page could not be drawn");
    return std::nullopt;
  }
  write_out(*image);
  times.page = seconds_since(start);
  return times;
}

// A large PDF opened, made a view and its first page drawn.
void first_page(benchmark::State& state, Marking marking) {
  const std::string& bytes = document_bytes(Document::TwoThousandPages);
  const auto width = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    const auto times = open_and_draw_first(state, bytes, width, marking);
    if (!times) return;
    state.SetIterationTime(times->total());
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// The same beside mutool drawing that page less its start-up, both taken in
// each round of the same row. `mutool_ms` is mutool's time, `vs_mutool` ours
// over it; `open_ms`, `view_ms` and `page_ms` are our parts of it, as
// `FirstPageTimes` names them.
void open_first_page(benchmark::State& state, Document which, Marking marking) {
  const std::string& bytes = document_bytes(which);
  if (bytes.empty()) {
    state.SkipWithError("the PDF could not be made (qpdf or LibreOffice is not installed)");
    return;
  }
  const fs::path input = document_file(which);
  const auto width = static_cast<std::uint32_t>(state.range(0));
  FirstPageTimes ours;
  double peer = 0;
  for (auto _ : state) {
    const auto times = open_and_draw_first(state, bytes, width, marking);
    if (!times) return;
    state.SetIterationTime(times->total());
    ours.open += times->open;
    ours.view += times->view;
    ours.page += times->page;
    state.PauseTiming();
    const double drawn = mutool_seconds(input, width, "1");
    const double startup = mutool_startup_seconds();
    state.ResumeTiming();
    if (skipped_without_mutool(state, std::min(drawn, startup))) return;
    peer += drawn - startup;
  }
  if (state.iterations() > 0 && peer > 0) {
    const double rounds = static_cast<double>(state.iterations());
    state.counters["mutool_ms"] = peer * 1000.0 / rounds;
    state.counters["vs_mutool"] = ours.total() / peer;
    state.counters["open_ms"] = ours.open * 1000.0 / rounds;
    state.counters["view_ms"] = ours.view * 1000.0 / rounds;
    state.counters["page_ms"] = ours.page * 1000.0 / rounds;
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// Runs a program and waits for it: its wall time in seconds, or a negative
// number when it could not run or failed.
double program_seconds(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv.front(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_since(start);
}

// A person's first page of a view, in a fresh process each round: the
// viewer's program started, the PDF opened, made a view (its watermark's layer
// included) and its first page drawn and written out, the whole process
// timed; beside it, in the same round, `mutool draw` of that page, its whole
// process timed as well (start-up and all, as ours is). `mutool_ms` is
// mutool's median, `vs_mutool` the median of the rounds' ratios, ours over
// mutool's. `open_first_page` gives the same in a warm process.
void fresh_first_page(benchmark::State& state, Document which, Marking marking) {
  if (document_bytes(which).empty()) {
    state.SkipWithError("the PDF could not be made (qpdf or LibreOffice is not installed)");
    return;
  }
  const std::string input = document_file(which).string();
  const std::string width = std::to_string(state.range(0));
  std::vector<double> ratios;
  std::vector<double> peers;
  for (auto _ : state) {
    const double ours = program_seconds({TUQ_VIEW_CHILD, input, width, marking == Marking::Watermarked ? "1" : "0"});
    if (ours < 0) {
      state.SkipWithError("the drawing process failed");
      return;
    }
    state.SetIterationTime(ours);
    state.PauseTiming();
    const double peer =
        program_seconds({"mutool", "draw", "-q", "-w", width, "-F", "ppm", "-o", "/dev/null", input, "1"});
    state.ResumeTiming();
    if (skipped_without_mutool(state, peer)) return;
    peers.push_back(peer);
    ratios.push_back(ours / peer);
  }
  if (!ratios.empty()) {
    state.counters["mutool_ms"] = median(peers) * 1000.0;
    state.counters["vs_mutool"] = median(ratios);
    state.counters["rounds_within_1_5"] =
        static_cast<double>(std::ranges::count_if(ratios, [](double ratio) { return ratio <= 1.5; }));
  }
  state.counters["load"] = load_average();
}

// The sender's view-only check of a whole PDF, as the send screen runs it:
// every page drawn as a recipient's viewer would, at 1,760 pixels first.
// Each round checks the file once (its budget a millisecond apart from the
// round before, so that the judgement kept of the same bytes is not taken)
// and, in turn, mutool draws every page at 1,760 pixels, less its start-up.
// Times are per page; `vs_mutool` is the median of the rounds' ratios, and
// `load` the computer's load when the row ended.
void view_check(benchmark::State& state, Document which) {
  if (document_bytes(which).empty()) {
    state.SkipWithError("the PDF could not be made (img2pdf or ImageMagick is not installed)");
    return;
  }
  const fs::path input = document_file(which);
  auto document = opened(state, which);
  if (!document) return;
  const double pages = viewer::document_page_count(*document);
  std::vector<double> ratios;
  std::vector<double> peers;
  std::chrono::milliseconds budget = viewer::draw_budget;
  for (auto _ : state) {
    budget += std::chrono::milliseconds(1);
    const auto start = Clock::now();
    const client::ViewCheck check = client::check_view_only_input(input, {.page = budget, .total = std::nullopt});
    const double ours = seconds_since(start) / pages;
    if (!check.ok) {
      state.SkipWithError(check.reason.value_or("refused").c_str());
      return;
    }
    state.SetIterationTime(ours);
    state.PauseTiming();
    const double every = mutool_seconds(input, 1760, "1-N");
    const double startup = mutool_startup_seconds();
    state.ResumeTiming();
    if (skipped_without_mutool(state, std::min(every, startup))) return;
    const double peer = (every - startup) / pages;
    peers.push_back(peer);
    ratios.push_back(ours / peer);
  }
  if (!ratios.empty()) {
    state.counters["mutool_ms"] = median(peers) * 1000.0;
    state.counters["vs_mutool"] = median(ratios);
  }
  state.counters["pages"] = pages;
  state.counters["load"] = load_average();
}

void widths(benchmark::internal::Benchmark* b) {
  for (int width : {816, 1224, 1760, 2048, 3300}) b->Arg(width);
  b->Unit(benchmark::kMillisecond)->UseManualTime();
}

void letter_width(benchmark::internal::Benchmark* b) { b->Arg(816)->Unit(benchmark::kMillisecond)->UseManualTime(); }

BENCHMARK_CAPTURE(mutool_pdf_page, pdf_20_pages, Document::TwentyPages)->Apply(widths);
BENCHMARK_CAPTURE(mutool_pdf_page, libreoffice_letter, Document::LibreOfficeLetter)->Apply(widths);
BENCHMARK_CAPTURE(mutool_pdf_page, libreoffice_a4, Document::LibreOfficeA4)->Apply(widths);
// Nine whole passes over the twenty pages, each with mutool's figure.
void page_passes(benchmark::internal::Benchmark* b) { widths(b->Iterations(std::int64_t{20} * 9)); }

BENCHMARK_CAPTURE(pdf_page, pdf_20_pages_watermarked, Document::TwentyPages, Marking::Watermarked)->Apply(page_passes);
BENCHMARK_CAPTURE(pdf_page, pdf_20_pages_plain, Document::TwentyPages, Marking::Plain)->Apply(page_passes);
BENCHMARK_CAPTURE(pdf_page, libreoffice_letter_watermarked, Document::LibreOfficeLetter, Marking::Watermarked)
    ->Apply(page_passes);
BENCHMARK_CAPTURE(pdf_page, libreoffice_letter_plain, Document::LibreOfficeLetter, Marking::Plain)->Apply(page_passes);
BENCHMARK_CAPTURE(pdf_page, libreoffice_a4_watermarked, Document::LibreOfficeA4, Marking::Watermarked)
    ->Apply(page_passes);
BENCHMARK_CAPTURE(pdf_page, libreoffice_a4_plain, Document::LibreOfficeA4, Marking::Plain)->Apply(page_passes);
BENCHMARK(watermark_layer)->Arg(816)->Arg(1224)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(mutool_first_page, jpeg_gradient_4000x3000, Document::GradientJpeg)->Apply(widths);
BENCHMARK_CAPTURE(show_picture, jpeg_gradient_4000x3000_plain, Document::GradientJpeg, Marking::Plain)->Apply(widths);
BENCHMARK_CAPTURE(show_picture, jpeg_gradient_4000x3000_watermarked, Document::GradientJpeg, Marking::Watermarked)
    ->Apply(widths);
BENCHMARK_CAPTURE(mutool_first_page, jpeg_plasma_4000x3000, Document::PlasmaJpeg)->Apply(widths);
BENCHMARK_CAPTURE(show_picture, jpeg_plasma_4000x3000_plain, Document::PlasmaJpeg, Marking::Plain)->Apply(widths);
BENCHMARK_CAPTURE(show_picture, jpeg_plasma_4000x3000_watermarked, Document::PlasmaJpeg, Marking::Watermarked)
    ->Apply(widths);
BENCHMARK_CAPTURE(open_first_page, pdf_20_pages_plain, Document::TwentyPages, Marking::Plain)->Apply(widths);
BENCHMARK_CAPTURE(open_first_page, pdf_20_pages_watermarked, Document::TwentyPages, Marking::Watermarked)
    ->Apply(widths);
BENCHMARK_CAPTURE(open_first_page, libreoffice_letter_plain, Document::LibreOfficeLetter, Marking::Plain)
    ->Apply(widths);
BENCHMARK_CAPTURE(open_first_page, libreoffice_letter_watermarked, Document::LibreOfficeLetter, Marking::Watermarked)
    ->Apply(widths);
BENCHMARK_CAPTURE(open_first_page, libreoffice_a4_plain, Document::LibreOfficeA4, Marking::Plain)->Apply(widths);
BENCHMARK_CAPTURE(open_first_page, libreoffice_a4_watermarked, Document::LibreOfficeA4, Marking::Watermarked)
    ->Apply(widths);
BENCHMARK_CAPTURE(open_first_page, qpdf_2000_pages_plain, Document::QpdfTwoThousandPages, Marking::Plain)
    ->Apply(widths);
BENCHMARK_CAPTURE(open_first_page, qpdf_2000_pages_watermarked, Document::QpdfTwoThousandPages, Marking::Watermarked)
    ->Apply(widths);
// Ten fresh processes each, ours and mutool's in turn.
void fresh_rounds(benchmark::internal::Benchmark* b) { widths(b->Iterations(10)); }

BENCHMARK_CAPTURE(fresh_first_page, libreoffice_letter_watermarked, Document::LibreOfficeLetter, Marking::Watermarked)
    ->Apply(fresh_rounds);
BENCHMARK_CAPTURE(fresh_first_page, libreoffice_a4_watermarked, Document::LibreOfficeA4, Marking::Watermarked)
    ->Apply(fresh_rounds);
BENCHMARK_CAPTURE(fresh_first_page, libreoffice_a4_plain, Document::LibreOfficeA4, Marking::Plain)->Apply(fresh_rounds);
BENCHMARK_CAPTURE(view_check, pdf_2000_pages, Document::TwoThousandPages)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(view_check, scans_200_pages, Document::Scans)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(mutool_first_page, pdf_2000_pages, Document::TwoThousandPages)->Apply(letter_width);
BENCHMARK_CAPTURE(first_page, pdf_2000_pages_plain, Marking::Plain)->Apply(letter_width);
BENCHMARK_CAPTURE(first_page, pdf_2000_pages_watermarked, Marking::Watermarked)->Apply(letter_width);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

#pragma once

// Inputs made at test time by the tools people make them with: whether a tool
// is installed, running one quietly, and a PDF page written by qpdf.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tuq::testing {

inline bool have_tool(std::string_view tool) {
  return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command with what it starts in a UTF-8 locale, whatever the
// caller's: a login with no locale (a minimal system's) makes zip and unzip
// read and write non-ASCII names in another character set. Its wait status.
inline int run_tool(const std::string& command) { return std::system(("export LC_ALL=C.UTF-8; " + command).c_str()); }

// True when the command exits with 0; its output is dropped.
inline bool run_quietly(const std::string& command) { return run_tool(command + " >/dev/null 2>&1") == 0; }

inline std::string shell_quoted(const std::filesystem::path& path) {
  std::string quoted = "'";
  for (char c : path.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// ImageMagick's `convert` with `arguments`, allowed sides of up to 32,000
// pixels (Debian's own policy stops at 16,000) by a policy of its own written
// into `scratch`.
inline bool imagemagick_convert(const std::filesystem::path& scratch, const std::string& arguments) {
  std::ofstream(scratch / "policy.xml") << "<policymap>\n"
                                           "  <policy domain=\"resource\" name=\"width\" value=\"32KP\"/>\n"
                                           "  <policy domain=\"resource\" name=\"height\" value=\"32KP\"/>\n"
                                           "</policymap>\n";
  return run_quietly("MAGICK_CONFIGURE_PATH=" + shell_quoted(scratch) + " convert " + arguments);
}

// A one-page PDF of `width` x `height` points whose page draws `content`,
// written by qpdf from its JSON form (the content beside it, in a file of its
// own). False when qpdf fails.
inline bool qpdf_one_page(const std::filesystem::path& pdf, int width, int height, std::string_view content) {
  const std::filesystem::path data = pdf.string() + ".content";
  const std::filesystem::path json = pdf.string() + ".json";
  std::ofstream(data, std::ios::binary) << content;
  std::ofstream(json) << R"({"qpdf": [{"jsonversion": 2, "pdfversion": "1.7", "pushedinheritedpageresources": false,
 "calledgetallpages": false, "maxobjectid": 4},
 {"obj:1 0 R": {"value": {"/Type": "/Catalog", "/Pages": "2 0 R"}},
  "obj:2 0 R": {"value": {"/Type": "/Pages", "/Kids": ["3 0 R"], "/Count": 1}},
  "obj:3 0 R": {"value": {"/Type": "/Page", "/Parent": "2 0 R", "/MediaBox": [0, 0, )"
                      << width << ", " << height << R"(], "/Contents": "4 0 R", "/Resources": {}}},
  "obj:4 0 R": {"stream": {"dict": {}, "datafile": ")"
                      << data.string() << R"("}},
  "trailer": {"value": {"/Root": "1 0 R", "/Size": 5}}}]})";
  const bool made = run_quietly("qpdf --json-input " + shell_quoted(json) + " " + shell_quoted(pdf));
  std::filesystem::remove(data);
  std::filesystem::remove(json);
  return made;
}

// A scanner's PDF of `pages` copies of one typed A4 page at `dpi` dots per
// inch, in `folder`: the page drawn by Python as a bilevel picture (lines of
// words, their sizes in proportion to the resolution), compressed CCITT G4
// into a TIFF by ImageMagick and wrapped by img2pdf, which keeps the G4 data
// as it is, as a scanner's own PDF does. Empty when a tool fails.
inline std::filesystem::path scanned_pdf(const std::filesystem::path& folder, const std::string& name, int pages,
                                         int dpi) {
  const std::filesystem::path script = folder / "typed_page.py";
  const std::filesystem::path picture = folder / "typed_page.pbm";
  const std::filesystem::path scan = folder / "typed_page.tif";
  std::ofstream(script) << R"(import random, sys
dpi = int(sys.argv[2])
width, height, margin = round(dpi * 210 / 25.4), round(dpi * 297 / 25.4), dpi * 3 // 4
pitch, ink = dpi // 5, dpi * 11 // 100
dash, dash_ink = dpi * 9 // 200, dpi * 3 // 100
rows = bytearray()
for y in range(height):
    row = bytearray((width + 7) // 8)
    if margin <= y < height - margin and (y - margin) % pitch < ink:
        random.seed((y - margin) // pitch)
        x = margin
        while x < width - margin:
            word = random.randint(dpi // 10, dpi * 6 // 10)
            for at in range(x, min(x + word, width - margin)):
                if at % dash < dash_ink:
                    row[at // 8] |= 0x80 >> (at % 8)
            x += word + random.randint(dpi * 6 // 100, dpi * 15 // 100)
    rows += row
open(sys.argv[1], "wb").write(b"P4\n%d %d\n" % (width, height) + bytes(rows))
)";
  const std::string density = std::to_string(dpi);
  if (!run_quietly("python3 " + shell_quoted(script) + " " + shell_quoted(picture) + " " + density)) return {};
  if (!imagemagick_convert(folder,
                           shell_quoted(picture) + " -density " + density + " -compress Group4 " + shell_quoted(scan)))
    return {};
  std::string scans;
  for (int page = 0; page < pages; ++page) scans += shell_quoted(scan) + " ";
  const std::filesystem::path pdf = folder / name;
  if (!run_quietly("img2pdf " + scans + "-o " + shell_quoted(pdf))) return {};
  return pdf;
}

}  // namespace tuq::testing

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

}  // namespace tuq::testing

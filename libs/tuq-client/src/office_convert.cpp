/*
 * Turns an office document into PDF bytes by running LibreOffice on a copy of it in a temporary
 * folder. The program is looked up first, from an environment variable, then PATH, then the usual
 * install places. The conversion then creates the folder, copies the document in, starts the child
 * process, polls it until it ends or its time is up, and reads the PDF into memory. The folder
 * object owns everything on disk and removes it on every return path, so the result must be in
 * memory before the function returns.
 */
#include "tuq/client/office_convert.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "tuq/json/text.hpp"
#include "tuq/json/utf8.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view soffice_name = "soffice";
constexpr std::string_view converter_name = "LibreOffice";

// An unset variable gives nothing while a variable set to empty gives an empty string, a
// difference find_soffice depends on.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The error-code overload makes a missing or unreadable path count as false instead of throwing.
bool is_regular_file_at(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);  // follows links
}

std::vector<fs::path> standard_soffice_places() {
  std::vector<fs::path> places = {"/usr/bin/soffice", "/usr/lib/libreoffice/program/soffice"};
  // Upstream packages install under /opt/libreoffice followed by a version.
  std::vector<fs::path> opt;
  std::error_code error;
  // If /opt can't be opened, the error is set and the loop body never runs, which leaves the two
  // fixed places.
  for (fs::directory_iterator it("/opt", error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("libreoffice")) opt.push_back(it->path() / "program" / "soffice");
  }
  // Directory order is unspecified, so sorting makes the choice repeatable. The order is textual:
  // libreoffice24.2 comes before libreoffice7.6, and find_soffice takes the first that exists.
  std::ranges::sort(opt);
  places.insert(places.end(), opt.begin(), opt.end());
  return places;
}

// One conversion's own folder, removed with everything in it when the conversion ends.
class ConversionFolder {
 public:
  static std::expected<ConversionFolder, ClientError> create() {
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) return std::unexpected(ClientError::io(error));
    // mkdtemp replaces the six X characters in this string in place, so the string must be
    // writable and afterwards holds the real path. It creates the folder for the current user
    // only.
    std::string pattern = (base / ".tuq-convert-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(ClientError::io(std::error_code(errno, std::generic_category())));
    }
    return ConversionFolder(fs::path(pattern));
  }
  // Emptying the source's path passes on ownership. Otherwise the moved-from object would delete
  // the folder while the new owner still uses it, as create() hands the object out through
  // std::expected.
  ConversionFolder(ConversionFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ConversionFolder& operator=(ConversionFolder&&) = delete;
  // Removal errors are dropped because a destructor has no way to report them; the error-code
  // overload is used for the same reason.
  ~ConversionFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const noexcept { return path_; }

 private:
  explicit ConversionFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The child is polled before the clock is checked, so one that has just ended is accepted even
// when the limit has passed. The clock is read between sleeps, so a timeout can be noticed about
// one poll interval late.
std::expected<int, ClientError> wait_for_converter(ChildProcessGroup& child, std::string_view name,
                                                   const ConverterTiming& timing) {
  auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto ended = child.poll();
    if (!ended) return std::unexpected(ClientError::io(ended.error()));
    if (*ended) return **ended;
    if (std::chrono::steady_clock::now() - started > timing.time_limit) {
      // The child must be gone before the error returns, because the caller then deletes the
      // folder it works in.
      child.kill_and_wait();
      return std::unexpected(ClientError::service_message(std::string(name) + " took too long to convert the file"));
    }
    std::this_thread::sleep_for(timing.poll_interval);
  }
}

// The fixed base name makes the output name predictable: input.docx becomes input.pdf, whatever
// the document was called. It also keeps a name that begins with a dash from being taken for an
// option.
std::expected<fs::path, ClientError> copy_document(const fs::path& document, const fs::path& folder) {
  fs::path copy = folder / ("input." + conversion_extension(document));
  std::error_code error;
  fs::copy_file(document, copy, error);
  if (error) return std::unexpected(ClientError::io(error));
  return copy;
}

}  // namespace

// The match is exact and expects lower case without a dot, the form conversion_extension produces.
std::optional<OfficeApp> office_app_for_extension(std::string_view extension) noexcept {
  struct Row {
    std::string_view extension;
    OfficeApp app;
  };
  constexpr std::array<Row, 10> rows = {{{"doc", OfficeApp::Word},
                                         {"docx", OfficeApp::Word},
                                         {"odt", OfficeApp::Word},
                                         {"rtf", OfficeApp::Word},
                                         {"xls", OfficeApp::Excel},
                                         {"xlsx", OfficeApp::Excel},
                                         {"ods", OfficeApp::Excel},
                                         {"ppt", OfficeApp::PowerPoint},
                                         {"pptx", OfficeApp::PowerPoint},
                                         {"odp", OfficeApp::PowerPoint}}};
  for (const Row& row : rows) {
    if (row.extension == extension) return row.app;
  }
  return std::nullopt;
}

std::optional<OfficeConverter> choose_office_converter(std::string_view) {
  // Microsoft Office would be asked for here, by the extension's application,
  // where it exists. On Linux LibreOffice is the only converter.
  if (auto program = find_soffice()) return OfficeConverter(LibreOfficeConverter{std::move(*program)});
  return std::nullopt;
}

// Walks the colon-separated entries in order, and the first folder holding a regular file of that
// name wins. In "/usr/bin::/opt/bin" the middle entry is empty, hence not absolute, and is
// skipped.
std::optional<fs::path> search_path_for(std::string_view path_value) {
  for (std::size_t start = 0; start <= path_value.size();) {
    std::size_t colon = path_value.find(':', start);
    std::size_t end = colon == std::string_view::npos ? path_value.size() : colon;
    fs::path directory(std::string(path_value.substr(start, end - start)));
    // An empty or relative entry would run a program from the current folder.
    if (directory.is_absolute()) {
      fs::path candidate = directory / soffice_name;
      if (is_regular_file_at(candidate)) return candidate;
    }
    // On the last entry `end` equals the size, so `start` becomes size + 1 and the loop stops; an
    // empty value ends after one pass.
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> find_soffice() {
  // Once set, this variable decides alone: if it names no regular file, the result is nothing and
  // neither PATH nor the standard places are tried.
  if (auto chosen = environment_value("TUQ_SOFFICE")) {
    fs::path program(*chosen);
    if (is_regular_file_at(program)) return program;
    return std::nullopt;
  }
  if (auto path_value = environment_value("PATH")) {
    if (auto found = search_path_for(*path_value)) return found;
  }
  for (const fs::path& place : standard_soffice_places()) {
    if (is_regular_file_at(place)) return place;
  }
  return std::nullopt;
}

std::string conversion_extension(const fs::path& document) {
  std::string name = document.filename().string();
  std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".docx" gives an empty result while
  // "Report.DOCX" gives "docx". Only the part after the last dot counts.
  if (dot == std::string::npos || dot == 0) return {};
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!json::is_valid_utf8(extension)) return {};
  return json::to_lower_ascii(extension);
}

std::string profile_url(const fs::path& profile) {
  std::string text;
  for (char c : profile.string()) {
    if (c == '\\') {
      text += '/';
    } else if (c == ' ') {
      text += "%20";
    } else {
      text += c;
    }
  }
  return (text.starts_with('/') ? "file://" : "file:///") + text;
}

// The size is checked before the buffer is allocated, so an oversized PDF costs no memory.
std::expected<crypto::WipingBytes, ClientError> read_converted_pdf(const fs::path& path) {
  std::error_code error;
  std::uintmax_t size = fs::file_size(path, error);
  if (error) return std::unexpected(ClientError::io(error));
  if (size > converted_pdf_limit) {
    return std::unexpected(
        ClientError::service_message("the converted PDF is larger than 100 MB, the limit for view-only files"));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(ClientError::io(std::error_code(errno, std::generic_category())));
  crypto::WipingBytes bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Fewer bytes than the size measured earlier means the file shrank or a read failed, and a
  // partly filled buffer must not be returned as a PDF.
  if (static_cast<std::uintmax_t>(in.gcount()) != size) {
    return std::unexpected(
        ClientError::io(std::make_error_code(std::errc::io_error), "the converted PDF changed while it was read"));
  }
  return bytes;
}

std::expected<crypto::WipingBytes, ClientError> convert_with_office(const OfficeConverter& converter,
                                                                    const fs::path& document,
                                                                    const ConverterTiming& timing) {
  return std::visit(
      [&](const LibreOfficeConverter& libreoffice) {
        return convert_with_libreoffice(libreoffice.program, document, timing);
      },
      converter);
}

std::expected<crypto::WipingBytes, ClientError> convert_with_libreoffice(const fs::path& program,
                                                                         const fs::path& document,
                                                                         const ConverterTiming& timing) {
  // Declared first, so destroyed last: the folder is removed only after the child object is gone
  // and the PDF's bytes have been read.
  auto folder = ConversionFolder::create();
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto copy = copy_document(document, folder->path());
  if (!copy) return std::unexpected(std::move(copy.error()));
  fs::path out = folder->path() / "out";
  std::error_code error;
  fs::create_directory(out, error);
  if (error) return std::unexpected(ClientError::io(error));

  // The profile lies inside the temporary folder, which separates this run from a LibreOffice
  // already open on the user's own profile; sharing one could hand the request to that running
  // instance. The arguments go as a list, so spaces in paths need no quoting.
  std::vector<std::string> arguments = {
      "--headless",    "--norestore",
      "--nolockcheck", "-env:UserInstallation=" + profile_url(folder->path() / "profile"),
      "--convert-to",  "pdf",
      "--outdir",      out.string(),
      copy->string()};
  auto child = ChildProcessGroup::start(program, arguments);
  if (!child) {
    return std::unexpected(ClientError::service_message(std::string(converter_name) +
                                                        " could not be started: " + child.error().message()));
  }
  auto status = wait_for_converter(*child, converter_name, timing);
  if (!status) return std::unexpected(std::move(status.error()));
  fs::path pdf = out / "input.pdf";
  // Exit status 0 alone isn't proof of a PDF, so the file must exist as well. symlink_status
  // doesn't follow links, so a link in its place is rejected.
  if (*status != 0 || !fs::is_regular_file(fs::symlink_status(pdf, error))) {
    return std::unexpected(
        ClientError::service_message(std::string(converter_name) + " could not convert this file to PDF"));
  }
  return read_converted_pdf(pdf);
}

}  // namespace tuq::client

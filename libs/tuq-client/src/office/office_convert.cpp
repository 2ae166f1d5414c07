/*
 * Finds a LibreOffice program and uses it to turn an office document into PDF bytes held in
 * memory. A conversion copies the document into a fresh folder, adds a restrictive profile, runs
 * the converter with a reduced environment and reads the result back. Where bubblewrap can set up
 * its sandbox, the converter runs inside it; otherwise it is started directly with the same
 * arguments and profile. The folder object has to outlive the child process and the final read,
 * because input, profile and output all live in that folder. Failures come back as ClientError
 * values, while the lookup functions answer with an empty optional.
 */
#include "tuq/client/office/office_convert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "files/file_io.hpp"
#include "child_process.hpp"
#include "tuq/client/files/temporary_file.hpp"
#include "tuq/client/files/unfinished_work.hpp"
#include "tuq/json/text.hpp"
#include "tuq/json/utf8.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view soffice_name = "soffice";
constexpr std::string_view converter_name = "LibreOffice";

// Keeps an unset variable apart from one set to an empty string, a difference find_soffice relies
// on. The value is copied because a later change to the environment may invalidate the pointer
// from getenv.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A missing or unreadable path counts as "not there" instead of throwing, so callers can go on to
// the next candidate.
bool is_regular_file_at(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);  // follows links
}

std::vector<fs::path> standard_soffice_places() {
  std::vector<fs::path> places = {"/usr/bin/soffice", "/usr/lib/libreoffice/program/soffice"};
  // Upstream packages install under /opt/libreoffice followed by a version.
  std::vector<fs::path> opt;
  std::error_code error;
  // When /opt is missing or cannot be read, the iterator starts out as the end iterator and the
  // two fixed places are still returned. The error-code forms keep a failing step from throwing.
  for (fs::directory_iterator it("/opt", error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("libreoffice")) opt.push_back(it->path() / "program" / "soffice");
  }
  // Directory order is unspecified, so sorting makes the choice among several installations
  // repeatable. The order is that of text, not of version numbers: libreoffice24.2 comes before
  // libreoffice7.6, and find_soffice takes the first one that exists.
  std::ranges::sort(opt);
  places.insert(places.end(), opt.begin(), opt.end());
  return places;
}

// One conversion's own folder in the system's temporary folder, which holds
// a copy of the sender's document: noted and locked like an open's unfinished
// work, so that it is removed with everything in it when the conversion ends,
// on the way out, or by the next start after a kill.
class ConversionFolder {
 public:
  static std::expected<ConversionFolder, ClientError> create() {
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    if (error) return std::unexpected(ClientError::io(error));
    const FileHandle parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.is_open()) return std::unexpected(detail::temporary_file_failure(base, detail::last_error()));
    auto made = UnfinishedFolder::create(parent, base, conversion_prefix);
    if (!made) return std::unexpected(detail::temporary_file_failure(base, made.error()));
    // The name has to be read before the folder is moved into the result on the next line.
    fs::path path = base / made->name();
    return ConversionFolder(std::move(*made), std::move(path));
  }
  [[nodiscard]] const fs::path& path() const noexcept { return path_; }

 private:
  ConversionFolder(UnfinishedFolder folder, fs::path path) : folder_(std::move(folder)), path_(std::move(path)) {}
  // This member owns the folder; path_ is just its location as text. Paths built from path() are
  // therefore useful only while this object, or the one it was moved into, is alive.
  UnfinishedFolder folder_;
  fs::path path_;
};

// Polls until the child ends, fails or runs out of time, and returns its exit status without
// judging it. Both the sandbox trial and the conversion wait here, each with a full time limit of
// its own, so one call to convert_with_libreoffice can wait for close to two limits.
std::expected<int, ClientError> wait_for_converter(ChildProcessGroup& child, std::string_view name,
                                                   const ConverterTiming& timing) {
  // The steady clock keeps changes to the system time from shortening or stretching the limit.
  auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto ended = child.poll();
    if (!ended) return std::unexpected(ClientError::io(ended.error()));
    // The outer value says whether polling worked, the inner one whether the child has ended;
    // empty means it is still running. Looking here before the time check lets a child that
    // finished during the last sleep count as finished, even if the limit has just passed.
    if (*ended) return **ended;
    if (std::chrono::steady_clock::now() - started > timing.time_limit) {
      child.kill_and_wait();
      return std::unexpected(ClientError::service_message(std::string(name) + " took too long to convert the file"));
    }
    std::this_thread::sleep_for(timing.poll_interval);
  }
}

// The profile a conversion starts with. Links to pictures and other content
// outside the document are blocked for every document outside the trusted
// places (none are set), which covers http, https and file links alike; no
// macro runs, signed or not.
constexpr std::string_view sealed_profile = R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="BlockUntrustedRefererLinks" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="DisableMacrosExecution" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="MacroSecurityLevel" oor:op="fuse"><value>3</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="SecureURL" oor:op="fuse"><value/></prop></item>
</oor:items>
)";

std::expected<void, ClientError> write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // Checked after close, since buffered bytes may be written out only then and a full disk would
  // otherwise go unnoticed. A failed open is caught here too, because the stream stays in its
  // failed state through the write and the close.
  if (!out) return std::unexpected(ClientError::io(std::make_error_code(std::errc::io_error), path.string()));
  return {};
}

// The converter's whole environment: a search path of system folders, a home
// and a temporary folder inside the conversion's folder, and the person's
// locale, which decides how dates and numbers are laid out.
std::vector<std::string> converter_environment(const fs::path& folder) {
  std::vector<std::string> variables = {"PATH=/usr/bin:/bin", "HOME=" + (folder / "home").string(),
                                        "TMPDIR=" + (folder / "tmp").string()};
  constexpr std::array<const char*, 16> locale = {
      "LANG",    "LANGUAGE",   "LC_ALL",       "LC_CTYPE",       "LC_NUMERIC",
      "LC_TIME", "LC_COLLATE", "LC_MONETARY",  "LC_MESSAGES",    "LC_PAPER",
      "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION",
      "TZ"};
  for (const char* name : locale) {
    // Variables the person has not set are left out, not passed on as empty.
    if (auto value = environment_value(name)) variables.push_back(std::string(name) + "=" + *value);
  }
  return variables;
}

// Bubblewrap's settings: every namespace of its own (the network's too), the
// system's folders read-only, the conversion's folder writable. `install` is
// the LibreOffice installation's own folder when it lies outside /usr.
std::vector<std::string> sandbox_arguments(const fs::path& folder, const std::optional<fs::path>& install) {
  std::vector<std::string> arguments = {"--unshare-all", "--die-with-parent", "--ro-bind", "/usr", "/usr"};
  std::error_code error;
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    const fs::file_status status = fs::symlink_status(top, error);
    // On systems where /bin is a link such as usr/bin, the link itself is recreated and resolves
    // inside the /usr already bound. A real folder is bound instead, and a name that does not
    // exist, often /lib32 or /libx32, matches neither branch and is skipped.
    if (fs::is_symlink(status)) {
      arguments.insert(arguments.end(), {"--symlink", fs::read_symlink(top, error).string(), top});
    } else if (fs::is_directory(status)) {
      arguments.insert(arguments.end(), {"--ro-bind", top, top});
    }
  }
  // Libraries, fonts, the installation's settings and extensions, the time
  // zone and paper size; none of it is the person's.
  for (const char* system : {"/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d", "/etc/alternatives",
                             "/etc/fonts", "/etc/libreoffice", "/etc/localtime", "/etc/papersize",
                             "/var/cache/fontconfig", "/var/lib/libreoffice", "/var/spool/libreoffice"}) {
    // The "try" form passes over a source that does not exist, so one list serves different
    // distributions.
    arguments.insert(arguments.end(), {"--ro-bind-try", system, system});
  }
  // Bubblewrap applies these operations in the order given. The empty /tmp must come before the
  // binds below: the conversion's folder is usually under /tmp, and a later tmpfs would hide it.
  arguments.insert(arguments.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
  if (install) arguments.insert(arguments.end(), {"--ro-bind", install->string(), install->string()});
  // The folder keeps its outside path, so the converter's arguments, HOME and TMPDIR mean the same
  // with and without the sandbox.
  arguments.insert(arguments.end(), {"--bind", folder.string(), folder.string()});
  // The person's own fonts, where the converter's home would have them.
  if (auto home = environment_value("HOME"); home && fs::path(*home).is_absolute()) {
    // HOME here is the person's, while the target lies in the conversion's own home. These binds
    // have to follow the bind of the folder, which would otherwise cover them.
    for (const char* fonts : {".local/share/fonts", ".fonts"}) {
      arguments.insert(arguments.end(),
                       {"--ro-bind-try", (fs::path(*home) / fonts).string(), (folder / "home" / fonts).string()});
    }
  }
  arguments.insert(arguments.end(), {"--chdir", folder.string()});
  return arguments;
}

// Whether bubblewrap sets its sandbox up here: some systems refuse the
// namespaces it needs to an ordinary user.
bool sandbox_starts(const fs::path& bwrap, std::vector<std::string> arguments,
                    const std::vector<std::string>& environment, const ConverterTiming& timing) {
  // Runs a shell command that does nothing, using the real sandbox settings, so exit status 0
  // shows that the setup itself works. The arguments are taken by value, which keeps this trial
  // command out of the caller's list.
  arguments.insert(arguments.end(), {"--", "/bin/sh", "-c", ":"});
  auto child =
      ChildProcessGroup::start(bwrap, arguments, ChildSettings{.environment = environment, .own_network = false});
  if (!child) return false;
  auto status = wait_for_converter(*child, "bubblewrap", timing);
  return status && *status == 0;
}

// Shared wording for failures before the converter runs: resolving its path, the check for execute
// permission and starting the process.
std::string start_failure_text(const std::error_code& error) {
  return std::string(converter_name) + " could not be started: " + error.message();
}

// The copy has a fixed base name, so the output is known to be input.pdf whatever the document was
// called, and the sender's file name never reaches the command line. For example, "Report.DOCX"
// becomes "input.docx"; the extension is kept for the converter to recognise the format.
std::expected<fs::path, ClientError> copy_document(const fs::path& document, const fs::path& folder) {
  fs::path copy = folder / ("input." + conversion_extension(document));
  std::error_code error;
  fs::copy_file(document, copy, error);
  if (error) return std::unexpected(ClientError::io(error));
  return copy;
}

}  // namespace

// Compares exactly, so the extension must be lower case and without its dot, the form
// conversion_extension returns: "docx" gives Word, while "DOCX" and ".docx" give nothing.
std::optional<OfficeApp> office_app_for_extension(std::string_view extension) noexcept {
  struct Row {
    std::string_view extension;
    OfficeApp app;
  };
  constexpr std::array<Row, 10> rows = {{{.extension = "doc", .app = OfficeApp::Word},
                                         {.extension = "docx", .app = OfficeApp::Word},
                                         {.extension = "odt", .app = OfficeApp::Word},
                                         {.extension = "rtf", .app = OfficeApp::Word},
                                         {.extension = "xls", .app = OfficeApp::Excel},
                                         {.extension = "xlsx", .app = OfficeApp::Excel},
                                         {.extension = "ods", .app = OfficeApp::Excel},
                                         {.extension = "ppt", .app = OfficeApp::PowerPoint},
                                         {.extension = "pptx", .app = OfficeApp::PowerPoint},
                                         {.extension = "odp", .app = OfficeApp::PowerPoint}}};
  for (const Row& row : rows) {
    if (row.extension == extension) return row.app;
  }
  return std::nullopt;
}

// An empty result means that find_soffice found no program.
std::optional<OfficeConverter> choose_office_converter(std::string_view) {
  // Microsoft Office would be asked for here, by the extension's application,
  // where it exists. On Linux LibreOffice is the only converter.
  if (auto program = find_soffice()) return OfficeConverter(LibreOfficeConverter{std::move(*program)});
  return std::nullopt;
}

std::optional<fs::path> search_path_for(std::string_view path_value) {
  // With "/a::/b" the entries are "/a", an empty one and "/b"; start moves through 0, 3 and 4,
  // then reaches 7, past the size of 6, which ends the loop. The step of end + 1 is what
  // guarantees an end when no colon is left.
  for (std::size_t start = 0; start <= path_value.size();) {
    std::size_t colon = path_value.find(':', start);
    std::size_t end = colon == std::string_view::npos ? path_value.size() : colon;
    fs::path directory(std::string(path_value.substr(start, end - start)));
    // An empty or relative entry would run a program from the current folder.
    if (directory.is_absolute()) {
      fs::path candidate = directory / soffice_name;
      if (is_regular_file_at(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> find_soffice() {
  // Once set, this variable decides alone: a value that names no regular file, an empty one
  // included, gives no converter and does not fall back to PATH or the standard places.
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
  // A name with no dot, or whose only dot comes first, has no extension: ".profile" gives an empty
  // string. Otherwise the last dot counts, so "a.tar.GZ" gives "gz".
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

std::expected<crypto::WipingBytes, ClientError> read_converted_pdf(const fs::path& path) {
  std::error_code error;
  std::uintmax_t size = fs::file_size(path, error);
  if (error) return std::unexpected(ClientError::io(error));
  // Checked before the buffer is allocated, so an oversized result costs no memory. A file of
  // exactly the limit is accepted.
  if (size > converted_pdf_limit) {
    return std::unexpected(
        ClientError::service_message("the converted PDF is larger than 100 MB, the limit for view-only files"));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(ClientError::io(std::error_code(errno, std::generic_category())));
  crypto::WipingBytes bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Fewer bytes than the size measured above means the file shrank or a read failed; a partly
  // filled buffer is not returned.
  if (static_cast<std::uintmax_t>(in.gcount()) != size) {
    return std::unexpected(
        ClientError::io(std::make_error_code(std::errc::io_error), "the converted PDF changed while it was read"));
  }
  return bytes;
}

std::expected<crypto::WipingBytes, ClientError> convert_with_office(const OfficeConverter& converter,
                                                                    const fs::path& document,
                                                                    const ConverterTiming& timing) {
  // The lambda accepts just this one converter type, so adding an alternative to the variant that
  // does not convert to it stops compilation here until it is handled.
  return std::visit(
      [&](const LibreOfficeConverter& libreoffice) {
        return convert_with_libreoffice(libreoffice.program, document, timing);
      },
      converter);
}

// The system's own copy wins over anything on PATH. As in search_path_for, empty and relative
// entries are skipped. An empty result is no error: the caller then starts the converter without
// bubblewrap.
std::optional<fs::path> find_bwrap() {
  const fs::path standard = "/usr/bin/bwrap";
  if (is_regular_file_at(standard)) return standard;
  auto path_value = environment_value("PATH");
  if (!path_value) return std::nullopt;
  for (std::size_t start = 0; start <= path_value->size();) {
    std::size_t colon = path_value->find(':', start);
    std::size_t end = colon == std::string::npos ? path_value->size() : colon;
    fs::path directory(path_value->substr(start, end - start));
    if (directory.is_absolute() && is_regular_file_at(directory / "bwrap")) return directory / "bwrap";
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<crypto::WipingBytes, ClientError> convert_with_libreoffice(const fs::path& program,
                                                                         const fs::path& document,
                                                                         const ConverterTiming& timing,
                                                                         ConversionSeal seal) {
  // Inside the sandbox the program is run by its real path, and an
  // installation outside /usr is made visible as a whole: the folder above
  // its "program" folder, else only the program's own folder.
  std::error_code error;
  // The program found may be a link, such as one in /usr/bin, and the folder holding a link says
  // nothing about where the installation is.
  const fs::path real = fs::canonical(program, error);
  if (error) return std::unexpected(ClientError::service_message(start_failure_text(error)));
  // The lookup checks just for a regular file, so a missing execute permission is reported here,
  // before the document is copied.
  if (::access(real.c_str(), X_OK) != 0) {
    return std::unexpected(ClientError::service_message(start_failure_text({errno, std::generic_category()})));
  }
  // Declared before child, so on every return the child object is destroyed first and the folder
  // after it.
  auto folder = ConversionFolder::create();
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto copy = copy_document(document, folder->path());
  if (!copy) return std::unexpected(std::move(copy.error()));
  const fs::path out = folder->path() / "out";
  const fs::path profile = folder->path() / "profile";
  // Each call makes one level, so profile must come before profile / "user". The names home and
  // tmp must match those in converter_environment.
  for (const fs::path& made : {out, folder->path() / "home", folder->path() / "tmp", profile, profile / "user"}) {
    fs::create_directory(made, error);
    if (error) return std::unexpected(ClientError::io(error));
  }
  if (auto written = write_file(profile / "user" / "registrymodifications.xcu", sealed_profile); !written) {
    return std::unexpected(std::move(written.error()));
  }

  // Used unchanged for both ways of starting. The separate UserInstallation makes LibreOffice read
  // the profile written above instead of the person's own.
  std::vector<std::string> arguments = {
      "--headless",   "--norestore", "--nolockcheck", "-env:UserInstallation=" + profile_url(profile),
      "--convert-to", "pdf",         "--outdir",      out.string(),
      copy->string()};
  const std::vector<std::string> environment = converter_environment(folder->path());
  std::optional<ChildProcessGroup> child;
  if (seal == ConversionSeal::Whole) {
    if (auto bwrap = find_bwrap()) {
      fs::path install = real.parent_path();
      // For /opt/libreoffice24.2/program/soffice this gives /opt/libreoffice24.2, which is bound;
      // for /usr/lib/libreoffice/program/soffice it gives a folder under /usr, which needs no bind
      // of its own.
      if (install.filename() == "program") install = install.parent_path();
      // Under /usr it is there already; the whole root is never bound.
      const bool bind_install = !install.string().starts_with("/usr/") && install != install.root_path();
      std::vector<std::string> sandbox =
          sandbox_arguments(folder->path(), bind_install ? std::optional<fs::path>(install) : std::nullopt);
      // The trial separates a sandbox that cannot start from a document that cannot be converted.
      // If it fails, child stays empty and the direct start below is used; once it has passed, a
      // later failure is returned and not retried outside the sandbox.
      if (sandbox_starts(*bwrap, sandbox, environment, timing)) {
        // Ends bubblewrap's own options; what follows is the program to run and its arguments.
        sandbox.push_back("--");
        sandbox.push_back(real.string());
        sandbox.insert(sandbox.end(), arguments.begin(), arguments.end());
        auto started =
            ChildProcessGroup::start(*bwrap, sandbox, ChildSettings{.environment = environment, .own_network = false});
        if (!started) return std::unexpected(ClientError::service_message(start_failure_text(started.error())));
        child.emplace(std::move(*started));
      }
    }
  }
  // Reached with no child when the seal is not Whole, bubblewrap was not found or its trial
  // failed. Here own_network is true, whereas the sandboxed start leaves it false because
  // --unshare-all already gives a separate network.
  if (!child) {
    auto started =
        ChildProcessGroup::start(real, arguments, ChildSettings{.environment = environment, .own_network = true});
    if (!started) return std::unexpected(ClientError::service_message(start_failure_text(started.error())));
    child.emplace(std::move(*started));
  }
  auto status = wait_for_converter(*child, converter_name, timing);
  if (!status) return std::unexpected(std::move(status.error()));
  const fs::path pdf = out / "input.pdf";
  // Exit status 0 alone does not show that a PDF was written, so the file is checked too.
  // symlink_status does not follow links, so a link left under this name is refused, not read
  // through to a file elsewhere.
  if (*status != 0 || !fs::is_regular_file(fs::symlink_status(pdf, error))) {
    return std::unexpected(
        ClientError::service_message(std::string(converter_name) + " could not convert this file to PDF"));
  }
  // The bytes are in memory before the locals are destroyed, so the result does not depend on the
  // folder.
  return read_converted_pdf(pdf);
}

}  // namespace tuq::client

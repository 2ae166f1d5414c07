/*
 * Compares an office file's actual bytes with the extension it carries and words the refusal when
 * the two disagree. A short head is classified first by signature. For the ZIP-based docx, xlsx
 * and pptx the archive's entry names are then listed too, because their head alone doesn't tell
 * them apart. Two further helpers look for the LibreOffice registry file an extension needs and
 * read the page or slide count a document states about itself. Extensions are compared exactly, in
 * lower case and without the dot, and minizip handles are opened and closed within a single
 * helper.
 */
#include "tuq/client/office_content.hpp"

#include <unzip.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tuq/client/office_convert.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

// The size test has to come first: it keeps memcmp inside the head, so a file shorter than the
// signature simply doesn't match.
bool head_starts_with(crypto::ByteView head, std::string_view prefix, std::size_t at = 0) {
  return head.size() >= at + prefix.size() && std::memcmp(head.data() + at, prefix.data(), prefix.size()) == 0;
}

// The older doc, xls and ppt formats share this container signature, so a match can't say which of
// the three a file is.
constexpr std::string_view ole2_signature{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8};
constexpr std::string_view zip_signature{"PK\x03\x04", 4};
constexpr std::string_view odf_mime_prefix = "application/vnd.oasis.opendocument.";

// What a kind is called in the refusal.
std::string_view kind_name(std::string_view extension) {
  if (extension == "doc" || extension == "docx") return "Word document";
  if (extension == "xls" || extension == "xlsx") return "Excel workbook";
  if (extension == "ppt" || extension == "pptx") return "PowerPoint presentation";
  if (extension == "odt") return "OpenDocument text";
  if (extension == "ods") return "OpenDocument spreadsheet";
  if (extension == "odp") return "OpenDocument presentation";
  return "RTF document";
}

std::string mismatch_text(std::string_view extension) {
  return "this file isn't the " + std::string(kind_name(extension)) + " its name (." + std::string(extension) +
         ") says, so it can't be converted to PDF";
}

// The entry names of the ZIP at the path, as far as minizip lists them;
// nothing when it is no ZIP minizip can read.
constexpr unsigned long most_listed_entries = 65'536;

std::optional<std::vector<std::string>> zip_entry_names(const fs::path& path) {
  unzFile file = unzOpen64(path.c_str());
  if (file == nullptr) return std::nullopt;
  std::vector<std::string> names;
  int step = unzGoToFirstFile(file);
  // The loop ends at the last entry, at an entry that can't be read, or at the cap, and in each
  // case the names gathered so far are returned. The cap bounds the memory that an archive with a
  // huge directory can take.
  while (step == UNZ_OK && names.size() < most_listed_entries) {
    std::array<char, 512> name{};
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(file, &info, name.data(), name.size(), nullptr, 0, nullptr, 0) != UNZ_OK) break;
    // minizip reports the full name length even when the buffer cut the name short, so the length
    // is clamped to the buffer. A name of 600 bytes is kept as its first 511.
    names.emplace_back(name.data(), std::min<std::size_t>(info.size_filename, name.size() - 1));
    step = unzGoToNextFile(file);
  }
  unzClose(file);
  return names;
}

// Both signs are required: the content types entry that such packages carry, and at least one
// entry below the application's own folder. An ordinary ZIP fails the first test, and an xlsx
// renamed to docx fails the second.
bool ooxml_matches(const fs::path& path, std::string_view extension) {
  auto names = zip_entry_names(path);
  if (!names) return false;
  // The last branch stands for pptx; the caller passes only docx, xlsx or pptx.
  const std::string_view part = extension == "docx" ? "word/" : extension == "xlsx" ? "xl/" : "ppt/";
  bool types = false;
  bool parts = false;
  for (const std::string& name : *names) {
    types = types || name == "[Content_Types].xml";
    parts = parts || name.starts_with(part);
  }
  return types && parts;
}

// The first bytes of the named entry of the ZIP at the path (at most
// `most`), or nothing when the archive or the entry can't be read.
std::optional<std::string> zip_entry_head(const fs::path& path, const char* entry, std::size_t most) {
  unzFile file = unzOpen64(path.c_str());
  if (file == nullptr) return std::nullopt;
  std::optional<std::string> head;
  // The 1 asks for a case-sensitive match of the entry name. The entry is closed only if it was
  // opened, while the archive is closed on either path.
  if (unzLocateFile(file, entry, 1) == UNZ_OK && unzOpenCurrentFile(file) == UNZ_OK) {
    std::string bytes(most, '\0');
    const int read = unzReadCurrentFile(file, bytes.data(), static_cast<unsigned>(most));
    // A negative count is a read error and leaves the result empty. A short count means the entry
    // is smaller than `most`, so the string is cut to what was read; an empty entry gives an empty
    // string, not nothing.
    if (read >= 0) {
      bytes.resize(static_cast<std::size_t>(read));
      head = std::move(bytes);
    }
    unzCloseCurrentFile(file);
  }
  unzClose(file);
  return head;
}

// The whole number that starts at `at` after any white space, or nothing.
std::optional<std::uint64_t> number_at(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  // Stopping after 12 digits keeps the value below 10^12, so the multiplication can't overflow 64
  // bits. Any further digits are ignored, and the number also ends at the first character that
  // isn't a digit.
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 12; ++at, ++digits) {
    value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// The number after the first `marker` in the text.
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view marker) {
  const std::size_t found = text.find(marker);
  if (found == std::string_view::npos) return std::nullopt;
  return number_at(text, found + marker.size());
}

}  // namespace

// Works on the head alone and does no file access, so a ZIP without a recognised OpenDocument type
// comes back as plain Zip for the caller to look into further.
OfficeContent office_content_of_head(crypto::ByteView head) noexcept {
  if (head_starts_with(head, ole2_signature)) return OfficeContent::Ole2;
  if (head_starts_with(head, "{\\rtf")) return OfficeContent::Rtf;
  if (!head_starts_with(head, zip_signature)) return OfficeContent::Unknown;
  // An OpenDocument package begins with the entry "mimetype", stored, whose
  // content is the package's media type (local header of 30 bytes, then the
  // name, then the extra field, then the content).
  if (head.size() >= 30 && head_starts_with(head, "mimetype", 30)) {
    // ZIP header fields are little-endian, low byte first. With an 8-byte name and no extra field,
    // the content starts at 30 + 8 + 0 = 38 and the kind, after the 35-byte prefix, at 73.
    std::size_t name_length = head[26] | (std::size_t{head[27]} << 8);
    std::size_t extra_length = head[28] | (std::size_t{head[29]} << 8);
    std::size_t content = 30 + name_length + extra_length;
    if (name_length == 8 && head_starts_with(head, odf_mime_prefix, content)) {
      std::size_t kind = content + odf_mime_prefix.size();
      std::size_t size = head[22] | (std::size_t{head[23]} << 8) | (std::size_t{head[24]} << 16) |
                         (std::size_t{head[25]} << 24);
      // The entry's stated size gives the exact length of the kind: 39 bytes for a text document
      // leaves 39 - 35 = 4, the length of "text". Requiring equality keeps a longer type such as
      // "text-template" from passing as "text". The guard stops the unsigned subtraction from
      // wrapping when the size is smaller than the prefix.
      std::size_t kind_length = size > odf_mime_prefix.size() ? size - odf_mime_prefix.size() : 0;
      auto is = [&](std::string_view name) {
        return kind_length == name.size() && head_starts_with(head, name, kind);
      };
      if (is("text")) return OfficeContent::OpenDocumentText;
      if (is("spreadsheet")) return OfficeContent::OpenDocumentSpreadsheet;
      if (is("presentation")) return OfficeContent::OpenDocumentPresentation;
    }
  }
  return OfficeContent::Zip;
}

// Nothing means the content fits the extension. An extension outside the branches below leaves
// `matches` false and is refused.
std::optional<std::string> office_content_refusal(const fs::path& path, std::string_view extension) {
  std::array<std::uint8_t, office_head_size> buffer{};
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(buffer.data()), buffer.size());
  // A file that can't be opened or is empty yields length 0, which classifies as Unknown and so
  // ends in the mismatch text.
  const auto length = static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0));
  const OfficeContent content = office_content_of_head(crypto::ByteView(buffer.data(), length));
  bool matches = false;
  if (extension == "doc" || extension == "xls" || extension == "ppt") {
    matches = content == OfficeContent::Ole2;
  } else if (extension == "rtf") {
    matches = content == OfficeContent::Rtf;
  } else if (extension == "docx" || extension == "xlsx" || extension == "pptx") {
    // The archive is opened a second time, through minizip, only once the head has shown a ZIP
    // signature.
    matches = content == OfficeContent::Zip && ooxml_matches(path, extension);
  } else if (extension == "odt") {
    matches = content == OfficeContent::OpenDocumentText;
  } else if (extension == "ods") {
    matches = content == OfficeContent::OpenDocumentSpreadsheet;
  } else if (extension == "odp") {
    matches = content == OfficeContent::OpenDocumentPresentation;
  }
  if (matches) return std::nullopt;
  return mismatch_text(extension);
}

// Returns a message only when the installation was recognised and the module's file wasn't found
// in it. Where the extension or the layout is unknown it returns nothing, so the conversion is not
// held back on a guess.
std::optional<std::string> missing_libreoffice_module(const fs::path& program, std::string_view extension) {
  auto app = office_app_for_extension(extension);
  if (!app) return std::nullopt;
  std::error_code error;
  // The program is often a link, and the registry is found relative to its real place:
  // /usr/bin/soffice leading to /usr/lib/libreoffice/program/soffice gives
  // /usr/lib/libreoffice/share/registry.
  fs::path real = fs::canonical(program, error);
  if (error) return std::nullopt;
  const fs::path registry = real.parent_path().parent_path() / "share" / "registry";
  // main.xcd serves as proof that this is the registry folder; without it, a missing module file
  // would say nothing.
  if (!fs::exists(registry / "main.xcd", error)) return std::nullopt;
  struct Module {
    std::string_view file;
    std::string_view name;
    std::string_view package;
  };
  const Module module = *app == OfficeApp::Word    ? Module{"writer.xcd", "Writer", "libreoffice-writer"}
                        : *app == OfficeApp::Excel ? Module{"calc.xcd", "Calc", "libreoffice-calc"}
                                                   : Module{"impress.xcd", "Impress", "libreoffice-impress"};
  if (fs::exists(registry / module.file, error)) return std::nullopt;
  return "To convert this file, LibreOffice needs its " + std::string(module.name) + " part: install " +
         std::string(module.package) + " (or " + std::string(module.package) +
         "-nogui), or save the file as a PDF first.";
}

// The count is what the document's producer wrote, not one worked out from its pages. An extension
// without a row below, a missing entry or a missing marker gives nothing.
std::optional<std::uint64_t> office_stated_page_count(const fs::path& path, std::string_view extension) {
  // The statistics are near the start of their entries; the rest is not read.
  constexpr std::size_t statistics_head = 64 * 1024;
  struct Statistic {
    std::string_view extension;
    const char* entry;
    std::string_view marker;
  };
  // Each marker ends right where the number begins, so the odt marker includes the opening quote:
  // meta:page-count="12" gives 12.
  constexpr std::array<Statistic, 3> statistics = {{{"docx", "docProps/app.xml", "<Pages>"},
                                                    {"pptx", "docProps/app.xml", "<Slides>"},
                                                    {"odt", "meta.xml", "meta:page-count=\""}}};
  for (const Statistic& statistic : statistics) {
    if (statistic.extension != extension) continue;
    auto head = zip_entry_head(path, statistic.entry, statistics_head);
    if (!head) return std::nullopt;
    return number_after(*head, statistic.marker);
  }
  return std::nullopt;
}

}  // namespace tuq::client

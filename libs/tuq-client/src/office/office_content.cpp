#include "tuq/client/office/office_content.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tuq/client/files/atomic_file.hpp"
#include "tuq/client/folders/zip_archive.hpp"
#include "tuq/client/office/office_convert.hpp"
#include "tuq/json/text.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

bool head_starts_with(crypto::ByteView head, std::string_view prefix, std::size_t at = 0) {
  return head.size() >= at + prefix.size() && std::memcmp(head.data() + at, prefix.data(), prefix.size()) == 0;
}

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

// An Office file's own container, open in the ZIP reader every archive is
// read with; nothing when it is no archive that reader accepts.
struct OpenZip {
  FileHandle file;
  ZipReader reader;
};

std::optional<OpenZip> open_zip(const fs::path& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status{};
  if (!file.is_open() || ::fstat(file.fd(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  auto reader = ZipReader::open(file.fd(), static_cast<std::uint64_t>(status.st_size));
  if (!reader) return std::nullopt;
  return OpenZip{.file = std::move(file), .reader = std::move(*reader)};
}

// The entry names of the ZIP at the path, the first 65,536 of them; nothing
// when its directory can't be read.
constexpr std::size_t most_listed_entries = 65'536;

std::optional<std::vector<std::string>> zip_entry_names(const fs::path& path) {
  auto zip = open_zip(path);
  if (!zip) return std::nullopt;
  std::vector<std::string> names;
  auto step = zip->reader.first_entry();
  for (; step && *step && names.size() < most_listed_entries; step = zip->reader.next_entry()) {
    auto entry = zip->reader.entry_info();
    if (!entry) return std::nullopt;
    names.push_back(std::move(entry->raw_name));
  }
  if (!step) return std::nullopt;
  return names;
}

// ---- OLE2 compound files (the Compound File Binary format) ----

std::uint32_t le32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }

constexpr std::uint32_t last_regular_sector = 0xFFFFFFFA;
constexpr std::size_t compound_header_size = 512;
constexpr std::size_t header_fat_entries = 109;
constexpr std::size_t directory_entry_size = 128;
// Far more sectors than a directory of a real document spans, and far more
// lists of allocation-table sectors than a file of a few gigabytes needs: a
// chain that runs on is a loop.
constexpr std::size_t most_directory_sectors = 256;
constexpr std::uint32_t most_table_lists = 1024;

class CompoundFile {
 public:
  static std::optional<CompoundFile> open(const ReadAt& read) {
    CompoundFile file(read);
    if (!read(0, file.header_)) return std::nullopt;
    const std::uint16_t shift = le16(file.header_.data() + 0x1E);
    if (std::memcmp(file.header_.data(), ole2_signature.data(), ole2_signature.size()) != 0 ||
        le16(file.header_.data() + 0x1C) != 0xFFFE || (shift != 9 && shift != 12))
      return std::nullopt;
    file.sector_size_ = std::size_t{1} << shift;
    return file;
  }

  [[nodiscard]] std::size_t sector_size() const noexcept { return sector_size_; }
  [[nodiscard]] std::uint32_t first_directory_sector() const noexcept { return le32(header_.data() + 0x30); }
  // Streams smaller than this live in the mini stream, in 64-byte sectors.
  [[nodiscard]] std::uint32_t mini_stream_cutoff() const noexcept { return le32(header_.data() + 0x38); }

  bool read_sector(std::uint32_t sector, std::vector<std::uint8_t>& into) const {
    if (sector > last_regular_sector) return false;
    into.resize(sector_size_);
    return read_((std::uint64_t{sector} + 1) * sector_size_, into);
  }

  // The sector after `sector` in its chain, by the allocation table.
  std::optional<std::uint32_t> next_sector(std::uint32_t sector) const {
    const std::size_t per_sector = sector_size_ / 4;
    auto table_sector = allocation_table_sector(sector / per_sector);
    if (!table_sector) return std::nullopt;
    std::array<std::uint8_t, 4> entry{};
    if (*table_sector > last_regular_sector ||
        !read_((std::uint64_t{*table_sector} + 1) * sector_size_ + (sector % per_sector) * 4, entry))
      return std::nullopt;
    return le32(entry.data());
  }

 private:
  explicit CompoundFile(const ReadAt& read) : read_(read) {}

  // Where the `index`-th sector of the allocation table lies: the first 109
  // are listed in the header, the rest in a chain of list sectors, whose last
  // entry names the next.
  std::optional<std::uint32_t> allocation_table_sector(std::size_t index) const {
    if (index < header_fat_entries) return le32(header_.data() + 0x4C + index * 4);
    index -= header_fat_entries;
    const std::size_t per_list = sector_size_ / 4 - 1;
    const std::uint32_t lists = le32(header_.data() + 0x48);
    if (lists > most_table_lists || index / per_list >= lists) return std::nullopt;
    std::uint32_t list = le32(header_.data() + 0x44);
    std::vector<std::uint8_t> sector;
    for (std::size_t hops = index / per_list; hops > 0; --hops) {
      if (!read_sector(list, sector)) return std::nullopt;
      list = le32(sector.data() + per_list * 4);
    }
    if (!read_sector(list, sector)) return std::nullopt;
    return le32(sector.data() + (index % per_list) * 4);
  }

  const ReadAt& read_;
  std::array<std::uint8_t, compound_header_size> header_{};
  std::size_t sector_size_ = 0;
};

// Whether a directory entry is a stream of that ASCII name (compared without
// regard to case, as the format compares names).
bool is_stream_named(const std::uint8_t* entry, std::string_view name) {
  constexpr std::uint8_t stream_type = 2;
  if (entry[0x42] != stream_type || le16(entry + 0x40) != (name.size() + 1) * 2) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const std::uint16_t unit = le16(entry + i * 2);
    if (unit >= 0x80 || json::to_lower_ascii(static_cast<char>(unit)) != json::to_lower_ascii(name[i])) return false;
  }
  return true;
}

using CompoundEntry = std::array<std::uint8_t, directory_entry_size>;

// The directory entries of the compound file, the root entry first, as far
// as the chain of directory sectors reads.
std::vector<CompoundEntry> directory_of(const CompoundFile& file) {
  std::vector<CompoundEntry> entries;
  std::vector<std::uint8_t> sector;
  std::uint32_t current = file.first_directory_sector();
  for (std::size_t walked = 0; walked < most_directory_sectors && current <= last_regular_sector; ++walked) {
    if (!file.read_sector(current, sector)) break;
    for (std::size_t at = 0; at + directory_entry_size <= sector.size(); at += directory_entry_size) {
      CompoundEntry& entry = entries.emplace_back();
      std::memcpy(entry.data(), sector.data() + at, directory_entry_size);
    }
    const auto next = file.next_sector(current);
    if (!next) break;
    current = *next;
  }
  return entries;
}

const CompoundEntry* stream_named(const std::vector<CompoundEntry>& entries, std::string_view name) {
  for (const CompoundEntry& entry : entries)
    if (is_stream_named(entry.data(), name)) return &entry;
  return nullptr;
}

// The first bytes of a stream, at most one mini sector (64 bytes) of them,
// wherever the stream lies: a small stream is in the mini stream, which is
// itself a chain of regular sectors starting where the root entry says.
std::optional<std::vector<std::uint8_t>> stream_head(const CompoundFile& file,
                                                     const std::vector<CompoundEntry>& entries,
                                                     const CompoundEntry& stream) {
  constexpr std::size_t mini_sector_size = 64;
  const std::uint32_t start = le32(stream.data() + 0x74);
  const std::uint32_t size = le32(stream.data() + 0x78);
  const std::size_t length = std::min<std::size_t>(size, mini_sector_size);
  std::vector<std::uint8_t> sector;
  if (size >= file.mini_stream_cutoff()) {
    if (!file.read_sector(start, sector)) return std::nullopt;
    sector.resize(length);
    return sector;
  }
  if (entries.empty()) return std::nullopt;
  const std::uint64_t offset = std::uint64_t{start} * mini_sector_size;
  std::uint32_t current = le32(entries.front().data() + 0x74);
  for (std::uint64_t hops = offset / file.sector_size(); hops > 0; --hops) {
    // A mini stream of a real document is a few megabytes at most.
    if (hops > 1'000'000) return std::nullopt;
    const auto next = file.next_sector(current);
    if (!next) return std::nullopt;
    current = *next;
  }
  if (!file.read_sector(current, sector)) return std::nullopt;
  const std::size_t within = offset % file.sector_size();
  if (within + length > sector.size()) return std::nullopt;
  return std::vector<std::uint8_t>(sector.begin() + static_cast<std::ptrdiff_t>(within),
                                   sector.begin() + static_cast<std::ptrdiff_t>(within + length));
}

// Word 97-2003: the fEncrypted bit of the flags in the WordDocument
// stream's file information block.
bool word_document_encrypted(std::span<const std::uint8_t> head) {
  constexpr std::uint16_t fib_encrypted = 0x0100;
  return head.size() >= 0x0C && (le16(head.data() + 0x0A) & fib_encrypted) != 0;
}

// Excel 97-2003: a FILEPASS record among the first records of the Workbook
// stream (it follows the workbook's BOF record), before its EOF record.
bool workbook_encrypted(std::span<const std::uint8_t> head) {
  constexpr std::uint16_t filepass = 0x002F;
  constexpr std::uint16_t end_of_globals = 0x000A;
  for (std::size_t at = 0; at + 4 <= head.size();) {
    const std::uint16_t type = le16(head.data() + at);
    if (type == filepass) return true;
    if (type == end_of_globals) return false;
    at += 4 + le16(head.data() + at + 2);
  }
  return false;
}

// PowerPoint 97-2003: the Current User stream's header token says the
// presentation is encrypted.
bool current_user_encrypted(std::span<const std::uint8_t> head) {
  constexpr std::uint32_t encrypted_token = 0xF3D1C4DF;
  return head.size() >= 16 && le32(head.data() + 12) == encrypted_token;
}

bool ooxml_matches(const fs::path& path, std::string_view extension) {
  auto names = zip_entry_names(path);
  if (!names) return false;
  const std::string_view part = extension == "docx" ? "word/" : extension == "xlsx" ? "xl/" : "ppt/";
  bool types = false;
  bool parts = false;
  for (const std::string& name : *names) {
    types = types || name == "[Content_Types].xml";
    parts = parts || name.starts_with(part);
  }
  return types && parts;
}

// Text that begins, after a byte-order mark (UTF-8 or UTF-16) and white
// space, with "<".
bool is_markup(crypto::ByteView head) {
  std::size_t at = 0;
  std::size_t step = 1;
  if (head_starts_with(head, "\xEF\xBB\xBF")) {
    at = 3;
  } else if (head_starts_with(head, "\xFF\xFE")) {
    at = 2;
    step = 2;
  }
  const auto is_blank = [](std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (at + step <= head.size() && is_blank(head[at]) && (step == 1 || head[at + 1] == 0)) at += step;
  return at + step <= head.size() && head[at] == '<' && (step == 1 || head[at + 1] == 0);
}

std::optional<std::uint64_t> size_of_file(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return std::nullopt;
  return size;
}

// Whether the compound file at the path is protected with a password, in
// any of the forms an Office program writes.
bool compound_file_encrypted_at(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const auto size = size_of_file(path);
  if (!in || !size) return false;
  const ReadAt read = [&in, size](std::uint64_t offset, crypto::MutableByteView into) {
    if (offset > *size || into.size() > *size - offset) return false;
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(into.data()), static_cast<std::streamsize>(into.size()));
    return in.gcount() == static_cast<std::streamsize>(into.size());
  };
  return compound_file_holds_encrypted_package(read) || compound_file_holds_legacy_encryption(read);
}

// The first bytes of the named entry of the ZIP at the path (at most
// `most`), or nothing when the archive or the entry can't be read.
std::optional<std::string> zip_entry_head(const fs::path& path, std::string_view entry, std::size_t most) {
  auto zip = open_zip(path);
  if (!zip) return std::nullopt;
  ZipReader& reader = zip->reader;
  for (auto step = reader.first_entry(); step && *step; step = reader.next_entry()) {
    auto info = reader.entry_info();
    if (!info) return std::nullopt;
    if (info->raw_name != entry) continue;
    if (!reader.open_entry()) return std::nullopt;
    std::string head(most, '\0');
    std::size_t filled = 0;
    while (filled < most) {
      auto got =
          reader.read(crypto::MutableByteView(reinterpret_cast<std::uint8_t*>(head.data()) + filled, most - filled));
      if (!got) return std::nullopt;
      if (*got == 0) break;
      filled += *got;
    }
    head.resize(filled);
    return head;
  }
  return std::nullopt;
}

// A package saved with a password has an "encryption-data" element for each
// encrypted entry in its manifest, the first of them near the start; a
// package without a readable manifest is judged as unencrypted, and
// LibreOffice has the last word.
bool open_document_encrypted(const fs::path& path) {
  constexpr std::size_t manifest_head = 1024 * 1024;
  auto manifest = zip_entry_head(path, "META-INF/manifest.xml", manifest_head);
  return manifest && open_document_manifest_encrypted(*manifest);
}

// The whole number that starts at `at` after any white space, or nothing.
std::optional<std::uint64_t> number_at(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
  std::uint64_t value = 0;
  std::size_t digits = 0;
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

bool open_document_manifest_encrypted(std::string_view manifest) noexcept {
  constexpr std::string_view element = "encryption-data";
  // Each tag's name, from its "<" to the first white space, "/" or ">"; a
  // name is looked for only so far, which keeps the scan linear.
  constexpr std::size_t longest_name = 256;
  for (std::size_t open = manifest.find('<'); open != std::string_view::npos; open = manifest.find('<', open + 1)) {
    const std::string_view after = manifest.substr(open + 1, longest_name);
    const std::size_t end = after.find_first_of(" \t\r\n/><");
    if (end == std::string_view::npos) continue;
    const std::string_view name = after.substr(0, end);
    if (name == element ||
        (name.size() > element.size() && name.ends_with(element) && name[name.size() - element.size() - 1] == ':'))
      return true;
  }
  return false;
}

bool compound_file_holds_encrypted_package(const ReadAt& read) {
  const auto file = CompoundFile::open(read);
  if (!file) return false;
  bool information = false;
  bool package = false;
  std::vector<std::uint8_t> sector;
  std::uint32_t current = file->first_directory_sector();
  for (std::size_t walked = 0; walked < most_directory_sectors && current <= last_regular_sector; ++walked) {
    if (!file->read_sector(current, sector)) return false;
    for (std::size_t entry = 0; entry + directory_entry_size <= sector.size(); entry += directory_entry_size) {
      information = information || is_stream_named(sector.data() + entry, "EncryptionInfo");
      package = package || is_stream_named(sector.data() + entry, "EncryptedPackage");
    }
    if (information && package) return true;
    const auto next = file->next_sector(current);
    if (!next) return false;
    current = *next;
  }
  return false;
}

bool compound_file_holds_legacy_encryption(const ReadAt& read) {
  const auto file = CompoundFile::open(read);
  if (!file) return false;
  const std::vector<CompoundEntry> entries = directory_of(*file);
  if (stream_named(entries, "EncryptedSummary") != nullptr) return true;
  struct Marker {
    std::string_view stream;
    bool (*encrypted)(std::span<const std::uint8_t>);
  };
  constexpr std::array<Marker, 3> markers = {{{.stream = "WordDocument", .encrypted = word_document_encrypted},
                                              {.stream = "Workbook", .encrypted = workbook_encrypted},
                                              {.stream = "Current User", .encrypted = current_user_encrypted}}};
  for (const Marker& marker : markers) {
    const CompoundEntry* stream = stream_named(entries, marker.stream);
    if (stream == nullptr) continue;
    const auto head = stream_head(*file, entries, *stream);
    if (head && marker.encrypted(*head)) return true;
  }
  return false;
}

OfficeContent office_content_of_head(crypto::ByteView head) noexcept {
  if (head_starts_with(head, ole2_signature)) return OfficeContent::Ole2;
  if (head_starts_with(head, "{\\rtf")) return OfficeContent::Rtf;
  if (is_markup(head)) return OfficeContent::Markup;
  if (!head_starts_with(head, zip_signature)) return OfficeContent::Unknown;
  // An OpenDocument package begins with the entry "mimetype", stored, whose
  // content is the package's media type (local header of 30 bytes, then the
  // name, then the extra field, then the content).
  if (head.size() >= 30 && head_starts_with(head, "mimetype", 30)) {
    std::size_t name_length = head[26] | (std::size_t{head[27]} << 8);
    std::size_t extra_length = head[28] | (std::size_t{head[29]} << 8);
    std::size_t content = 30 + name_length + extra_length;
    if (name_length == 8 && head_starts_with(head, odf_mime_prefix, content)) {
      std::size_t kind = content + odf_mime_prefix.size();
      std::size_t size =
          head[22] | (std::size_t{head[23]} << 8) | (std::size_t{head[24]} << 16) | (std::size_t{head[25]} << 24);
      std::size_t kind_length = size > odf_mime_prefix.size() ? size - odf_mime_prefix.size() : 0;
      auto is = [&](std::string_view name) { return kind_length == name.size() && head_starts_with(head, name, kind); };
      if (is("text")) return OfficeContent::OpenDocumentText;
      if (is("spreadsheet")) return OfficeContent::OpenDocumentSpreadsheet;
      if (is("presentation")) return OfficeContent::OpenDocumentPresentation;
    }
  }
  return OfficeContent::Zip;
}

std::optional<std::string> office_content_refusal(const fs::path& path, std::string_view extension) {
  std::array<std::uint8_t, office_head_size> buffer{};
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(buffer.data()), buffer.size());
  const auto length = static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0));
  const OfficeContent content = office_content_of_head(crypto::ByteView(buffer.data(), length));
  const bool office_kind = extension == "doc" || extension == "xls" || extension == "ppt" || extension == "docx" ||
                           extension == "xlsx" || extension == "pptx";
  // LibreOffice reads no document it has no password for, whatever its name.
  if (office_kind && content == OfficeContent::Ole2 && compound_file_encrypted_at(path))
    return std::string(password_protected_text);
  const bool open_document = content == OfficeContent::OpenDocumentText ||
                             content == OfficeContent::OpenDocumentSpreadsheet ||
                             content == OfficeContent::OpenDocumentPresentation;
  if (open_document && open_document_encrypted(path)) return std::string(password_protected_text);
  bool matches = false;
  if (extension == "doc" || extension == "xls") {
    // Word and Excel save web pages, their 2003 XML and RTF under these
    // names, and LibreOffice imports each of them.
    matches = content == OfficeContent::Ole2 || content == OfficeContent::Rtf || content == OfficeContent::Markup;
  } else if (extension == "ppt") {
    matches = content == OfficeContent::Ole2;
  } else if (extension == "rtf") {
    matches = content == OfficeContent::Rtf;
  } else if (extension == "docx" || extension == "xlsx" || extension == "pptx") {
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

std::optional<std::string> missing_libreoffice_module(const fs::path& program, std::string_view extension) {
  auto app = office_app_for_extension(extension);
  if (!app) return std::nullopt;
  std::error_code error;
  fs::path real = fs::canonical(program, error);
  if (error) return std::nullopt;
  const fs::path registry = real.parent_path().parent_path() / "share" / "registry";
  if (!fs::exists(registry / "main.xcd", error)) return std::nullopt;
  struct Module {
    std::string_view file;
    std::string_view name;
    std::string_view package;
  };
  const Module module =
      *app == OfficeApp::Word    ? Module{.file = "writer.xcd", .name = "Writer", .package = "libreoffice-writer"}
      : *app == OfficeApp::Excel ? Module{.file = "calc.xcd", .name = "Calc", .package = "libreoffice-calc"}
                                 : Module{.file = "impress.xcd", .name = "Impress", .package = "libreoffice-impress"};
  if (fs::exists(registry / module.file, error)) return std::nullopt;
  return "To convert this file, LibreOffice needs its " + std::string(module.name) + " part: install " +
         std::string(module.package) + " (or " + std::string(module.package) +
         "-nogui), or save the file as a PDF first.";
}

std::optional<std::uint64_t> office_stated_page_count(const fs::path& path, std::string_view extension) {
  // The statistics are near the start of their entries; the rest is not read.
  constexpr std::size_t statistics_head = 64 * 1024;
  struct Statistic {
    std::string_view extension;
    std::string_view entry;
    std::string_view marker;
  };
  constexpr std::array<Statistic, 3> statistics = {
      {{.extension = "docx", .entry = "docProps/app.xml", .marker = "<Pages>"},
       {.extension = "pptx", .entry = "docProps/app.xml", .marker = "<Slides>"},
       {.extension = "odt", .entry = "meta.xml", .marker = "meta:page-count=\""}}};
  for (const Statistic& statistic : statistics) {
    if (statistic.extension != extension) continue;
    auto head = zip_entry_head(path, statistic.entry, statistics_head);
    if (!head) return std::nullopt;
    return number_after(*head, statistic.marker);
  }
  return std::nullopt;
}

}  // namespace tuq::client

#pragma once

// Whether an Office file is what its extension says, and whether the
// LibreOffice that would convert it has the part that reads its kind: both
// judged before a conversion is started.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/crypto/bytes.hpp"

namespace tuq::client {

// The first bytes an Office file is judged by (an OpenDocument file's
// "mimetype" entry lies within them).
inline constexpr std::size_t office_head_size = 128;

// The kind of content the first bytes of a file show. Markup is text whose
// first character, after a byte-order mark and white space, is "<": HTML or
// XML, such as a web page or an Excel 2003 XML workbook saved as .xls.
enum class OfficeContent : unsigned char {
  Unknown,
  Ole2,
  Rtf,
  Zip,
  OpenDocumentText,
  OpenDocumentSpreadsheet,
  OpenDocumentPresentation,
  Markup
};
OfficeContent office_content_of_head(crypto::ByteView head) noexcept;

inline constexpr std::string_view password_protected_text =
    "this document is protected with a password: remove the password and send it again";

// Reads exactly `into.size()` bytes at `offset`; false when the file ends first.
using ReadAt = std::function<bool(std::uint64_t offset, crypto::MutableByteView into)>;

// Whether an OLE2 compound file holds the streams "EncryptionInfo" and
// "EncryptedPackage", the form an Office Open XML document takes once it is
// protected with a password. A file that is no readable compound file holds
// neither.
bool compound_file_holds_encrypted_package(const ReadAt& read);

// Whether an OLE2 compound file is a Word, Excel or PowerPoint 97-2003
// document protected with a password: the fEncrypted flag of the Word file
// information block, a FILEPASS record at the start of the Excel workbook
// stream, or PowerPoint's encrypted Current User token or EncryptedSummary
// stream. LibreOffice converts none of them without the password.
bool compound_file_holds_legacy_encryption(const ReadAt& read);

// Whether an OpenDocument manifest (the text of META-INF/manifest.xml)
// describes how an entry is encrypted: an element whose local name is
// "encryption-data", in whichever prefix the manifest gives its namespace.
bool open_document_manifest_encrypted(std::string_view manifest) noexcept;

// Nothing when the file at the path holds content LibreOffice imports under
// the (lower-cased) extension: OLE2 for ppt; OLE2, RTF or markup for doc and
// xls (the converter then has the last word); "{\rtf" for rtf; a ZIP with its
// "[Content_Types].xml" and its word/, xl/ or ppt/ part for docx, xlsx and
// pptx; a ZIP whose first entry "mimetype" names the OpenDocument kind for
// odt, ods and odp. An encrypted Office Open XML document or a protected
// Word, Excel or PowerPoint 97-2003 document, under any Office extension, and an OpenDocument package whose META-INF/manifest.xml
// describes an entry's encryption ("encryption-data") are refused with
// `password_protected_text`; anything else with the text that names the kind
// its extension claims.
std::optional<std::string> office_content_refusal(const std::filesystem::path& path, std::string_view extension);

// The refusal text when `program` belongs to a LibreOffice installation
// (beside it, ../share/registry/main.xcd) that lacks the module reading the
// extension's kind (writer.xcd, calc.xcd or impress.xcd); nothing otherwise.
std::optional<std::string> missing_libreoffice_module(const std::filesystem::path& program, std::string_view extension);

// The page count an Office file states it had when it was last saved, where
// its kind states one: <Pages> in docProps/app.xml of a .docx, <Slides> of a
// .pptx, meta:page-count in meta.xml of an .odt. Nothing for other kinds, or
// when the file states none. The converter lays the pages out anew, so the
// count it makes may differ a little.
std::optional<std::uint64_t> office_stated_page_count(const std::filesystem::path& path, std::string_view extension);

}  // namespace tuq::client

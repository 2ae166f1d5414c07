#pragma once

// Whether an Office file is what its extension says, and whether the
// LibreOffice that would convert it has the part that reads its kind: both
// judged before a conversion is started.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/crypto/bytes.hpp"

namespace tuq::client {

// The first bytes an Office file is judged by (an OpenDocument file's
// "mimetype" entry lies within them).
inline constexpr std::size_t office_head_size = 128;

// The kind of content the first bytes of a file show.
enum class OfficeContent : unsigned char { Unknown, Ole2, Rtf, Zip, OpenDocumentText, OpenDocumentSpreadsheet,
                                           OpenDocumentPresentation };
OfficeContent office_content_of_head(crypto::ByteView head) noexcept;

// Nothing when the file at the path holds the format of the (lower-cased)
// extension: OLE2 for doc, xls and ppt; "{\rtf" for rtf; a ZIP with its
// "[Content_Types].xml" and its word/, xl/ or ppt/ part for docx, xlsx and
// pptx; a ZIP whose first entry "mimetype" names the OpenDocument kind for
// odt, ods and odp. Otherwise the refusal text.
std::optional<std::string> office_content_refusal(const std::filesystem::path& path, std::string_view extension);

// The refusal text when `program` belongs to a LibreOffice installation
// (beside it, ../share/registry/main.xcd) that lacks the module reading the
// extension's kind (writer.xcd, calc.xcd or impress.xcd); nothing otherwise.
std::optional<std::string> missing_libreoffice_module(const std::filesystem::path& program,
                                                      std::string_view extension);

// The page count an Office file states it had when it was last saved, where
// its kind states one: <Pages> in docProps/app.xml of a .docx, <Slides> of a
// .pptx, meta:page-count in meta.xml of an .odt. Nothing for other kinds, or
// when the file states none. The converter lays the pages out anew, so the
// count it makes may differ a little.
std::optional<std::uint64_t> office_stated_page_count(const std::filesystem::path& path, std::string_view extension);

}  // namespace tuq::client

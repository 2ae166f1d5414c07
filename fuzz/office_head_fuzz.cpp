// The first bytes an Office file is judged by before it is converted: any
// bytes give one kind, and an OpenDocument kind only when the "mimetype"
// entry's declared size and content agree; and the directory of a compound
// file, searched for the streams of a password-protected document; and an
// OpenDocument manifest, searched for the element of an encrypted entry.

#include <algorithm>
#include <string>

#include "fuzz_target.hpp"
#include "tuq/client/office/office_content.hpp"

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace tuq::client;
  const OfficeContent whole = office_content_of_head({data, size});
  // Judging a shorter head never reads past it and never finds more than the whole.
  const OfficeContent head = office_content_of_head({data, std::min(size, office_head_size)});
  if (size <= office_head_size) tuq_fuzz_require(whole == head);
  // The directory walk of a compound file reads only within the file, and ends.
  const ReadAt read = [data, size](std::uint64_t offset, tuq::crypto::MutableByteView into) {
    if (offset > size || into.size() > size - offset) return false;
    std::copy_n(data + offset, into.size(), into.data());
    return true;
  };
  (void)compound_file_holds_encrypted_package(read);
  // The manifest scan reads only within the text, and ends; what it finds in
  // a text it finds in any longer one.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (open_document_manifest_encrypted(text.substr(0, size / 2)))
    tuq_fuzz_require(open_document_manifest_encrypted(text));
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  auto bytes_of = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  const std::string mime = "application/vnd.oasis.opendocument.text";
  std::string odf = std::string("PK\x03\x04\x14\0\0\0\0\0\0\0\0\0\0\0\0\0", 18);
  odf += std::string(1, static_cast<char>(mime.size())) + std::string(3, '\0');  // compressed size
  odf += std::string(1, static_cast<char>(mime.size())) + std::string(3, '\0');  // size
  odf += std::string("\x08\0\0\0", 4) + "mimetype" + mime;
  // A compound file of 512-byte sectors: sector 0 the directory with the two
  // streams of a password-protected document, sector 1 its allocation table.
  std::vector<std::uint8_t> compound(512 * 3, 0);
  const std::string signature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  std::copy(signature.begin(), signature.end(), compound.begin());
  const auto put16 = [&compound](std::size_t at, unsigned value) {
    compound[at] = static_cast<std::uint8_t>(value);
    compound[at + 1] = static_cast<std::uint8_t>(value >> 8);
  };
  const auto put32 = [&put16](std::size_t at, std::uint32_t value) {
    put16(at, value & 0xFFFF);
    put16(at + 2, value >> 16);
  };
  put16(0x1C, 0xFFFE);
  put16(0x1E, 9);
  put32(0x30, 0);  // the directory's first sector
  put32(0x4C, 1);  // the allocation table's first sector
  std::size_t entry = 512;
  for (const std::string name : {"EncryptionInfo", "EncryptedPackage"}) {
    for (std::size_t i = 0; i < name.size(); ++i) put16(entry + i * 2, static_cast<unsigned char>(name[i]));
    put16(entry + 0x40, static_cast<unsigned>((name.size() + 1) * 2));
    compound[entry + 0x42] = 2;
    entry += 128;
  }
  put32(1024, 0xFFFFFFFE);  // sector 0 ends its chain
  put32(1028, 0xFFFFFFFD);  // sector 1 holds the table
  return {
      compound,
      bytes_of(odf),
      bytes_of(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "rest"),
      bytes_of("{\\rtf1 text}"),
      bytes_of("<manifest:manifest><manifest:file-entry manifest:full-path=\"content.xml\"><manifest:encryption-data "
               "manifest:checksum-type=\"SHA1/1K\"/></manifest:file-entry></manifest:manifest>"),
      bytes_of(std::string("PK\x03\x04", 4) + "[Content_Types].xml"),
      bytes_of("plain text")};
}

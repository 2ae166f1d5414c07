// The first bytes an Office file is judged by before it is converted: any
// bytes give one kind, and an OpenDocument kind only when the "mimetype"
// entry's declared size and content agree.

#include <string>

#include "fuzz_target.hpp"
#include "tuq/client/office_content.hpp"

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace tuq::client;
  const OfficeContent whole = office_content_of_head({data, size});
  // Judging a shorter head never reads past it and never finds more than the whole.
  const OfficeContent head = office_content_of_head({data, std::min(size, office_head_size)});
  if (size <= office_head_size) tuq_fuzz_require(whole == head);
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  auto bytes_of = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  const std::string mime = "application/vnd.oasis.opendocument.text";
  std::string odf = std::string("PK\x03\x04\x14\0\0\0\0\0\0\0\0\0\0\0\0\0", 18);
  odf += std::string(1, static_cast<char>(mime.size())) + std::string(3, '\0');  // compressed size
  odf += std::string(1, static_cast<char>(mime.size())) + std::string(3, '\0');  // size
  odf += std::string("\x08\0\0\0", 4) + "mimetype" + mime;
  return {bytes_of(odf), bytes_of(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "rest"),
          bytes_of("{\\rtf1 text}"), bytes_of(std::string("PK\x03\x04", 4) + "[Content_Types].xml"),
          bytes_of("plain text")};
}

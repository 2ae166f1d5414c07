/*
 * Pins the wording of format errors. A table pairs errors built by the factories with their
 * message and their debug form, and two further tests cover I/O errors, whose text comes from the
 * operating system, and the mapping from a system error code to a format error. A change to a
 * message or a debug form has to be made here as well.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "tuq/format/error.hpp"

namespace tuq::format {
namespace {

TEST(FormatError, DisplayAndDebugForms) {
  struct Case {
    FormatError error;
    std::string display;
    std::string debug;
  };
  // The message prints a tag as four hex digits and the debug form prints it in decimal, so 0x8001
  // shows up as 32769 and 0x800a as 32778, while tag 5 is padded to 0x0005.
  const std::vector<Case> cases = {
      {FormatError::bad_magic(), "not a TUQ file (bad magic bytes)", "BadMagic"},
      {FormatError::unsupported_version(2, 0), "unsupported TUQ format version 2.0",
       "UnsupportedVersion { major: 2, minor: 0 }"},
      {FormatError::truncated(), "container is truncated", "Truncated"},
      {FormatError::limit_exceeded("field count", 64), "field count exceeds the limit of 64",
       "LimitExceeded { what: \"field count\", limit: 64 }"},
      {FormatError::malformed("header"), "malformed header", "Malformed(\"header\")"},
      {FormatError::field_order(0x8001), "header fields are duplicated or out of order (tag 0x8001)",
       "FieldOrder(32769)"},
      {FormatError::unknown_critical_field(5), "unknown critical header field 0x0005", "UnknownCriticalField(5)"},
      {FormatError::unknown_critical_field(0x800a), "unknown critical header field 0x800a",
       "UnknownCriticalField(32778)"},
      {FormatError::missing_field("artifact_id"), "required header field missing: artifact_id",
       "MissingField(\"artifact_id\")"},
      {FormatError::invalid_identifier("sender_org"), "invalid identifier in sender_org",
       "InvalidIdentifier(\"sender_org\")"},
      {FormatError::trailing_data(), "unexpected data after the trailer", "TrailingData"},
      {FormatError::writer_state("chunk after final chunk"), "writer used out of order: chunk after final chunk",
       "WriterState(\"chunk after final chunk\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    const FormatError& ref = c.error;
    EXPECT_EQ(ref.message(), c.display);
    EXPECT_EQ(debug_format_error(c.error), c.debug);
  }
}

TEST(FormatError, IoCarriesTheSystemText) {
  const std::error_code eio(EIO, std::system_category());
  const FormatError error = FormatError::io(eio);
  // The expected text is built from the same error code, since the system's wording for EIO
  // differs between platforms.
  EXPECT_EQ(error.message(), "I/O error: " + eio.message());
  EXPECT_EQ(error.kind(), FormatErrorKind::Io);
  EXPECT_NE(debug_format_error(error).find("Io("), std::string::npos);
}

TEST(FormatError, MapIoError) {
  // An unexpected end of file means the container was cut short, so it maps to truncation; EACCES
  // stays an I/O error and keeps its code.
  EXPECT_EQ(map_io_error(unexpected_end_of_file()), FormatError::truncated());
  const std::error_code eacces(EACCES, std::system_category());
  EXPECT_EQ(map_io_error(eacces), FormatError::io(eacces));
}

}  // namespace
}  // namespace tuq::format

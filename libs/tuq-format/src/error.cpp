/*
 * Renders a FormatError as text in two ways and supplies two private error categories, so that end
 * of file and a wrong file type can travel as a std::error_code. Both renderings visit the same
 * detail variant with one lambda per alternative: message() gives a sentence, debug_format_error a
 * structured form that the stream operator and PrintTo reuse. map_io_error recognises the
 * end-of-file code again and turns it into Truncated, so a short read is reported as a cut-off
 * container and not as an I/O failure.
 */
#include "tuq/format/error.hpp"

#include <cstdio>
#include <ostream>
#include <string>
#include <type_traits>

namespace tuq::format {
namespace {

// Merges the lambdas' call operators into one overload set for std::visit. An alternative that no
// lambda accepts stops the build, so a new error kind needs a line in both renderings.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

std::string hex_tag(std::uint16_t tag) {
  char text[8];
  // Pads to four digits, so tag 42 gives 0x002a. With the prefix and the terminator that takes 7
  // of the 8 bytes, the most a 16-bit tag can need.
  std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(tag));
  return text;
}

// Rust-like quoting for the debug form, so that a text with a quote in it
// stays readable.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // The backslash is escaped as well, or a backslash already in the text could be mistaken for
    // one added here.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

class EndOfFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tuq.end-of-file"; }
  std::string message(int) const override { return "unexpected end of file"; }
};

const EndOfFileCategory& end_of_file_category() {
  // Error categories compare by address, so the one shared instance is what lets
  // is_unexpected_end_of_file recognise the code later.
  static const EndOfFileCategory category;
  return category;
}

class FileTypeCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tuq.file-type"; }
  std::string message(int) const override { return "not a regular file"; }
};

const FileTypeCategory& file_type_category() {
  static const FileTypeCategory category;
  return category;
}

}  // namespace

std::string FormatError::message() const {
  using namespace format_error;
  // std::visit needs one return type from all the lambdas, so those with a fixed text build a
  // std::string instead of returning the literal.
  return std::visit(
      Overloaded{
          [](const Io& e) { return "I/O error: " + e.error.message(); },
          [](const BadMagic&) { return std::string("not a TUQ file (bad magic bytes)"); },
          [](const UnsupportedVersion& e) {
            return "unsupported TUQ format version " + std::to_string(e.major) + "." + std::to_string(e.minor);
          },
          [](const Truncated&) { return std::string("container is truncated"); },
          [](const LimitExceeded& e) { return e.what + " exceeds the limit of " + std::to_string(e.limit); },
          [](const Malformed& e) { return "malformed " + e.part; },
          [](const FieldOrder& e) {
            return "header fields are duplicated or out of order (tag " + hex_tag(e.tag) + ")";
          },
          [](const UnknownCriticalField& e) { return "unknown critical header field " + hex_tag(e.tag); },
          [](const MissingField& e) { return "required header field missing: " + e.field; },
          [](const InvalidIdentifier& e) { return "invalid identifier in " + e.field; },
          [](const TrailingData&) { return std::string("unexpected data after the trailer"); },
          [](const WriterState& e) { return "writer used out of order: " + e.reason; },
      },
      detail_);
}

std::string debug_format_error(const FormatError& error) {
  using namespace format_error;
  // Tags are printed in decimal here but in hex by message(): tag 42 reads FieldOrder(42) here and
  // 0x002a there.
  return std::visit(
      Overloaded{
          [](const Io& e) {
            // An error number means nothing without its category, so both are printed, as in
            // Io(tuq.end-of-file:1 "unexpected end of file").
            return "Io(" + std::string(e.error.category().name()) + ":" + std::to_string(e.error.value()) + " " +
                   quoted(e.error.message()) + ")";
          },
          [](const BadMagic&) { return std::string("BadMagic"); },
          [](const UnsupportedVersion& e) {
            return "UnsupportedVersion { major: " + std::to_string(e.major) + ", minor: " + std::to_string(e.minor) +
                   " }";
          },
          [](const Truncated&) { return std::string("Truncated"); },
          [](const LimitExceeded& e) {
            return "LimitExceeded { what: " + quoted(e.what) + ", limit: " + std::to_string(e.limit) + " }";
          },
          [](const Malformed& e) { return "Malformed(" + quoted(e.part) + ")"; },
          [](const FieldOrder& e) { return "FieldOrder(" + std::to_string(e.tag) + ")"; },
          [](const UnknownCriticalField& e) { return "UnknownCriticalField(" + std::to_string(e.tag) + ")"; },
          [](const MissingField& e) { return "MissingField(" + quoted(e.field) + ")"; },
          [](const InvalidIdentifier& e) { return "InvalidIdentifier(" + quoted(e.field) + ")"; },
          [](const TrailingData&) { return std::string("TrailingData"); },
          [](const WriterState& e) { return "WriterState(" + quoted(e.reason) + ")"; },
      },
      error.detail());
}

// The value is 1 because an error_code of 0 tests as no error, whatever its category.
std::error_code unexpected_end_of_file() { return {1, end_of_file_category()}; }

// Looks at the category alone; the value plays no part.
bool is_unexpected_end_of_file(std::error_code error) noexcept { return error.category() == end_of_file_category(); }

std::error_code not_a_regular_file() { return {1, file_type_category()}; }

FormatError map_io_error(std::error_code error) {
  if (is_unexpected_end_of_file(error)) return FormatError::truncated();
  return FormatError::io(error);
}

std::ostream& operator<<(std::ostream& out, const FormatError& error) { return out << debug_format_error(error); }

void PrintTo(const FormatError& error, std::ostream* out) { *out << debug_format_error(error); }

}  // namespace tuq::format

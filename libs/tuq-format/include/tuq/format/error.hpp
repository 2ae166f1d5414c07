#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <system_error>
#include <variant>

namespace tuq::format {

// The variants of `FormatError`, in their defined order.
namespace format_error {
struct Io {
  std::error_code error;
  bool operator==(const Io&) const = default;
};
struct BadMagic {
  bool operator==(const BadMagic&) const = default;
};
struct UnsupportedVersion {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  bool operator==(const UnsupportedVersion&) const = default;
};
struct Truncated {
  bool operator==(const Truncated&) const = default;
};
struct LimitExceeded {
  std::string what;
  std::uint64_t limit = 0;
  bool operator==(const LimitExceeded&) const = default;
};
struct Malformed {
  std::string part;
  bool operator==(const Malformed&) const = default;
};
struct FieldOrder {
  std::uint16_t tag = 0;
  bool operator==(const FieldOrder&) const = default;
};
struct UnknownCriticalField {
  std::uint16_t tag = 0;
  bool operator==(const UnknownCriticalField&) const = default;
};
struct MissingField {
  std::string field;
  bool operator==(const MissingField&) const = default;
};
struct InvalidIdentifier {
  std::string field;
  bool operator==(const InvalidIdentifier&) const = default;
};
struct TrailingData {
  bool operator==(const TrailingData&) const = default;
};
struct WriterState {
  std::string reason;
  bool operator==(const WriterState&) const = default;
};
}  // namespace format_error

enum class FormatErrorKind {
  Io,
  BadMagic,
  UnsupportedVersion,
  Truncated,
  LimitExceeded,
  Malformed,
  FieldOrder,
  UnknownCriticalField,
  MissingField,
  InvalidIdentifier,
  TrailingData,
  WriterState,
};

// The error of the whole container component: header, chunk stream, trailer,
// writer and reader. Each variant has one fixed display text.
class FormatError {
 public:
  using Detail = std::variant<format_error::Io, format_error::BadMagic, format_error::UnsupportedVersion,
                              format_error::Truncated, format_error::LimitExceeded, format_error::Malformed,
                              format_error::FieldOrder, format_error::UnknownCriticalField, format_error::MissingField,
                              format_error::InvalidIdentifier, format_error::TrailingData, format_error::WriterState>;

  // Implicit, so that a variant value converts where an error is expected.
  FormatError(Detail detail) : detail_(std::move(detail)) {}

  static FormatError io(std::error_code error) { return {format_error::Io{error}}; }
  static FormatError bad_magic() { return {format_error::BadMagic{}}; }
  static FormatError unsupported_version(std::uint8_t major, std::uint8_t minor) {
    return {format_error::UnsupportedVersion{.major = major, .minor = minor}};
  }
  static FormatError truncated() { return {format_error::Truncated{}}; }
  static FormatError limit_exceeded(std::string what, std::uint64_t limit) {
    return {format_error::LimitExceeded{.what = std::move(what), .limit = limit}};
  }
  static FormatError malformed(std::string part) { return {format_error::Malformed{std::move(part)}}; }
  static FormatError field_order(std::uint16_t tag) { return {format_error::FieldOrder{tag}}; }
  static FormatError unknown_critical_field(std::uint16_t tag) { return {format_error::UnknownCriticalField{tag}}; }
  static FormatError missing_field(std::string field) { return {format_error::MissingField{std::move(field)}}; }
  static FormatError invalid_identifier(std::string field) {
    return {format_error::InvalidIdentifier{std::move(field)}};
  }
  static FormatError trailing_data() { return {format_error::TrailingData{}}; }
  static FormatError writer_state(std::string reason) { return {format_error::WriterState{std::move(reason)}}; }

  FormatErrorKind kind() const noexcept {
    static_assert(std::variant_size_v<Detail> == static_cast<std::size_t>(FormatErrorKind::WriterState) + 1);
    return static_cast<FormatErrorKind>(detail_.index());
  }
  const Detail& detail() const noexcept { return detail_; }
  template <typename Variant>
  const Variant* get_if() const noexcept {
    return std::get_if<Variant>(&detail_);
  }

  // The display text, e.g. "container is truncated".
  std::string message() const;

  bool operator==(const FormatError&) const = default;

 private:
  Detail detail_;
};

// Debug form: the variant name and its fields by name, e.g.
// `LimitExceeded { what: "field count", limit: 64 }`.
std::string debug_format_error(const FormatError& error);

// The error code that a byte source reports when the file ends before a read
// is complete; `map_io_error` turns it into `Truncated`.
std::error_code unexpected_end_of_file();
bool is_unexpected_end_of_file(std::error_code error) noexcept;

// What `open_for_reading` refuses a pipe, a device or a socket with.
std::error_code not_a_regular_file();

// Errors of every container read: the end of the file met early becomes
// `Truncated` (the system error is dropped); anything else becomes `Io`.
FormatError map_io_error(std::error_code error);

// GoogleTest and stream output use the debug form.
std::ostream& operator<<(std::ostream& out, const FormatError& error);
void PrintTo(const FormatError& error, std::ostream* out);

}  // namespace tuq::format

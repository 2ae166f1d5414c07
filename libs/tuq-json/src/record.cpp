/*
 * Converts between JSON and C++ records through a RecordView, a table of field entries whose
 * callbacks read, write or reset one field of an untyped object. Reading takes an object, matched
 * by name, or an array, matched by position; both paths settle the fields that got no value before
 * the container is closed. Writing gives the object form. Errors come back as std::unexpected
 * values, and a failed read can leave the target partly filled. Enums are handled apart, by
 * turning a spelling into its index in a list.
 */
#include "tuq/json/record.hpp"

#include <fmt/format.h>

namespace tuq::json::detail {

namespace {

Unexpected map_found() {
  Unexpected found;
  found.kind = Unexpected::Kind::map;
  return found;
}

std::optional<std::size_t> field_index(const RecordView& record, std::string_view key) {
  for (std::size_t i = 0; i < record.names.size(); ++i)
    if (record.names[i] == key) return i;
  return std::nullopt;
}

std::string length_text(const RecordView& record) {
  const std::size_t n = record.fields.size();
  return fmt::format("{} with {} element{}", record.expecting, n, n == 1 ? "" : "s");
}

Result<void> read_members(Reader& reader, const RecordView& record, void* out) {
  // One bit per field, so a record may have at most 64 fields. With three fields, an object naming
  // the first and third leaves seen at 5 (binary 101), and the closing loop then handles the
  // second.
  std::uint64_t seen = 0;
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const auto index = field_index(record, **key);
    if (!index) {
      // Unknown keys are not entered in seen, so where they are allowed a repeated one is simply
      // skipped again.
      if (record.unknown == UnknownKeys::refuse) return std::unexpected(unknown_field(**key, record.names));
      if (auto ok = reader.member_colon(); !ok) return ok;
      if (auto ok = reader.skip_value(); !ok) return std::unexpected(reader.fix(std::move(ok.error())));
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << *index;
    const FieldSpec& field = record.fields[*index];
    // Tested before the colon and value are read, so a second value does not overwrite the first.
    if (seen & bit) return std::unexpected(duplicate_field(field.name));
    seen |= bit;
    if (auto ok = reader.member_colon(); !ok) return ok;
    if (auto ok = field.read(reader, out); !ok) return ok;
  }
  // The first required field missing in declaration order is the one named.
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    if (seen & (std::uint64_t{1} << i)) continue;
    const FieldSpec& field = record.fields[i];
    if (field.presence == Presence::required) return std::unexpected(missing_field(field.name));
    field.reset(out);
  }
  return {};
}

Result<void> read_elements(Reader& reader, const RecordView& record, void* out) {
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    const FieldSpec& field = record.fields[i];
    if (!*more) {
      // The array ended before field i, so the remaining fields must be defaulted; unlike in the
      // object form, being merely not required is not enough. The error gives j, not i: with one
      // element, a defaulted second field and a required third, the length reported is 2.
      for (std::size_t j = i; j < record.fields.size(); ++j) {
        if (record.fields[j].presence != Presence::defaulted)
          return std::unexpected(invalid_length(j, length_text(record)));
        record.fields[j].reset(out);
      }
      return {};
    }
    if (auto ok = field.read(reader, out); !ok) return ok;
  }
  // Elements beyond the last field stay unread here; read_record deals with them.
  return {};
}

}  // namespace

Result<void> read_record(Reader& reader, const RecordView& record, void* out) {
  auto container = reader.begin_container(record.expecting);
  if (!container) return std::unexpected(std::move(container.error()));
  if (*container == Reader::Container::object) {
    if (auto ok = read_members(reader, record, out); !ok)
      return std::unexpected(reader.close_object_after(std::move(ok.error())));
    return reader.end_object();
  }
  if (auto ok = read_elements(reader, record, out); !ok)
    return std::unexpected(reader.close_array_after(std::move(ok.error())));
  if (reader.reading_parsed_value() && reader.peek() != ']') {
    // A parsed array is judged by its length as a whole.
    std::size_t length = record.fields.size();
    for (;;) {
      auto more = reader.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (auto ok = reader.skip_value(); !ok) return ok;
      ++length;
    }
    return std::unexpected(invalid_length(length, "fewer elements in array"));
  }
  return reader.end_array();
}

// Leaves the braces to the caller, so the members can go into an object that is already open.
void write_members(Writer& writer, const RecordView& record, const void* value) {
  for (const FieldSpec& field : record.fields) {
    if (field.omit == Omit::when_absent && field.absent(value)) continue;
    writer.key(field.name);
    field.write(writer, value);
  }
}

void write_record(Writer& writer, const RecordView& record, const void* value) {
  writer.begin_object();
  write_members(writer, record, value);
  writer.end_object();
}

// Gives the index of the matching spelling, the first one if the list repeats it. With the
// spellings red and green, both "green" and {"green":null} give 1.
Result<std::size_t> read_enum(Reader& reader, std::span<const std::string_view> spellings) {
  const auto match = [&](std::string_view text) -> Result<std::size_t> {
    for (std::size_t i = 0; i < spellings.size(); ++i)
      if (spellings[i] == text) return i;
    return std::unexpected(reader.fix(unknown_variant(text, spellings)));
  };
  const auto next = reader.peek();
  if (next == '"') {
    auto text = reader.read_string_view("variant identifier");
    if (!text) return std::unexpected(std::move(text.error()));
    return match(*text);
  }
  // Has to come before the plain '{' case, which would otherwise take parsed values as well and
  // lose the single-key errors.
  if (next == '{' && reader.reading_parsed_value()) {
    // A parsed value holds exactly one member, whose value must be null.
    if (auto ok = reader.begin_object("variant identifier"); !ok) return std::unexpected(std::move(ok.error()));
    auto key = reader.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return std::unexpected(invalid_value(map_found(), "map with a single key"));
    auto index = match(**key);
    if (!index) return index;
    if (auto ok = reader.member_colon(); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = reader.read_null("unit"); !ok) return std::unexpected(std::move(ok.error()));
    auto more = reader.next_key();
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) return std::unexpected(invalid_value(map_found(), "map with a single key"));
    if (auto ok = reader.end_object(); !ok) return std::unexpected(std::move(ok.error()));
    return index;
  }
  if (next == '{') {
    // The one-member form {"spelling":null} of a value without data.
    if (auto ok = reader.begin_object("variant identifier"); !ok) return std::unexpected(std::move(ok.error()));
    auto text = reader.read_string_view("variant identifier");
    if (!text) return std::unexpected(std::move(text.error()));
    // Matched before the colon and the null are read, so an unknown spelling is reported ahead of
    // any fault that follows it.
    auto index = match(*text);
    if (!index) return index;
    if (auto ok = reader.member_colon(); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = reader.read_null("unit"); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = reader.end_variant_object(); !ok) return std::unexpected(std::move(ok.error()));
    return index;
  }
  if (next && reader.reading_parsed_value()) return std::unexpected(reader.invalid_type_here("string or map"));
  if (next) return std::unexpected(reader.peek_error(message::expected_value));
  return std::unexpected(reader.peek_error(message::eof_value));
}

}  // namespace tuq::json::detail

#pragma once

// Records described as data. A record type R gets one table of its fields
// (name, codec, presence) and its rule for unknown keys; its reader (object and
// array forms), its writer and its messages all come from that table:
//
//   namespace tuq::protocol {
//   struct KeyEntry { json::Bytes16 key_id; KeyKind kind; crypto::Bytes public_key; KeyStatus status; };
//   json::RecordDescriptor<KeyEntry> describe(json::Tag<KeyEntry>);   // found by ADL
//   }
//   // in a .cpp:
//   constexpr auto key_entry = json::record<KeyEntry>("struct KeyEntry", json::UnknownKeys::refuse,
//       json::field<&KeyEntry::key_id, json::Hex16>("key_id"),
//       json::field<&KeyEntry::kind>("kind"), ...);
//   json::RecordDescriptor<KeyEntry> describe(json::Tag<KeyEntry>) { return key_entry; }
//
//   auto entry = json::decode<KeyEntry>(body);   // Result<KeyEntry>
//   auto text = json::encode(*entry);              // compact, fields in order
//
// Member types choose their codec unless a field names one: std::string, bool,
// integers, double, Value, std::optional, std::vector, std::map<std::string, T>,
// described records and described enumerations.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tuq/json/error.hpp"
#include "tuq/json/reader.hpp"
#include "tuq/json/value.hpp"
#include "tuq/json/writer.hpp"

namespace tuq::json {

template <class T>
struct Tag {};

// Reading: a required field must appear; an optional one that is missing (or,
// by its codec, null) is absent; a defaulted one that is missing takes T{}.
// Defaulted fields may also be left out of the array form; others may not.
enum class Presence : std::uint8_t { required, optional, defaulted };
// Writing: always, or left out when the value is absent or empty.
enum class Omit : std::uint8_t { never, when_absent };
enum class UnknownKeys : std::uint8_t { refuse, skip };

// One field, with its codec bound in; the record is passed untyped so that one
// non-template reader serves every record.
struct FieldSpec {
  std::string_view name;
  Presence presence = Presence::required;
  Omit omit = Omit::never;
  Result<void> (*read)(Reader&, void*) = nullptr;
  void (*write)(Writer&, const void*) = nullptr;
  bool (*absent)(const void*) = nullptr;
  void (*reset)(void*) = nullptr;
};

// A FieldSpec known to belong to records of type R.
template <class R>
struct Field {
  FieldSpec spec;
};

// The table of one record, viewed.
template <class R>
struct RecordDescriptor {
  std::string_view expecting;  // "struct KeyEntry": the invalid-type text
  UnknownKeys unknown = UnknownKeys::refuse;
  std::span<const FieldSpec> fields;
  std::span<const std::string_view> names;  // field names, for unknown-field messages
};

template <class R, std::size_t N>
struct RecordTable {
  std::string_view expecting;
  UnknownKeys unknown;
  std::array<FieldSpec, N> fields;
  std::array<std::string_view, N> names;
  constexpr operator RecordDescriptor<R>() const noexcept {  // a table is its view
    return {expecting, unknown, fields, names};
  }
};

template <class R, class... F>
constexpr RecordTable<R, sizeof...(F)> record(std::string_view expecting, UnknownKeys unknown, F... fields) {
  static_assert((std::same_as<F, Field<R>> && ...), "every field must belong to this record");
  static_assert(sizeof...(F) <= 64, "records hold at most 64 fields");
  return {expecting, unknown, {fields.spec...}, {fields.spec.name...}};
}

// An enumeration without data: its spellings in declaration order; value i is
// static_cast<E>(i).
template <class E>
struct EnumDescriptor {
  std::span<const std::string_view> spellings;
};

// ---- the untyped engine (record.cpp) ----

namespace detail {
struct RecordView {
  std::string_view expecting;
  UnknownKeys unknown;
  std::span<const FieldSpec> fields;
  std::span<const std::string_view> names;
};
Result<void> read_record(Reader& reader, const RecordView& record, void* out);
void write_record(Writer& writer, const RecordView& record, const void* value);
void write_members(Writer& writer, const RecordView& record, const void* value);
// Index of the spelling, or the failure; `reader` positioned at the value.
Result<std::size_t> read_enum(Reader& reader, std::span<const std::string_view> spellings);
}  // namespace detail

// ---- codecs ----

template <class T>
concept DescribedRecord = requires {
  { describe(Tag<T>{}) } -> std::same_as<RecordDescriptor<T>>;
};
template <class T>
concept DescribedEnum = std::is_enum_v<T> && requires {
  { describe(Tag<T>{}) } -> std::same_as<EnumDescriptor<T>>;
};

template <class T>
struct DefaultCodec;

template <class T>
using codec_for = typename DefaultCodec<T>::type;

struct Text {
  static Result<void> read(Reader& reader, std::string& out) {
    auto text = reader.read_string_view();
    if (!text) return std::unexpected(std::move(text.error()));
    out.assign(*text);
    return {};
  }
  static void write(Writer& writer, const std::string& value) { writer.string(value); }
};

struct Boolean {
  static Result<void> read(Reader& reader, bool& out) {
    auto value = reader.read_bool();
    if (!value) return std::unexpected(std::move(value.error()));
    out = *value;
    return {};
  }
  static void write(Writer& writer, bool value) { writer.boolean(value); }
};

template <class T>
struct Integer {
  static Result<void> read(Reader& reader, T& out) {
    Result<T> value;
    if constexpr (std::same_as<T, std::int64_t>)
      value = reader.read_i64();
    else if constexpr (std::same_as<T, std::uint64_t>)
      value = reader.read_u64();
    else if constexpr (std::same_as<T, std::uint32_t>)
      value = reader.read_u32();
    else if constexpr (std::same_as<T, std::uint16_t>)
      value = reader.read_u16();
    else if constexpr (std::same_as<T, std::uint8_t>)
      value = reader.read_u8();
    else
      static_assert(sizeof(T) == 0, "no reader for this integer type");
    if (!value) return std::unexpected(std::move(value.error()));
    out = *value;
    return {};
  }
  static void write(Writer& writer, T value) {
    if constexpr (std::is_signed_v<T>)
      writer.integer(value);
    else
      writer.unsigned_integer(value);
  }
};

struct Floating {
  static Result<void> read(Reader& reader, double& out) {
    auto value = reader.read_f64();
    if (!value) return std::unexpected(std::move(value.error()));
    out = *value;
    return {};
  }
  static void write(Writer& writer, double value) { writer.floating(value); }
};

struct AnyValue {
  static Result<void> read(Reader& reader, Value& out) {
    auto value = read_value(reader);
    if (!value) return std::unexpected(std::move(value.error()));
    out = std::move(*value);
    return {};
  }
  static void write(Writer& writer, const Value& value) { write_value(writer, value); }
};

// null (or a missing key, by the record) gives nothing.
template <class C>
struct Optional {
  template <class T>
  static Result<void> read(Reader& reader, std::optional<T>& out) {
    auto null = reader.take_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
      out.reset();
      return {};
    }
    return C::read(reader, out.emplace());
  }
  template <class T>
  static void write(Writer& writer, const std::optional<T>& value) {
    if (value)
      C::write(writer, *value);
    else
      writer.null();
  }
};

template <class C>
struct List {
  template <class T>
  static Result<void> read(Reader& reader, std::vector<T>& out) {
    if (auto ok = reader.begin_array("a sequence"); !ok) return ok;
    out.clear();
    for (;;) {
      auto more = reader.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (auto ok = C::read(reader, out.emplace_back()); !ok)
        return std::unexpected(reader.close_array_after(std::move(ok.error())));
    }
    return reader.end_array();
  }
  template <class T>
  static void write(Writer& writer, const std::vector<T>& value) {
    writer.begin_array();
    for (const T& element : value) C::write(writer, element);
    writer.end_array();
  }
};

// A map from name to value, ordered by the names' bytes; a name given twice
// keeps the later value.
template <class C>
struct Map {
  template <class T>
  static Result<void> read(Reader& reader, std::map<std::string, T>& out) {
    if (auto ok = reader.begin_object("a map"); !ok) return ok;
    out.clear();
    for (;;) {
      auto key = reader.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      std::string name(**key);
      if (auto ok = reader.member_colon(); !ok) return ok;
      T value{};
      if (auto ok = C::read(reader, value); !ok)
        return std::unexpected(reader.close_object_after(std::move(ok.error())));
      out.insert_or_assign(std::move(name), std::move(value));
    }
    return reader.end_object();
  }
  template <class T>
  static void write(Writer& writer, const std::map<std::string, T>& value) {
    writer.begin_object();
    for (const auto& [name, element] : value) {
      writer.key(name);
      C::write(writer, element);
    }
    writer.end_object();
  }
};

template <class R>
struct RecordCodec {
  static detail::RecordView view() {
    const RecordDescriptor<R> d = describe(Tag<R>{});
    return {d.expecting, d.unknown, d.fields, d.names};
  }
  static Result<void> read(Reader& reader, R& out) { return detail::read_record(reader, view(), &out); }
  static void write(Writer& writer, const R& value) { detail::write_record(writer, view(), &value); }
};

// Writes a record's members, in order, into an object the caller has opened
// (a record that shares its object with a tag).
template <DescribedRecord R>
void write_members(Writer& writer, const R& value) {
  detail::write_members(writer, RecordCodec<R>::view(), &value);
}

template <class E>
struct EnumCodec {
  static Result<void> read(Reader& reader, E& out) {
    auto index = detail::read_enum(reader, describe(Tag<E>{}).spellings);
    if (!index) return std::unexpected(std::move(index.error()));
    out = static_cast<E>(*index);
    return {};
  }
  static void write(Writer& writer, E value) {
    writer.string(describe(Tag<E>{}).spellings[static_cast<std::size_t>(value)]);
  }
};

// The spelling of an enumeration value, and the value of a spelling.
template <DescribedEnum E>
std::string_view spelling(E value) {
  return describe(Tag<E>{}).spellings[static_cast<std::size_t>(value)];
}
template <DescribedEnum E>
std::optional<E> from_spelling(std::string_view text) {
  const auto spellings = describe(Tag<E>{}).spellings;
  for (std::size_t i = 0; i < spellings.size(); ++i)
    if (spellings[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

template <>
struct DefaultCodec<std::string> {
  using type = Text;
};
template <>
struct DefaultCodec<bool> {
  using type = Boolean;
};
template <>
struct DefaultCodec<std::int64_t> {
  using type = Integer<std::int64_t>;
};
template <>
struct DefaultCodec<std::uint64_t> {
  using type = Integer<std::uint64_t>;
};
template <>
struct DefaultCodec<std::uint32_t> {
  using type = Integer<std::uint32_t>;
};
template <>
struct DefaultCodec<std::uint16_t> {
  using type = Integer<std::uint16_t>;
};
template <>
struct DefaultCodec<std::uint8_t> {
  using type = Integer<std::uint8_t>;
};
template <>
struct DefaultCodec<double> {
  using type = Floating;
};
template <>
struct DefaultCodec<Value> {
  using type = AnyValue;
};
template <class T>
struct DefaultCodec<std::optional<T>> {
  using type = Optional<codec_for<T>>;
};
template <class T>
struct DefaultCodec<std::vector<T>> {
  using type = List<codec_for<T>>;
};
template <class T>
struct DefaultCodec<std::map<std::string, T>> {
  using type = Map<codec_for<T>>;
};
template <DescribedRecord T>
struct DefaultCodec<T> {
  using type = RecordCodec<T>;
};
template <DescribedEnum T>
struct DefaultCodec<T> {
  using type = EnumCodec<T>;
};

// ---- fields ----

namespace detail {
template <class M>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
  using record = R;
  using type = T;
};
template <class T>
constexpr bool is_absent(const T& value) {
  if constexpr (requires { value.has_value(); })
    return !value.has_value();
  else if constexpr (requires { value.empty(); })
    return value.empty();
  else
    return false;
}
}  // namespace detail

// A field bound to a data member, read and written by `Codec` (by default the
// codec of the member's type). With Omit::when_absent the writer leaves the key
// out when the value is absent (an optional without a value, an empty list).
template <auto Member, class Codec = codec_for<typename detail::MemberPointer<decltype(Member)>::type>>
constexpr Field<typename detail::MemberPointer<decltype(Member)>::record> field(std::string_view name,
                                                                                Presence presence = Presence::required,
                                                                                Omit omit = Omit::never) {
  using R = typename detail::MemberPointer<decltype(Member)>::record;
  using T = typename detail::MemberPointer<decltype(Member)>::type;
  FieldSpec spec;
  spec.name = name;
  spec.presence = presence;
  spec.omit = omit;
  spec.read =
      +[](Reader& reader, void* out) -> Result<void> { return Codec::read(reader, static_cast<R*>(out)->*Member); };
  spec.write = +[](Writer& writer, const void* value) { Codec::write(writer, static_cast<const R*>(value)->*Member); };
  spec.absent = +[](const void* value) { return detail::is_absent(static_cast<const R*>(value)->*Member); };
  spec.reset = +[](void* out) { static_cast<R*>(out)->*Member = T{}; };
  return {spec};
}

// A std::optional member: null or a missing key give nothing.
template <auto Member, class Codec = codec_for<typename detail::MemberPointer<decltype(Member)>::type>>
constexpr auto optional_field(std::string_view name, Omit omit = Omit::never) {
  return field<Member, Codec>(name, Presence::optional, omit);
}

// A member that takes its type's default value when the key is missing; null is
// still judged by the codec (a defaulted boolean refuses null).
template <auto Member, class Codec = codec_for<typename detail::MemberPointer<decltype(Member)>::type>>
constexpr auto defaulted_field(std::string_view name, Omit omit = Omit::never) {
  return field<Member, Codec>(name, Presence::defaulted, omit);
}

// ---- whole texts ----

// One value of T and nothing but white space after it.
template <class T, class Codec = codec_for<T>>
Result<T> decode(std::string_view text) {
  Reader reader(text);
  T out{};
  if (auto ok = Codec::read(reader, out); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = reader.finish(); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}
template <class T, class Codec = codec_for<T>>
Result<T> decode(crypto::ByteView bytes) {
  return decode<T, Codec>(crypto::as_text(bytes));
}

template <class T, class Codec = codec_for<T>>
void write(Writer& writer, const T& value) {
  Codec::write(writer, value);
}

// The text of one value, or the failure the writer recorded (a string that
// is not UTF-8, a path with no text form): no text with a placeholder ever
// leaves here.
template <class T, class Codec = codec_for<T>>
Result<std::string> encode(const T& value, Style style = Style::compact) {
  Writer writer(style);
  Codec::write(writer, value);
  if (writer.failure()) return std::unexpected(custom_error(*writer.failure()));
  return writer.take();
}

// Reads T from an already parsed value, with the same rules and messages as
// from text but without positions. The value may hold a typed secret: the
// text it is read back from is wiped when it goes, and so is the reader's.
template <class T, class Codec = codec_for<T>>
Result<T> from_value(const Value& value) {
  const auto text = to_secret_json(value);
  if (!text) return std::unexpected(text.error());
  Reader reader(text->view());
  reader.disable_positions();
  T out{};
  if (auto ok = Codec::read(reader, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// The value as the reader would give it back; a value with no JSON form is
// the writer's failure.
template <class T, class Codec = codec_for<T>>
Result<Value> to_value(const T& value) {
  auto text = encode<T, Codec>(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_value(*text);
}

}  // namespace tuq::json

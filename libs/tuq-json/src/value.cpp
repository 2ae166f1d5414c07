/*
 * Builds a tree of Values from JSON text and writes such a tree back. read_value looks at the next
 * character and hands arrays and objects to helpers that call it again for their contents;
 * write_value walks the tree the same way. Because a parsed text may be a secret, growing
 * containers wipe the storage they leave, and to_secret_json sizes its buffer before writing.
 * Write failures are held by the Writer and have to be checked once the whole value is written.
 */
#include "tuq/json/value.hpp"

#include <algorithm>
#include <optional>

#include "key_index.hpp"
#include "tuq/crypto/secret.hpp"

namespace tuq::json {

// Gives null both for a value that is not an object and for a missing key; a member holding JSON
// null still gives a pointer. The pointer leads into this value, so it lasts only as long as the
// member stays in place.
const Value* Value::find(std::string_view key) const noexcept {
  const Object* object = as_object();
  if (!object) return nullptr;
  for (const Member& member : *object)
    if (member.key == key) return &member.value;
  return nullptr;
}

namespace {

// Overwrites the whole room of a text, not only its characters: a moved-from
// short text keeps its old characters inside the object it was moved from.
void wipe_room(std::string& text) noexcept {
  // Growing to the existing capacity does not reallocate, and it brings the spare bytes within
  // size(), so the wipe covers them too.
  text.resize(text.capacity());
  crypto::wipe(crypto::MutableByteView(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

void wipe_moved(Value& moved) noexcept {
  if (const std::string* text = moved.as_string()) wipe_room(*const_cast<std::string*>(text));
}
void wipe_moved(Member& moved) noexcept {
  wipe_room(moved.key);
  wipe_moved(moved.value);
}

// Makes room for one more item before it is added. A parsed value may hold a
// typed secret, and a short text lies inside the item itself: when the items
// move to larger room, the room they leave is wiped before it is freed.
template <class Item>
void make_room(std::vector<Item>& items) {
  if (items.size() < items.capacity()) return;
  std::vector<Item> larger;
  // Capacity goes 0, 4, 8, 16. Reserving first keeps the push_back calls below from reallocating
  // larger, which would free room that was not wiped.
  larger.reserve(std::max<std::size_t>(4, items.capacity() * 2));
  for (Item& item : items) larger.push_back(std::move(item));
  // Has to follow the moves, since it clears the old items, and precede the assignment, which
  // frees their room.
  for (Item& item : items) wipe_moved(item);
  items = std::move(larger);
}

Result<Value> read_array(Reader& reader, Duplicates duplicates) {
  if (auto ok = reader.begin_array("a sequence"); !ok) return std::unexpected(std::move(ok.error()));
  Array elements;
  for (;;) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto element = read_value(reader, duplicates);
    if (!element) return std::unexpected(reader.close_array_after(std::move(element.error())));
    make_room(elements);
    elements.push_back(std::move(*element));
  }
  if (auto ok = reader.end_array(); !ok) return std::unexpected(std::move(ok.error()));
  return Value(std::move(elements));
}

Result<Value> read_object(Reader& reader, Duplicates duplicates) {
  if (auto ok = reader.begin_object("a map"); !ok) return std::unexpected(std::move(ok.error()));
  Object members;
  detail::KeyIndex keys;
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    // The index is new for each object, so equal keys in nested objects do not clash. When the key
    // was seen before, earlier is the position of its member.
    const auto earlier = keys.find_or_add(**key, members);
    if (earlier && duplicates == Duplicates::refuse)
      return std::unexpected(reader.close_object_after(duplicate_field(**key)));
    std::string name(**key);
    if (auto ok = reader.member_colon(); !ok) return std::unexpected(std::move(ok.error()));
    auto value = read_value(reader, duplicates);
    if (!value) return std::unexpected(reader.close_object_after(std::move(value.error())));
    // The later value wins but keeps the first position: {"a":1,"b":2,"a":3} becomes a = 3, then b
    // = 2.
    if (earlier)
      members[*earlier].value = std::move(*value);
    else {
      make_room(members);
      members.push_back(Member{.key = std::move(name), .value = std::move(*value)});
    }
  }
  if (auto ok = reader.end_object(); !ok) return std::unexpected(std::move(ok.error()));
  return Value(std::move(members));
}

}  // namespace

Result<Value> read_value(Reader& reader, Duplicates duplicates) {
  const auto next = reader.peek();
  if (!next) return std::unexpected(reader.peek_error(message::eof_value));
  switch (*next) {
    case 'n': {
      if (auto ok = reader.read_null(); !ok) return std::unexpected(std::move(ok.error()));
      return Value();
    }
    case 't':
    case 'f': {
      auto value = reader.read_bool();
      if (!value) return std::unexpected(std::move(value.error()));
      return Value(*value);
    }
    case '"': {
      auto text = reader.read_string();
      if (!text) return std::unexpected(std::move(text.error()));
      return Value(std::move(*text));
    }
    case '[': return read_array(reader, duplicates);
    case '{': return read_object(reader, duplicates);
    default: break;
  }
  // A leading '+' or '.' does not start a number and ends in the expected-value error.
  if (*next == '-' || (*next >= '0' && *next <= '9')) {
    auto number = reader.read_number("any value");
    if (!number) return std::unexpected(std::move(number.error()));
    return Value(*number);
  }
  return std::unexpected(reader.peek_error(message::expected_value));
}

Result<Value> parse_value(std::string_view text, Duplicates duplicates) {
  Reader reader(text);
  auto value = read_value(reader, duplicates);
  if (!value) return value;
  // A value that was read well is still dropped if finish reports an error.
  if (auto ok = reader.finish(); !ok) return std::unexpected(std::move(ok.error()));
  return value;
}

void write_value(Writer& writer, const Value& value) {
  if (const bool* boolean = value.as_bool()) {
    writer.boolean(*boolean);
  } else if (const Number* number = value.as_number()) {
    // Floating numbers are split off first; the rest try the unsigned form before the signed one,
    // so integers above the signed 64-bit maximum can be written in full.
    if (number->kind() == Number::Kind::floating)
      writer.floating(number->as_f64());
    else if (auto u = number->as_u64())
      writer.unsigned_integer(*u);
    else
      writer.integer(number->as_i64().value_or(0));
  } else if (const std::string* text = value.as_string()) {
    writer.string(*text);
  } else if (const Array* elements = value.as_array()) {
    writer.begin_array();
    for (const Value& element : *elements) write_value(writer, element);
    writer.end_array();
  } else if (const Object* members = value.as_object()) {
    writer.begin_object();
    for (const Member& member : *members) {
      writer.key(member.key);
      write_value(writer, member.value);
    }
    writer.end_object();
  } else {
    writer.null();
  }
}

Result<std::string> to_json(const Value& value, Style style) {
  Writer writer(style);
  write_value(writer, value);
  if (writer.failure()) return std::unexpected(custom_error(*writer.failure()));
  return writer.take();
}

namespace {

// At least the length of the compact text the writer gives for the value:
// every byte of a text at its longest written form (an escape, or U+FFFD for
// a byte that is not UTF-8), every number at the longest a number is written.
std::size_t text_room(std::string_view text) noexcept {
  // Starts with the two quotes. A text of the letter a and a newline gets 2 + 1 + 6 = 9.
  std::size_t room = 2;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\')
      room += 2;
    else if (byte < 0x20)
      room += 6;
    else if (byte >= 0x80)
      room += 3;
    else
      room += 1;
  }
  return room;
}

std::size_t compact_room(const Value& value) noexcept {
  constexpr std::size_t longest_number = 32;
  if (value.is_null()) return 4;
  if (value.as_bool() != nullptr) return 5;
  if (value.as_number() != nullptr) return longest_number;
  if (const std::string* text = value.as_string()) return text_room(*text);
  // Two brackets or braces, then one byte per item for a comma and, in objects, one for the colon.
  // The object {"a":1} gets 2 + 3 + 1 + 32 + 1 = 39, well above the 7 bytes written.
  std::size_t room = 2;
  if (const Array* elements = value.as_array()) {
    for (const Value& element : *elements) room += compact_room(element) + 1;
  } else if (const Object* members = value.as_object()) {
    for (const Member& member : *members) room += text_room(member.key) + 1 + compact_room(member.value) + 1;
  }
  return room;
}

}  // namespace

Result<crypto::SecretBytes> to_secret_json(const Value& value) {
  Writer writer(Style::compact);
  // Reserved before the first write so that the text need not move to larger room while it grows,
  // which could leave parts of it behind in freed memory.
  writer.reserve(compact_room(value));
  write_value(writer, value);
  // Taken before the failure check, so that partial output too ends up in a SecretBytes when the
  // function returns an error.
  crypto::SecretBytes text = writer.take_secret();
  if (writer.failure()) return std::unexpected(custom_error(*writer.failure()));
  return text;
}

}  // namespace tuq::json

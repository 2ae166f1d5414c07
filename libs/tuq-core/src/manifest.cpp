/*
 * Turns a file's name, size and descriptive texts into the JSON manifest of an artifact and back,
 * and encrypts that JSON under the artifact's manifest key. Writing validates before encoding and
 * reading validates after decoding, so a manifest that breaks the rules comes out of neither.
 * Names are judged in one place, first_name_fault, which serves both the yes-or-no check and the
 * worded message; names being sent meet a stricter rule than received ones. Opening a sealed
 * manifest gives JSON bytes only, which must still go through read_manifest.
 */
#include "tuq/core/manifest.hpp"
#include "tuq/core/name_characters.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>

#include "tuq/crypto/aead.hpp"
#include "tuq/crypto/labels.hpp"
#include "tuq/json/record.hpp"
#include "tuq/json/text.hpp"
#include "tuq/json/utf8.hpp"

namespace tuq::core {

constexpr auto file_entry_record =
    json::record<FileEntry>("struct FileEntry", json::UnknownKeys::skip, json::field<&FileEntry::name>("name"),
                            json::field<&FileEntry::size>("size"),
                            json::optional_field<&FileEntry::content_type>("content_type", json::Omit::when_absent));
json::RecordDescriptor<FileEntry> describe(json::Tag<FileEntry>) { return file_entry_record; }

// The version is stored under the key "tuq_manifest", not under its member's name. These strings
// are the stored format: a member can be renamed freely, but a changed string no longer matches
// manifests already written.
constexpr auto manifest_record =
    json::record<Manifest>("struct Manifest", json::UnknownKeys::skip, json::field<&Manifest::version>("tuq_manifest"),
                           json::field<&Manifest::files>("files"),
                           json::optional_field<&Manifest::classification>("classification", json::Omit::when_absent),
                           json::optional_field<&Manifest::description>("description", json::Omit::when_absent));
json::RecordDescriptor<Manifest> describe(json::Tag<Manifest>) { return manifest_record; }

namespace {

// Counted in UTF-8 bytes, not characters: a name of 100 three-byte characters has 300 bytes and is
// too long.
constexpr std::size_t max_name_bytes = 255;
// Applies to content_type, classification and description separately, also in bytes.
constexpr std::size_t max_text_bytes = 4096;

// Decodes one UTF-8 character; nothing for an ill-formed sequence.
std::optional<char32_t> next_char(std::string_view text, std::size_t& at) {
  char32_t value = 0;
  const std::size_t length = json::next_utf8_character(text.substr(at), value);
  // On failure `at` stays where it was, so a caller that wants to go on must move it itself, as
  // debug_quoted does; the other callers stop there.
  if (length == 0) return std::nullopt;
  at += length;
  return value;
}

// The C0 controls, DEL and the C1 controls: U+0085 counts, U+00A0 just after the range does not.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Both ends belong to the range, so a single character has first equal to last.
struct CodePointRange {
  char32_t first, last;
};

bool in_ranges(char32_t c, std::span<const CodePointRange> ranges) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [c](CodePointRange range) { return c >= range.first && c <= range.last; });
}

}  // namespace

// The tag block's unassigned code points stay allowed, as every other
// unassigned one is: a name holding one may have been sent already.
bool is_hiding_character(char32_t c) noexcept {
  // The joiners U+200C and U+200D are left out, so names in scripts that need them, and joined
  // emoji, pass.
  static constexpr CodePointRange hiding[] = {
      {.first = 0x061C, .last = 0x061C},   {.first = 0x200B, .last = 0x200B},   {.first = 0x200E, .last = 0x200F},
      {.first = 0x202A, .last = 0x202E},   {.first = 0x2060, .last = 0x2064},   {.first = 0x2066, .last = 0x206F},
      {.first = 0xFEFF, .last = 0xFEFF},   {.first = 0xFFF9, .last = 0xFFFB},   {.first = 0x13430, .last = 0x1343F},
      {.first = 0x1BCA0, .last = 0x1BCA3}, {.first = 0x1D173, .last = 0x1D17A}, {.first = 0xE0001, .last = 0xE0001},
      {.first = 0xE0020, .last = 0xE007F},
  };
  return in_ranges(c, hiding);
}

// White space without its controls (TAB to CR, NEL): the space separators
// and the line and paragraph separators.
bool is_space_character(char32_t c) noexcept { return c >= 0x20 && c != 0x85 && json::is_white_space(c); }

// Expects the part of a name before its first dot and compares it whole, so the caller must cut
// the extension off first.
bool is_device_stem(std::string_view stem, DeviceNames names) noexcept {
  // The console's two come last.
  constexpr std::array<std::string_view, 6> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  // Without the console names the first four entries are compared. A new name must go before the
  // last two, or this count drops the wrong ones.
  const std::size_t plain_count = names == DeviceNames::with_console ? plain.size() : plain.size() - 2;
  for (std::size_t i = 0; i < plain_count; ++i) {
    if (json::equal_ignoring_ascii_case(stem, plain[i])) return true;
  }
  // The length is tested first, which keeps stem[3] in bounds. "com1" goes on to the prefix test,
  // while "COM10" has five characters and is no device name.
  if (stem.size() != 4 || stem[3] < '0' || stem[3] > '9') return false;
  return json::equal_ignoring_ascii_case(stem.substr(0, 3), "COM") ||
         json::equal_ignoring_ascii_case(stem.substr(0, 3), "LPT");
}

namespace {

// Characters shown escaped in a name's debug form: marks that combine with the
// character before them (Grapheme_Extend), and characters without a visible
// form of their own (controls, format characters, separators other than the
// blank, surrogates, private use and non-characters). The mark ranges cover the
// common scripts, not every one Unicode lists.
bool needs_debug_escape(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  // Grouped by kind and not sorted by code point, so the search below has to be linear; a new
  // range may go into any group.
  static constexpr Range ranges[] = {
      // controls, no-break space, soft hyphen
      {.first = 0x0000, .last = 0x001F},
      {.first = 0x007F, .last = 0x00A0},
      {.first = 0x00AD, .last = 0x00AD},
      // combining marks
      {.first = 0x0300, .last = 0x036F},
      {.first = 0x0483, .last = 0x0489},
      {.first = 0x0591, .last = 0x05BD},
      {.first = 0x05BF, .last = 0x05BF},
      {.first = 0x05C1, .last = 0x05C2},
      {.first = 0x05C4, .last = 0x05C5},
      {.first = 0x05C7, .last = 0x05C7},
      {.first = 0x0610, .last = 0x061A},
      {.first = 0x064B, .last = 0x065F},
      {.first = 0x0670, .last = 0x0670},
      {.first = 0x06D6, .last = 0x06DC},
      {.first = 0x06DF, .last = 0x06E4},
      {.first = 0x06E7, .last = 0x06E8},
      {.first = 0x06EA, .last = 0x06ED},
      {.first = 0x0711, .last = 0x0711},
      {.first = 0x0730, .last = 0x074A},
      {.first = 0x0900, .last = 0x0902},
      {.first = 0x093A, .last = 0x093A},
      {.first = 0x093C, .last = 0x093C},
      {.first = 0x0941, .last = 0x0948},
      {.first = 0x094D, .last = 0x094D},
      {.first = 0x0951, .last = 0x0957},
      {.first = 0x0962, .last = 0x0963},
      {.first = 0x1AB0, .last = 0x1AFF},
      {.first = 0x1DC0, .last = 0x1DFF},
      {.first = 0x200C, .last = 0x200C},
      {.first = 0x20D0, .last = 0x20F0},
      {.first = 0x302A, .last = 0x302F},
      {.first = 0x3099, .last = 0x309A},
      {.first = 0xFE00, .last = 0xFE0F},
      {.first = 0xFE20, .last = 0xFE2F},
      {.first = 0xE0100, .last = 0xE01EF},
      // format characters and separators
      {.first = 0x0600, .last = 0x0605},
      {.first = 0x061C, .last = 0x061C},
      {.first = 0x06DD, .last = 0x06DD},
      {.first = 0x070F, .last = 0x070F},
      {.first = 0x1680, .last = 0x1680},
      {.first = 0x180E, .last = 0x180E},
      {.first = 0x2000, .last = 0x200B},
      {.first = 0x200D, .last = 0x200F},
      {.first = 0x2028, .last = 0x202F},
      {.first = 0x205F, .last = 0x2064},
      {.first = 0x2066, .last = 0x206F},
      {.first = 0x3000, .last = 0x3000},
      {.first = 0xFEFF, .last = 0xFEFF},
      {.first = 0xFFF9, .last = 0xFFFB},
      {.first = 0xE0001, .last = 0xE0001},
      {.first = 0xE0020, .last = 0xE007F},
      // surrogates, private use, non-characters
      {.first = 0xD800, .last = 0xF8FF},
      {.first = 0xFDD0, .last = 0xFDEF},
      {.first = 0xFFFE, .last = 0xFFFF},
      {.first = 0xF0000, .last = 0x10FFFF},
  };
  for (Range range : ranges) {
    if (c >= range.first && c <= range.last) return true;
  }
  // The last two code points of every plane are non-characters: 0x1FFFE and 0x1FFFF both mask to
  // 0xFFFE, while 0x1FFFD masks to 0xFFFC.
  return (c & 0xFFFE) == 0xFFFE;
}

// Empty text passes. A newline is the one control character let through, so a tab or a carriage
// return makes the text invalid.
bool is_safe_text(std::string_view text) {
  if (text.size() > max_text_bytes) return false;
  for (std::size_t at = 0; at < text.size();) {
    auto c = next_char(text, at);
    if (!c || (is_control(*c) && *c != U'\n')) return false;
  }
  return true;
}

CoreError manifest_error(std::string text) { return CoreError::manifest(std::move(text)); }

// Binds the sealed manifest to its artifact: opening it with another artifact id fails
// authentication, so both directions must build these bytes here.
crypto::Bytes manifest_associated_data(crypto::ByteView artifact_id) {
  return crypto::concat({crypto::as_bytes(crypto::labels::manifest), artifact_id});
}

// A fixed nonce needs a key that encrypts a single message. pack_artifact derives the manifest key
// from new random shares for each artifact and seals one manifest with it; a second manifest under
// the same key would repeat the nonce.
constexpr crypto::chacha20poly1305::Nonce zero_nonce{};

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    std::size_t start = at;
    auto c = next_char(text, at);
    if (!c) {
      // Steps over one byte only, so decoding resumes at the very next byte; two stray bytes FF FF
      // give two escapes.
      at = start + 1;
      out += "\\u{fffd}";
      continue;
    }
    // Each `continue` here belongs to the loop, not the switch, so a character with a short escape
    // skips the general one below.
    switch (*c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (needs_debug_escape(*c)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(*c));
      out += buffer;
    } else {
      // Copies the character's original bytes instead of encoding it again.
      out.append(text.substr(start, at - start));
    }
  }
  out += "\"";
  return out;
}

namespace {

// The first thing in a name that breaks the rule, and the byte it starts at.
enum class NameFault : std::uint8_t { empty, too_long, dots_only, not_utf8, character, ends_with, device };
// `at` is set for not_utf8, character and ends_with, and `c` for the last two; for the other
// faults both stay zero and mean nothing.
struct FoundFault {
  NameFault fault;
  std::size_t at = 0;
  char32_t c = 0;
};

std::optional<FoundFault> first_name_fault(std::string_view name, NameRule rule) {
  if (name.empty()) return FoundFault{.fault = NameFault::empty};
  if (name.size() > max_name_bytes) return FoundFault{.fault = NameFault::too_long};
  // Must follow the test for an empty name, for which this search also finds nothing. Bars "." and
  // "..", which name folders, and longer runs of dots.
  if (name.find_first_not_of('.') == std::string_view::npos) return FoundFault{.fault = NameFault::dots_only};
  const bool sending = rule == NameRule::sending;
  char32_t last = 0;
  std::size_t last_at = 0;
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t start = at;
    auto c = next_char(name, at);
    if (!c) return FoundFault{.fault = NameFault::not_utf8, .at = start};
    // The path separators and the colon are barred under both rules, hiding characters only when
    // sending, so a received name may still hold one.
    if (is_control(*c) || (sending && is_hiding_character(*c)) || *c == U'/' || *c == U':' || *c == U'\\')
      return FoundFault{.fault = NameFault::character, .at = start, .c = *c};
    last = *c;
    last_at = start;
  }
  // The loop has run at least once, since empty names returned above. A closing blank or dot is
  // barred under both rules because Windows drops it; other space characters, such as U+3000,
  // count only when sending.
  if (last == U' ' || last == U'.' || (sending && is_space_character(last)))
    return FoundFault{.fault = NameFault::ends_with, .at = last_at, .c = last};
  // Cuts at the first dot, not the last: "nul.tar.gz" is tested as "nul", and a name without a dot
  // is tested whole. ".profile" gives an empty stem, which matches nothing.
  if (is_device_stem(name.substr(0, name.find('.')), DeviceNames::classic))
    return FoundFault{.fault = NameFault::device};
  return std::nullopt;
}

bool keeps_file_name_rule(std::string_view name, NameRule rule) { return !first_name_fault(name, rule); }

}  // namespace

// The result is the rest of a sentence whose subject the caller supplies, such as "ends with a
// dot"; nothing is returned for a name that may be sent.
std::optional<std::string> sent_file_name_fault(std::string_view name) {
  const auto found = first_name_fault(name, NameRule::sending);
  if (!found) return std::nullopt;
  switch (found->fault) {
    case NameFault::empty: return "is empty";
    case NameFault::too_long: return "is longer than the " + std::to_string(max_name_bytes) + " bytes a name may have";
    case NameFault::dots_only: return "is made of dots only";
    case NameFault::not_utf8: return "holds bytes that are not UTF-8 text " + where_in_name(name, found->at);
    case NameFault::character:
      return "holds " + describe_name_character(found->c) + " " + where_in_name(name, found->at);
    case NameFault::ends_with:
      // The blank and the dot get plain words; a closing U+3000 reads "ends with an invisible
      // character (U+3000, ideographic space)".
      if (found->c == U' ') return "ends with a blank";
      if (found->c == U'.') return "ends with a dot";
      return "ends with " + describe_name_character(found->c);
    case NameFault::device:
      // The device test comes last, so the stem quoted here has already passed the character tests
      // and needs no escaping.
      return "is the name of a device on Windows (" + std::string(name.substr(0, name.find('.'))) + ")";
  }
  return std::nullopt;
}

// Checks nothing; a bad name is found only when the manifest is written.
Manifest make_single_file_manifest(std::string name, std::uint64_t size) {
  Manifest manifest;
  manifest.files.push_back(FileEntry{.name = std::move(name), .size = size, .content_type = std::nullopt});
  return manifest;
}

// Stops at the first fault. The version is tested first, so another version is reported as such
// and not by what its fields hold.
CoreResult<void> validate_manifest(const Manifest& manifest, NameRule rule) {
  if (manifest.version != 1)
    return std::unexpected(manifest_error("unsupported manifest version " + std::to_string(manifest.version)));
  // Also guards front() below, which needs at least one entry.
  if (manifest.files.size() != 1) return std::unexpected(manifest_error("TUQ 1.0 manifests carry exactly one file"));
  const FileEntry& entry = manifest.files.front();
  // The name is quoted with escapes, so control or invisible characters in a received name do not
  // reach the error text raw.
  if (!keeps_file_name_rule(entry.name, rule))
    return std::unexpected(manifest_error("unsafe file name " + debug_quoted(entry.name)));
  if (entry.content_type && !is_safe_text(*entry.content_type))
    return std::unexpected(manifest_error("invalid content_type"));
  if (manifest.classification && !is_safe_text(*manifest.classification)) {
    return std::unexpected(manifest_error("invalid classification"));
  }
  if (manifest.description && !is_safe_text(*manifest.description)) {
    return std::unexpected(manifest_error("invalid description"));
  }
  return {};
}

CoreResult<crypto::Bytes> write_manifest(const Manifest& manifest) {
  if (auto valid = validate_manifest(manifest); !valid) return std::unexpected(valid.error());
  const auto text = json::encode(manifest);
  if (!text) return std::unexpected(manifest_error(text.error().message()));
  return crypto::Bytes(text->begin(), text->end());
}

CoreResult<Manifest> read_manifest(crypto::ByteView json_bytes) {
  auto manifest = json::decode<Manifest>(json_bytes);
  if (!manifest) return std::unexpected(manifest_error(manifest.error().text()));
  // The looser rule lets manifests be read whose names could not be sent now, such as one holding
  // a zero-width space.
  if (auto valid = validate_manifest(*manifest, NameRule::received); !valid) return std::unexpected(valid.error());
  return std::move(*manifest);
}

// Also called before validation, so it takes any number of files: none gives zero, and the sum
// wraps modulo 2^64. In a validated manifest it is the size of the one file.
std::uint64_t sum_manifest_sizes(const Manifest& manifest) {
  std::uint64_t total = 0;
  for (const FileEntry& entry : manifest.files) total += entry.size;
  return total;
}

crypto::CryptoResult<crypto::Bytes> seal_manifest(const crypto::ArtifactKeys& keys, crypto::ByteView artifact_id,
                                                  crypto::ByteView json_bytes) {
  auto sealed =
      crypto::chacha20poly1305::seal(keys.manifest_key, zero_nonce, manifest_associated_data(artifact_id), json_bytes);
  if (!sealed) return std::unexpected(crypto::CryptoError::encryption());
  return std::move(*sealed);
}

crypto::CryptoResult<crypto::Bytes> open_manifest(const crypto::ArtifactKeys& keys, crypto::ByteView artifact_id,
                                                  crypto::ByteView sealed) {
  auto opened =
      crypto::chacha20poly1305::open(keys.manifest_key, zero_nonce, manifest_associated_data(artifact_id), sealed);
  // One error covers a wrong key, another artifact id and altered bytes, which authentication
  // cannot tell apart.
  if (!opened) return std::unexpected(crypto::CryptoError::decryption());
  return crypto::Bytes(opened->view().begin(), opened->view().end());
}

}  // namespace tuq::core

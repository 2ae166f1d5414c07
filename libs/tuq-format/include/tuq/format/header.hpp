#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/crypto/bytes.hpp"
#include "tuq/format/error.hpp"

namespace tuq::format {

using crypto::Bytes;
using crypto::ByteView;

// Wire ids of the three suites ("TUQ-1", "TUQ-1H", "TUQ-2"). The container
// knows suites only by these ids; their cryptography lives above it.
inline constexpr std::uint16_t suite_id_tuq1 = 0x0001;
inline constexpr std::uint16_t suite_id_tuq1h = 0x0003;
inline constexpr std::uint16_t suite_id_tuq2 = 0x0004;

inline constexpr std::size_t preamble_size = 16;
inline constexpr std::array<std::uint8_t, 8> magic = {0x89, 'T', 'U', 'Q', 0x0D, 0x0A, 0x1A, 0x0A};
inline constexpr std::uint8_t major_version = 1;

inline constexpr std::uint32_t max_header_length = 1048576;
inline constexpr std::uint32_t max_field_length = 262144;
inline constexpr std::size_t max_field_count = 64;
inline constexpr std::uint32_t min_chunk_size = 64;
inline constexpr std::uint32_t max_chunk_size = 16777216;
inline constexpr std::size_t max_envelopes = 16;
inline constexpr std::size_t min_recipients = 2;
inline constexpr std::size_t max_recipients = 15;
inline constexpr std::size_t min_encrypted_manifest = 16;
inline constexpr std::size_t max_encrypted_manifest = 65552;
inline constexpr std::size_t v1_encapsulated_key_size = 32;
inline constexpr std::size_t max_encapsulated_key_size = 2048;
inline constexpr std::size_t max_envelope_ciphertext_size = 1024;
inline constexpr std::size_t xwing_encapsulated_key_size = 1120;
inline constexpr std::size_t mlkem1024_p384_encapsulated_key_size = 1665;
inline constexpr std::size_t max_identifier_length = 128;

// Header field tags; bit 15 marks a field a reader must understand.
namespace tag {
inline constexpr std::uint16_t artifact_id = 0x8001;
inline constexpr std::uint16_t created_at = 0x8002;
inline constexpr std::uint16_t expires_at = 0x8003;
inline constexpr std::uint16_t sender_org = 0x8004;
inline constexpr std::uint16_t sender_key_id = 0x8005;
inline constexpr std::uint16_t recipient_org = 0x8006;
inline constexpr std::uint16_t service_id = 0x8007;
inline constexpr std::uint16_t policy_ref = 0x8008;
inline constexpr std::uint16_t chunk_size = 0x8009;
inline constexpr std::uint16_t nonce_prefix = 0x800A;
inline constexpr std::uint16_t key_commitment = 0x800B;
inline constexpr std::uint16_t key_envelopes_v1 = 0x800C;
inline constexpr std::uint16_t encrypted_manifest = 0x800D;
inline constexpr std::uint16_t key_envelopes_v2 = 0x800E;
inline constexpr std::uint16_t recipients = 0x800F;
inline constexpr std::uint16_t view_only = 0x8010;
inline constexpr std::uint16_t critical = 0x8000;
}  // namespace tag

using Id16 = std::array<std::uint8_t, 16>;
using NoncePrefix = std::array<std::uint8_t, 7>;
using KeyCommitment = std::array<std::uint8_t, 32>;

// The validated text of organisation ids, account ids, service ids and policy
// references: 1..128 bytes of a-z, 0-9, "-", ".", "_", ":", starting with a-z
// or 0-9. Only `parse_identifier` makes one, so every value is valid.
class Identifier {
 public:
  static std::expected<Identifier, FormatError> parse(std::string_view text);

  const std::string& text() const noexcept { return text_; }
  ByteView bytes() const noexcept { return crypto::as_bytes(text_); }
  std::size_t size() const noexcept { return text_.size(); }

  auto operator<=>(const Identifier&) const = default;
  bool operator==(const Identifier&) const = default;

 private:
  explicit Identifier(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Whether a text obeys the identifier rule.
bool is_valid_identifier(std::string_view text) noexcept;
// `InvalidIdentifier` ("identifier") when the text breaks the rule.
std::expected<Identifier, FormatError> parse_identifier(std::string_view text);

enum class EnvelopeRole : std::uint8_t {
  Service = 1,
  RecipientOrganization = 2,
};
// "service" or "recipient organization": how messages name a role.
std::string_view envelope_role_text(EnvelopeRole role) noexcept;

// Which header tag carries the envelope list: V1 (0x800C) has encapsulated
// keys of exactly 32 bytes without a length; V2 (0x800E) length-prefixes them.
enum class EnvelopeLayout : std::uint8_t {
  V1,
  V2,
};

// One sealed key share.
struct KeyEnvelope {
  EnvelopeRole role = EnvelopeRole::Service;
  Id16 key_id{};
  Bytes encapsulated_key;
  Bytes ciphertext;

  bool operator==(const KeyEnvelope&) const = default;
};

// A non-critical header field (tag below 0x8000), kept so that it survives a
// parse and re-encode unchanged.
struct ExtensionField {
  std::uint16_t tag = 0;
  Bytes value;

  bool operator==(const ExtensionField&) const = default;
};

struct Header {
  Id16 artifact_id{};
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  Identifier sender_org;
  Id16 sender_key_id{};
  Identifier recipient_org;
  Identifier service_id;
  Identifier policy_ref;
  std::uint32_t chunk_size = 0;
  NoncePrefix nonce_prefix{};
  KeyCommitment key_commitment{};
  std::vector<KeyEnvelope> key_envelopes;
  EnvelopeLayout envelope_layout = EnvelopeLayout::V1;
  Bytes encrypted_manifest;
  // Empty when the file has one recipient; else 2..15 entries, the first
  // equal to `recipient_org`.
  std::vector<Identifier> recipients;
  bool view_only = false;
  std::vector<ExtensionField> extensions;

  bool operator==(const Header&) const = default;
};

// The 16 preamble bytes: magic, versions, suite id, body length.
std::array<std::uint8_t, preamble_size> encode_preamble(std::uint32_t body_length, std::uint16_t suite_id,
                                                        std::uint8_t major, std::uint8_t minor);

// The minor version a writer puts in the preamble for this suite and header.
std::uint8_t choose_minor_version(std::uint16_t suite_id, const Header& header) noexcept;

// The one canonical body encoding of a header (runs `check_header` first).
std::expected<Bytes, FormatError> encode_header(const Header& header);

// Parses a complete header body and runs `check_header` on the result.
std::expected<Header, FormatError> parse_header_fields(ByteView body);

// The semantic rules shared by encoder and parser.
std::expected<void, FormatError> check_header(const Header& header);

// The rules that tie the preamble's suite id to the envelope layout.
std::expected<void, FormatError> check_suite_layout(std::uint16_t suite_id, const Header& header);

// The first envelope of the role, or null.
const KeyEnvelope* find_envelope_by_role(const Header& header, EnvelopeRole role) noexcept;
// The first `RecipientOrganization` envelope sealed to the key id, or null.
const KeyEnvelope* find_recipient_envelope(const Header& header, ByteView key_id) noexcept;

}  // namespace tuq::format

/*
 * Encodes and parses the header body: a run of fields, each a 16-bit tag, a 32-bit length and a
 * value, with tags strictly ascending. Writing goes from encode_header through check_header to a
 * list of fields that is sorted, measured and then serialised. Reading goes from
 * parse_header_fields through decode_field, which fills the optionals of ParsedFields, to
 * assemble, which demands the required ones, and ends in the same check_header. Rules that depend
 * on the suite stand apart in check_suite_layout and choose_minor_version, which neither path
 * consults.
 */
#include "tuq/format/header.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "wire.hpp"

namespace tuq::format {
namespace {

using Result = std::expected<void, FormatError>;

// Compares byte ranges instead of calling isalnum, so the result does not depend on the locale,
// and upper case is refused.
bool is_lower_alnum(std::uint8_t c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_identifier_byte(std::uint8_t c) noexcept {
  return is_lower_alnum(c) || c == '-' || c == '.' || c == '_' || c == ':';
}

bool is_valid_identifier_bytes(ByteView bytes) noexcept {
  // The empty case has to leave first, because the next test reads byte 0.
  if (bytes.empty() || bytes.size() > max_identifier_length) return false;
  // Punctuation is allowed only after the first byte: "a-1" passes, "-a1" does not.
  if (!is_lower_alnum(bytes[0])) return false;
  return std::all_of(bytes.begin(), bytes.end(), is_identifier_byte);
}

using crypto::as_text;

template <std::size_t N>
std::array<std::uint8_t, N> to_array(ByteView bytes) noexcept {
  // Copies N bytes without looking at the length, so the caller must have made sure of it:
  // take_fixed compares the size, and parse_envelope_list has taken exactly 16 bytes.
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), bytes.data(), N);
  return out;
}

// ---- field values ----

Bytes encode_envelope_list(const std::vector<KeyEnvelope>& envelopes, EnvelopeLayout layout) {
  // Layout: a count byte, then for each envelope the role byte, the key id, the encapsulated key
  // and the ciphertext behind its 16-bit length. The narrowing casts check nothing; they rely on
  // encode_header having run check_header, which bounds the count and the lengths.
  Bytes out;
  wire::append_u8(out, static_cast<std::uint8_t>(envelopes.size()));
  for (const KeyEnvelope& envelope : envelopes) {
    wire::append_u8(out, static_cast<std::uint8_t>(envelope.role));
    wire::append(out, envelope.key_id);
    // Only V2 writes the key's length. In V1 the size is fixed, and the parser assumes
    // v1_encapsulated_key_size without being told.
    if (layout == EnvelopeLayout::V2) {
      wire::append_u16(out, static_cast<std::uint16_t>(envelope.encapsulated_key.size()));
    }
    wire::append(out, envelope.encapsulated_key);
    wire::append_u16(out, static_cast<std::uint16_t>(envelope.ciphertext.size()));
    wire::append(out, envelope.ciphertext);
  }
  return out;
}

Bytes encode_recipient_list(const std::vector<Identifier>& recipients) {
  // A count byte, then each identifier behind a length byte of its own. The order is kept, since
  // the first entry has a meaning that check_recipients enforces.
  Bytes out;
  wire::append_u8(out, static_cast<std::uint8_t>(recipients.size()));
  for (const Identifier& recipient : recipients) {
    wire::append_u8(out, static_cast<std::uint8_t>(recipient.size()));
    wire::append(out, recipient.bytes());
  }
  return out;
}

Bytes encode_i64(std::int64_t v) {
  Bytes out;
  // The cast keeps the bit pattern, and take_i64 casts it back, so the value survives the round
  // trip.
  wire::append_u64(out, static_cast<std::uint64_t>(v));
  return out;
}

Bytes encode_u32(std::uint32_t v) {
  Bytes out;
  wire::append_u32(out, v);
  return out;
}

Bytes copy_of(ByteView bytes) { return {bytes.begin(), bytes.end()}; }

std::expected<std::vector<KeyEnvelope>, FormatError> parse_envelope_list(ByteView value, EnvelopeLayout layout) {
  const auto malformed_list = [] { return std::unexpected(FormatError::malformed("key envelopes")); };
  // An empty value is turned away here, which is why the count below can be read without testing
  // the result.
  if (value.empty()) return malformed_list();
  wire::Cursor in(value);
  const std::uint8_t count = *in.u8();
  // A count of 0 gets the same limit error as one that is too large.
  if (count < 1 || count > max_envelopes) {
    return std::unexpected(FormatError::limit_exceeded("envelope count", max_envelopes));
  }
  std::vector<KeyEnvelope> envelopes;
  envelopes.reserve(count);
  for (std::uint8_t i = 0; i < count; ++i) {
    KeyEnvelope envelope;
    const auto role = in.u8();
    if (!role) return malformed_list();
    // Tested before the cast, so a parsed envelope holds one of the two roles and never a number
    // outside the enum.
    if (*role != 1 && *role != 2) return std::unexpected(FormatError::malformed("key envelope role"));
    envelope.role = static_cast<EnvelopeRole>(*role);
    const auto key_id = in.take(16);
    if (!key_id) return malformed_list();
    envelope.key_id = to_array<16>(*key_id);

    // V1 carries no length for the key, so the fixed size stands unless V2 reads one from the
    // value.
    std::size_t key_length = v1_encapsulated_key_size;
    if (layout == EnvelopeLayout::V2) {
      const auto n = in.u16();
      if (!n) return malformed_list();
      // Zero is refused along with lengths over the maximum. Whether the length suits the suite is
      // left to check_suite_layout.
      if (*n < 1 || *n > max_encapsulated_key_size) {
        return std::unexpected(FormatError::malformed("key envelope encapsulated key length"));
      }
      key_length = *n;
    }
    const auto key = in.take(key_length);
    if (!key) return malformed_list();
    // Copied because the view points into the caller's buffer, while the envelope becomes part of
    // a Header that may outlive it.
    envelope.encapsulated_key = copy_of(*key);

    const auto m = in.u16();
    if (!m) return malformed_list();
    if (*m < 1 || *m > max_envelope_ciphertext_size) {
      return std::unexpected(FormatError::malformed("key envelope ciphertext length"));
    }
    const auto ciphertext = in.take(*m);
    if (!ciphertext) return malformed_list();
    envelope.ciphertext = copy_of(*ciphertext);
    envelopes.push_back(std::move(envelope));
  }
  // Bytes left after the last counted envelope are refused, so the count and the field's length
  // must agree. A value that counts 1 envelope but holds 2 fails here.
  if (!in.at_end()) return malformed_list();
  return envelopes;
}

std::expected<std::vector<Identifier>, FormatError> parse_recipient_list(ByteView value) {
  const auto malformed_list = [] { return std::unexpected(FormatError::malformed("recipients")); };
  if (value.empty()) return malformed_list();
  wire::Cursor in(value);
  const std::uint8_t count = *in.u8();
  // A count below the minimum is also reported as a limit error that names the maximum.
  if (count < min_recipients || count > max_recipients) {
    return std::unexpected(FormatError::limit_exceeded("recipient count", max_recipients));
  }
  std::vector<Identifier> recipients;
  recipients.reserve(count);
  for (std::uint8_t i = 0; i < count; ++i) {
    const auto length = in.u8();
    if (!length) return malformed_list();
    // A length of 0 takes nothing and gets past this step; the identifier check then refuses the
    // empty text.
    const auto text = in.take(*length);
    if (!text) return malformed_list();
    auto recipient = Identifier::parse(as_text(*text));
    // Replaces the error from Identifier::parse, which can only say "identifier", with one that
    // names the field.
    if (!recipient) return std::unexpected(FormatError::invalid_identifier("recipients"));
    recipients.push_back(std::move(*recipient));
  }
  if (!in.at_end()) return malformed_list();
  return recipients;
}

// ---- check_header steps ----

// A role outside the two can only come from a cast in the caller; writing it
// would give a header that no reader accepts.
bool is_known_role(EnvelopeRole role) noexcept {
  return role == EnvelopeRole::Service || role == EnvelopeRole::RecipientOrganization;
}

Result check_envelope_lengths(const KeyEnvelope& envelope, EnvelopeLayout layout) {
  // Repeats for a Header built in memory the limits that parse_envelope_list puts on wire data, so
  // that encode_header cannot write lengths the parser would refuse.
  if (envelope.ciphertext.empty() || envelope.ciphertext.size() > max_envelope_ciphertext_size) {
    return std::unexpected(FormatError::malformed("key envelope ciphertext length"));
  }
  const std::size_t key_length = envelope.encapsulated_key.size();
  // V1 needs the exact size because no length is written for it; V2 accepts any size from 1 to the
  // maximum.
  const bool key_ok = layout == EnvelopeLayout::V1 ? key_length == v1_encapsulated_key_size
                                                   : key_length >= 1 && key_length <= max_encapsulated_key_size;
  if (!key_ok) return std::unexpected(FormatError::malformed("key envelope encapsulated key length"));
  return {};
}

Result check_recipients(const Header& header) {
  const auto& recipients = header.recipients;
  // A recipients list is tied to layout V2. The envelope checks at the end of this function rely
  // on it when they pass V2 outright.
  if (header.envelope_layout != EnvelopeLayout::V2) {
    return std::unexpected(FormatError::malformed("recipients list requires key envelope layout V2"));
  }
  if (recipients.size() < min_recipients) {
    return std::unexpected(FormatError::malformed("recipients (fewer than two)"));
  }
  if (recipients.size() > max_recipients) {
    return std::unexpected(FormatError::limit_exceeded("recipient count", max_recipients));
  }
  // recipient_org stays a required field beside the list, so the two must name the same
  // organization first.
  if (recipients.front() != header.recipient_org) {
    return std::unexpected(FormatError::malformed("recipients (first entry must be recipient_org)"));
  }
  // Compares each entry with those before it. In a, b, a the third entry is found at position 0
  // and is a duplicate. The quadratic cost stays small because the list's size was limited above.
  for (std::size_t i = 1; i < recipients.size(); ++i) {
    if (std::find(recipients.begin(), recipients.begin() + static_cast<std::ptrdiff_t>(i), recipients[i]) !=
        recipients.begin() + static_cast<std::ptrdiff_t>(i)) {
      return std::unexpected(FormatError::malformed("recipients (duplicate)"));
    }
  }

  // Gathers the key ids of recipient envelopes only, so a service envelope does not count: 3
  // recipients need 3 recipient envelopes, with or without a service one beside them.
  std::vector<Id16> recipient_key_ids;
  for (const KeyEnvelope& envelope : header.key_envelopes) {
    if (envelope.role == EnvelopeRole::RecipientOrganization) recipient_key_ids.push_back(envelope.key_id);
  }
  // Only the numbers are compared; no step here ties a given envelope to a given recipient.
  if (recipient_key_ids.size() != recipients.size()) {
    return std::unexpected(FormatError::malformed("recipients (one recipient envelope per recipient)"));
  }
  // Distinct key ids leave find_recipient_envelope with at most one match in a header that has a
  // recipients list.
  for (std::size_t i = 1; i < recipient_key_ids.size(); ++i) {
    const auto end = recipient_key_ids.begin() + static_cast<std::ptrdiff_t>(i);
    if (std::find(recipient_key_ids.begin(), end, recipient_key_ids[i]) != end) {
      return std::unexpected(FormatError::malformed("recipient envelopes (duplicate key)"));
    }
  }

  // The service envelope is optional, but there may be only one. Recipient envelopes may repeat
  // their role here, unlike in a header without a recipients list.
  bool service_seen = false;
  for (const KeyEnvelope& envelope : header.key_envelopes) {
    if (!is_known_role(envelope.role)) return std::unexpected(FormatError::malformed("key envelope role"));
    if (envelope.role == EnvelopeRole::Service) {
      if (service_seen) return std::unexpected(FormatError::malformed("key envelopes (duplicate role)"));
      service_seen = true;
    }
    if (auto ok = check_envelope_lengths(envelope, EnvelopeLayout::V2); !ok) return ok;
  }
  return {};
}

Result check_single_recipient_envelopes(const Header& header) {
  // Indexed by the role's number. The wire uses 1 and 2, so slot 0 stays unused.
  bool seen[3] = {false, false, false};
  for (const KeyEnvelope& envelope : header.key_envelopes) {
    // Must come before the role is used as an index: a number from a stray cast could reach past
    // the three slots.
    if (!is_known_role(envelope.role)) return std::unexpected(FormatError::malformed("key envelope role"));
    const auto role = static_cast<std::size_t>(envelope.role);
    // At most one envelope per role. Either role may be absent, since only a list with no
    // envelopes at all is refused, and check_header does that.
    if (seen[role]) return std::unexpected(FormatError::malformed("key envelopes (duplicate role)"));
    seen[role] = true;
    if (auto ok = check_envelope_lengths(envelope, header.envelope_layout); !ok) return ok;
  }
  return {};
}

// ---- parser state ----

struct ParsedFields {
  // Optional while parsing, so that assemble can tell a field that never came from one whose value
  // is zero.
  std::optional<Id16> artifact_id;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> expires_at;
  std::optional<Identifier> sender_org;
  std::optional<Id16> sender_key_id;
  std::optional<Identifier> recipient_org;
  std::optional<Identifier> service_id;
  std::optional<Identifier> policy_ref;
  std::optional<std::uint32_t> chunk_size;
  std::optional<NoncePrefix> nonce_prefix;
  std::optional<KeyCommitment> key_commitment;
  std::optional<std::vector<KeyEnvelope>> key_envelopes;
  // Means something only once key_envelopes is set; take_envelopes writes the two together.
  EnvelopeLayout envelope_layout = EnvelopeLayout::V1;
  std::optional<Bytes> encrypted_manifest;
  // Needs no optional: an empty list means the field was absent, because parse_recipient_list
  // refuses a count below the minimum.
  std::vector<Identifier> recipients;
  bool view_only = false;
  // Unknown fields without the critical bit, kept with their tags so that encode_header can write
  // them out again.
  std::vector<ExtensionField> extensions;
};

template <std::size_t N>
Result take_fixed(std::optional<std::array<std::uint8_t, N>>& slot, ByteView value, const char* name) {
  // N comes from the slot's type, so the field's size is set by its declaration in ParsedFields.
  // The value must match it exactly, which also makes the copy in to_array valid.
  if (value.size() != N) return std::unexpected(FormatError::malformed(name));
  slot = to_array<N>(value);
  return {};
}

Result take_i64(std::optional<std::int64_t>& slot, ByteView value, const char* name) {
  if (value.size() != 8) return std::unexpected(FormatError::malformed(name));
  // Any bit pattern is accepted at this point. A negative creation time is refused later, by
  // check_header.
  slot = static_cast<std::int64_t>(wire::load_u64(value.data()));
  return {};
}

Result take_identifier(std::optional<Identifier>& slot, ByteView value, const char* name) {
  auto identifier = Identifier::parse(as_text(value));
  if (!identifier) return std::unexpected(FormatError::invalid_identifier(name));
  slot = std::move(*identifier);
  return {};
}

Result take_envelopes(ParsedFields& fields, ByteView value, EnvelopeLayout layout) {
  auto envelopes = parse_envelope_list(value, layout);
  if (!envelopes) return std::unexpected(std::move(envelopes.error()));
  // Stored only after the whole list has parsed, so a failure leaves both fields as they were.
  fields.key_envelopes = std::move(*envelopes);
  fields.envelope_layout = layout;
  return {};
}

Result decode_field(ParsedFields& fields, std::uint16_t field_tag, ByteView value) {
  // No case but the V2 envelopes asks whether its slot is already filled: parse_header_fields lets
  // tags only ascend, so the same tag cannot arrive twice.
  switch (field_tag) {
    case tag::artifact_id: return take_fixed(fields.artifact_id, value, "artifact_id");
    case tag::created_at: return take_i64(fields.created_at, value, "created_at");
    case tag::expires_at: return take_i64(fields.expires_at, value, "expires_at");
    case tag::sender_org: return take_identifier(fields.sender_org, value, "sender_org");
    case tag::sender_key_id: return take_fixed(fields.sender_key_id, value, "sender_key_id");
    case tag::recipient_org: return take_identifier(fields.recipient_org, value, "recipient_org");
    case tag::service_id: return take_identifier(fields.service_id, value, "service_id");
    case tag::policy_ref: return take_identifier(fields.policy_ref, value, "policy_ref");
    case tag::chunk_size:
      if (value.size() != 4) return std::unexpected(FormatError::malformed("chunk_size"));
      fields.chunk_size = wire::load_u32(value.data());
      return {};
    case tag::nonce_prefix: return take_fixed(fields.nonce_prefix, value, "nonce_prefix");
    case tag::key_commitment: return take_fixed(fields.key_commitment, value, "key_commitment");
    case tag::key_envelopes_v1: return take_envelopes(fields, value, EnvelopeLayout::V1);
    case tag::encrypted_manifest:
      // Only the upper limit is tested here, before the copy is made; the lower one waits for
      // check_header.
      if (value.size() > max_encrypted_manifest) {
        return std::unexpected(FormatError::limit_exceeded("encrypted manifest", max_encrypted_manifest));
      }
      fields.encrypted_manifest = copy_of(value);
      return {};
    case tag::key_envelopes_v2:
      // The two layouts have different tags, so the ascending order alone does not rule out a
      // header with both. Without this test the V2 list would replace an earlier V1 list
      // unnoticed.
      if (fields.key_envelopes) return std::unexpected(FormatError::malformed("both key envelope layouts"));
      return take_envelopes(fields, value, EnvelopeLayout::V2);
    case tag::recipients: {
      auto recipients = parse_recipient_list(value);
      if (!recipients) return std::unexpected(std::move(recipients.error()));
      fields.recipients = std::move(*recipients);
      return {};
    }
    case tag::view_only:
      // The field's presence is the whole message, so a value such as a single 0 byte is refused
      // and not read as "off".
      if (!value.empty()) return std::unexpected(FormatError::malformed("view_only (must be empty)"));
      fields.view_only = true;
      return {};
    default:
      // The critical bit decides the fate of a tag that has no case above: with it parsing stops,
      // without it the field is kept as an extension.
      if (field_tag & tag::critical) return std::unexpected(FormatError::unknown_critical_field(field_tag));
      fields.extensions.push_back({field_tag, copy_of(value)});
      return {};
  }
}

std::expected<Header, FormatError> assemble(ParsedFields&& f) {
  // Stops at the first absent field, so the error names one even when several are missing. Expiry,
  // recipients, view_only and extensions are not asked for, since a header may do without them.
  const auto missing = [](const char* name) { return std::unexpected(FormatError::missing_field(name)); };
  if (!f.artifact_id) return missing("artifact_id");
  if (!f.created_at) return missing("created_at");
  if (!f.sender_org) return missing("sender_org");
  if (!f.sender_key_id) return missing("sender_key_id");
  if (!f.recipient_org) return missing("recipient_org");
  if (!f.service_id) return missing("service_id");
  if (!f.policy_ref) return missing("policy_ref");
  if (!f.chunk_size) return missing("chunk_size");
  if (!f.nonce_prefix) return missing("nonce_prefix");
  if (!f.key_commitment) return missing("key_commitment");
  if (!f.key_envelopes) return missing("key_envelopes");
  if (!f.encrypted_manifest) return missing("encrypted_manifest");
  // The optionals are dereferenced unchecked, which holds only because of the tests above: a new
  // required field needs its own test there.
  return Header{
      .artifact_id = *f.artifact_id,
      .created_at = *f.created_at,
      .expires_at = f.expires_at,
      .sender_org = std::move(*f.sender_org),
      .sender_key_id = *f.sender_key_id,
      .recipient_org = std::move(*f.recipient_org),
      .service_id = std::move(*f.service_id),
      .policy_ref = std::move(*f.policy_ref),
      .chunk_size = *f.chunk_size,
      .nonce_prefix = *f.nonce_prefix,
      .key_commitment = *f.key_commitment,
      .key_envelopes = std::move(*f.key_envelopes),
      .envelope_layout = f.envelope_layout,
      .encrypted_manifest = std::move(*f.encrypted_manifest),
      .recipients = std::move(f.recipients),
      .view_only = f.view_only,
      .extensions = std::move(f.extensions),
  };
}

struct EncodedField {
  std::uint16_t tag;
  // Owned and not a view, because some values, such as the encoded numbers and lists, exist
  // nowhere else.
  Bytes value;
};

}  // namespace

// ---- Identifier ----

bool is_valid_identifier(std::string_view text) noexcept { return is_valid_identifier_bytes(crypto::as_bytes(text)); }

std::expected<Identifier, FormatError> Identifier::parse(std::string_view text) {
  // The text is tested before the constructor runs, so an Identifier obtained here holds valid
  // text and later steps need not check it again.
  if (!is_valid_identifier(text)) return std::unexpected(FormatError::invalid_identifier("identifier"));
  return Identifier(std::string(text));
}

std::expected<Identifier, FormatError> parse_identifier(std::string_view text) { return Identifier::parse(text); }

std::string_view envelope_role_text(EnvelopeRole role) noexcept {
  // A value other than Service reads as the recipient organization, even one outside the enum.
  return role == EnvelopeRole::Service ? "service" : "recipient organization";
}

// ---- preamble ----

std::array<std::uint8_t, preamble_size> encode_preamble(std::uint32_t body_length, std::uint16_t suite_id,
                                                        std::uint8_t major, std::uint8_t minor) {
  std::array<std::uint8_t, preamble_size> out{};
  // Positions are fixed: the magic from byte 0, the major version at 8, the minor at 9, the suite
  // at 10 and 11, the body length at 12 to 15.
  std::copy(magic.begin(), magic.end(), out.begin());
  out[8] = major;
  out[9] = minor;
  wire::store_u16(out.data() + 10, suite_id);
  wire::store_u32(out.data() + 12, body_length);
  return out;
}

std::uint8_t choose_minor_version(std::uint16_t suite_id, const Header& header) noexcept {
  // The order of the tests matters. The TUQ2 suite decides first, so its headers get 3 or 4 even
  // with a recipients list; a TUQ1H header with such a list gets 2, and 1 only without it.
  if (suite_id == suite_id_tuq2) return header.view_only ? 4 : 3;
  if (!header.recipients.empty()) return 2;
  if (suite_id == suite_id_tuq1h) return 1;
  return 0;
}

// ---- checks ----

std::expected<void, FormatError> check_header(const Header& header) {
  // Shared by writer and parser, so a header that encode_header accepts meets the same rules when
  // it is read back. The checks stop at the first failure.
  if (header.created_at < 0) return std::unexpected(FormatError::malformed("created_at"));
  // Equal times are refused too: created at 100, a header may expire at 101 but not at 100.
  if (header.expires_at && *header.expires_at <= header.created_at) {
    return std::unexpected(FormatError::malformed("expires_at (not after created_at)"));
  }
  // A size below the minimum is reported with the maximum as well, so the message alone does not
  // tell which end was missed.
  if (header.chunk_size < min_chunk_size || header.chunk_size > max_chunk_size) {
    return std::unexpected(FormatError::limit_exceeded("chunk size", max_chunk_size));
  }
  // A parsed list has at least one envelope, so this catches headers built in memory.
  if (header.key_envelopes.empty()) return std::unexpected(FormatError::missing_field("key_envelopes"));
  if (header.key_envelopes.size() > max_envelopes) {
    return std::unexpected(FormatError::limit_exceeded("envelope count", max_envelopes));
  }
  // The presence of a list selects the rules: with it there may be many recipient envelopes,
  // without it only one per role.
  if (!header.recipients.empty()) {
    if (auto ok = check_recipients(header); !ok) return ok;
  } else {
    if (auto ok = check_single_recipient_envelopes(header); !ok) return ok;
  }
  if (header.encrypted_manifest.size() < min_encrypted_manifest ||
      header.encrypted_manifest.size() > max_encrypted_manifest) {
    return std::unexpected(FormatError::malformed("encrypted manifest length"));
  }
  return {};
}

std::expected<void, FormatError> check_suite_layout(std::uint16_t suite_id, const Header& header) {
  // True for an empty list as well, since all_of has nothing to refuse. check_header is what
  // guarantees at least one envelope.
  const auto all_keys_are = [&](std::size_t length) {
    return std::all_of(header.key_envelopes.begin(), header.key_envelopes.end(),
                       [&](const KeyEnvelope& e) { return e.encapsulated_key.size() == length; });
  };
  const bool v1 = header.envelope_layout == EnvelopeLayout::V1;
  // Comes before the tests for single suites because it concerns every suite but TUQ2.
  if (header.view_only && suite_id != suite_id_tuq2) {
    return std::unexpected(FormatError::malformed("view_only requires suite 0x0004"));
  }
  // Needs no key size test of its own: check_header already holds V1 keys to their fixed size.
  if (suite_id == suite_id_tuq1 && !v1) {
    return std::unexpected(FormatError::malformed("suite 0x0001 requires key envelope layout V1"));
  }
  if (suite_id == suite_id_tuq1h) {
    if (v1) return std::unexpected(FormatError::malformed("suite 0x0003 requires key envelope layout V2"));
    // V2 allows a range of lengths, so the exact size the suite's key encapsulation calls for has
    // to be tested here, for each envelope.
    if (!all_keys_are(xwing_encapsulated_key_size)) {
      return std::unexpected(FormatError::malformed("suite 0x0003 requires X-Wing encapsulated keys"));
    }
  }
  if (suite_id == suite_id_tuq2) {
    if (v1) return std::unexpected(FormatError::malformed("suite 0x0004 requires key envelope layout V2"));
    if (!all_keys_are(mlkem1024_p384_encapsulated_key_size)) {
      return std::unexpected(FormatError::malformed("suite 0x0004 requires MLKEM1024-P384 encapsulated keys"));
    }
  }
  return {};
}

// ---- encoding ----

std::expected<Bytes, FormatError> encode_header(const Header& header) {
  // Has to run before anything is encoded, because the list encoders narrow counts and lengths
  // without testing them.
  if (auto ok = check_header(header); !ok) return std::unexpected(std::move(ok.error()));

  std::vector<EncodedField> fields;
  // Up to 15 fields are added besides the extensions (12 required, 3 optional), so 16 leaves room
  // and the vector does not grow on the way.
  fields.reserve(16 + header.extensions.size());
  const auto add = [&](std::uint16_t field_tag, ByteView value) { fields.push_back({field_tag, copy_of(value)}); };
  add(tag::artifact_id, header.artifact_id);
  fields.push_back({tag::created_at, encode_i64(header.created_at)});
  add(tag::sender_org, header.sender_org.bytes());
  add(tag::sender_key_id, header.sender_key_id);
  add(tag::recipient_org, header.recipient_org.bytes());
  add(tag::service_id, header.service_id.bytes());
  add(tag::policy_ref, header.policy_ref.bytes());
  fields.push_back({tag::chunk_size, encode_u32(header.chunk_size)});
  add(tag::nonce_prefix, header.nonce_prefix);
  add(tag::key_commitment, header.key_commitment);
  // The tag and the encoding follow the same layout value and must stay in step, since the parser
  // learns the layout from the tag alone.
  fields.push_back({header.envelope_layout == EnvelopeLayout::V2 ? tag::key_envelopes_v2 : tag::key_envelopes_v1,
                    encode_envelope_list(header.key_envelopes, header.envelope_layout)});
  add(tag::encrypted_manifest, header.encrypted_manifest);
  if (header.expires_at) fields.push_back({tag::expires_at, encode_i64(*header.expires_at)});
  if (!header.recipients.empty()) fields.push_back({tag::recipients, encode_recipient_list(header.recipients)});
  if (header.view_only) fields.push_back({tag::view_only, {}});
  for (const ExtensionField& extension : header.extensions) {
    // An extension with the critical bit would be refused by a parser that does not know it, so it
    // is not written in the first place.
    if (extension.tag & tag::critical) {
      return std::unexpected(FormatError::unknown_critical_field(extension.tag));
    }
    add(extension.tag, extension.value);
  }

  // The parser demands ascending tags, while the fields above are added in a handy order and
  // extensions come last. Sorting here means a new field can be added anywhere above.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const EncodedField& a, const EncodedField& b) { return a.tag < b.tag; });
  // After sorting, equal tags are neighbours: in 5, 9, 9 the third meets the second. This also
  // catches an extension that reuses the tag of a field already added.
  for (std::size_t i = 1; i < fields.size(); ++i) {
    if (fields[i].tag == fields[i - 1].tag) return std::unexpected(FormatError::field_order(fields[i].tag));
  }
  if (fields.size() > max_field_count) {
    return std::unexpected(FormatError::limit_exceeded("field count", max_field_count));
  }

  // Sizes are settled before the body is allocated, so an oversized header
  // never costs more than its fields already do.
  std::size_t body_length = 0;
  for (const EncodedField& field : fields) {
    if (field.value.size() > max_field_length) {
      return std::unexpected(FormatError::limit_exceeded("field length", max_field_length));
    }
    // 6 bytes of tag and length go before each value, so the 16-byte artifact_id takes up 22.
    body_length += 6 + field.value.size();
  }
  if (body_length > max_header_length) {
    return std::unexpected(FormatError::limit_exceeded("header length", max_header_length));
  }

  Bytes body;
  body.reserve(body_length);
  for (const EncodedField& field : fields) {
    // Tag, length, value: parse_header_fields takes the same 6 bytes apart, so the widths and
    // their order must change in both places.
    wire::append_u16(body, field.tag);
    wire::append_u32(body, static_cast<std::uint32_t>(field.value.size()));
    wire::append(body, field.value);
  }
  return body;
}

// ---- parsing ----

std::expected<Header, FormatError> parse_header_fields(ByteView body) {
  ParsedFields fields;
  wire::Cursor in(body);
  std::size_t count = 0;
  std::optional<std::uint16_t> previous_tag;
  while (!in.at_end()) {
    // Counted before the field is read, so a body of many tiny fields stops at the limit, before
    // the next one is decoded or stored.
    if (++count > max_field_count) {
      return std::unexpected(FormatError::limit_exceeded("field count", max_field_count));
    }
    // Between 1 and 5 bytes left over cannot hold a tag and a length, so they make the header
    // malformed.
    const auto field_head = in.take(6);
    if (!field_head) return std::unexpected(FormatError::malformed("header"));
    const std::uint16_t field_tag = wire::load_u16(field_head->data());
    const std::uint32_t length = wire::load_u32(field_head->data() + 2);
    if (length > max_field_length) {
      return std::unexpected(FormatError::limit_exceeded("field length", max_field_length));
    }
    // One comparison refuses both disorder and repetition: after tag 5, neither 3 nor another 5
    // may follow. The first field has nothing before it and may have any tag.
    if (previous_tag && field_tag <= *previous_tag) {
      return std::unexpected(FormatError::field_order(field_tag));
    }
    // Fails when the stated length runs past the end of the body. The value is still a view into
    // the body; decode_field copies what it keeps.
    const auto value = in.take(length);
    if (!value) return std::unexpected(FormatError::malformed("header"));
    if (auto ok = decode_field(fields, field_tag, *value); !ok) return std::unexpected(std::move(ok.error()));
    previous_tag = field_tag;
  }

  auto header = assemble(std::move(fields));
  if (!header) return header;
  // Rules that span several fields can only be tested once all are present, such as expiry after
  // creation or one envelope per recipient.
  if (auto ok = check_header(*header); !ok) return std::unexpected(std::move(ok.error()));
  return header;
}

// ---- lookups ----

const KeyEnvelope* find_envelope_by_role(const Header& header, EnvelopeRole role) noexcept {
  // Returns the first match in list order. With a recipients list several envelopes share the
  // recipient role, and find_recipient_envelope tells them apart by key. The pointer leads into
  // the header and lasts only as long as its envelope list stays unchanged.
  for (const KeyEnvelope& envelope : header.key_envelopes) {
    if (envelope.role == role) return &envelope;
  }
  return nullptr;
}

const KeyEnvelope* find_recipient_envelope(const Header& header, ByteView key_id) noexcept {
  // std::equal below takes its length from the envelope's id alone, so a shorter key_id would be
  // read past its end. A wrong length counts as not found.
  if (key_id.size() != Id16{}.size()) return nullptr;
  for (const KeyEnvelope& envelope : header.key_envelopes) {
    // The role is tested as well, so a service envelope with the same key id is passed over.
    if (envelope.role == EnvelopeRole::RecipientOrganization &&
        std::equal(envelope.key_id.begin(), envelope.key_id.end(), key_id.begin())) {
      return &envelope;
    }
  }
  return nullptr;
}

}  // namespace tuq::format

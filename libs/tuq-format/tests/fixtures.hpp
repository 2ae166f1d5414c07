/*
 * Supplies the header tests with two kinds of input: raw field bodies put together byte by byte,
 * and in-memory headers filled with fixed values. Small byte helpers feed the envelope and field
 * builders, and those feed a complete valid field list. The in-memory side starts from a
 * single-recipient header and extends it to several recipients. Both sides use the same filler
 * bytes for envelopes, so a parsed envelope can be compared directly with a built one.
 */
#pragma once

// Valid headers and hand-built header bodies. The bodies are laid out here
// independently of the encoder, so encoder faults cannot hide in both.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/format/header.hpp"

namespace tuq::format::testing {

// Writes the lowest byte first and drops what does not fit: 65536 in 4 bytes is 00 00 01 00, in 3
// bytes 00 00 01. The width must not exceed 8, the size of the value shifted.
inline Bytes le(std::uint64_t v, int width) {
  Bytes out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

inline Bytes text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Parentheses are needed here: braces would make a list of two elements instead of n copies.
inline Bytes filled(std::size_t n, std::uint8_t byte) { return Bytes(n, byte); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The parse result is dereferenced without a check, so the text must be a valid identifier.
inline Identifier id(std::string_view text) { return *parse_identifier(text); }

inline Id16 id16(std::uint8_t byte) {
  Id16 out{};
  out.fill(byte);
  return out;
}

// One envelope list entry in wire form.
inline Bytes envelope_entry(std::uint8_t role, std::uint8_t key_id_byte, std::size_t key_length,
                            std::size_t ciphertext_length, EnvelopeLayout layout) {
  // An entry is role (1 byte), key id (16), key, ciphertext length (2) and ciphertext. With a
  // 32-byte key and a 48-byte ciphertext, V1 takes 1 + 16 + 32 + 2 + 48 = 99 bytes.
  Bytes out{role};
  const Bytes key_id = filled(16, key_id_byte);
  out.insert(out.end(), key_id.begin(), key_id.end());
  // Only V2 writes the key's length. A V1 entry has no room to state it, so a reader has to know
  // the size beforehand.
  if (layout == EnvelopeLayout::V2) {
    const Bytes n = le(key_length, 2);
    out.insert(out.end(), n.begin(), n.end());
  }
  return cat({out, filled(key_length, 0xE0), le(ciphertext_length, 2), filled(ciphertext_length, 0xC0)});
}

struct Field {
  std::uint16_t tag;
  Bytes value;
};

// Each field is a 2-byte tag, a 4-byte length and the value. Fields are written in the order
// given, without sorting or checks, so that tests can produce broken bodies.
inline Bytes body_of(const std::vector<Field>& fields) {
  Bytes out;
  for (const Field& field : fields) {
    out = cat({out, le(field.tag, 2), le(field.value.size(), 4), field.value});
  }
  return out;
}

// The fields of a valid single-recipient header with layout V1, in tag order.
inline std::vector<Field> valid_fields() {
  // These are 12 fields, a number the field-count tests build on. The optional tags 0x8003, 0x800F
  // and 0x8010 are left out, and so is 0x800E, the V2 alternative to 0x800C.
  return {
      {0x8001, filled(16, 0xA1)},
      {0x8002, le(1700000000, 8)},
      {0x8004, text_bytes("acme.example")},
      {0x8005, filled(16, 0x5E)},
      {0x8006, text_bytes("globex:eu")},
      {0x8007, text_bytes("tuq-service")},
      {0x8008, text_bytes("default_policy")},
      {0x8009, le(65536, 4)},
      {0x800A, filled(7, 0x0A)},
      {0x800B, filled(32, 0x0B)},
      {0x800C, cat({Bytes{2}, envelope_entry(1, 0x51, 32, 48, EnvelopeLayout::V1),
                    envelope_entry(2, 0x52, 32, 48, EnvelopeLayout::V1)})},
      {0x800D, filled(100, 0x0D)},
  };
}

inline KeyEnvelope make_envelope(EnvelopeRole role, std::uint8_t key_id_byte, std::size_t key_length,
                                 std::size_t ciphertext_length = 48) {
  return {.role = role,
          .key_id = id16(key_id_byte),
          .encapsulated_key = filled(key_length, 0xE0),
          .ciphertext = filled(ciphertext_length, 0xC0)};
}

// An id other than the two named here, including an unknown one, gets the V1 key size.
inline std::size_t key_length_for(std::uint16_t suite_id) {
  if (suite_id == suite_id_tuq1h) return xwing_encapsulated_key_size;
  if (suite_id == suite_id_tuq2) return mlkem1024_p384_encapsulated_key_size;
  return v1_encapsulated_key_size;
}

// A valid header that fits the suite's layout rules.
inline Header sample_header(std::uint16_t suite_id = suite_id_tuq1) {
  const std::size_t key_length = key_length_for(suite_id);
  return Header{
      .artifact_id = id16(0xA1),
      .created_at = 1700000000,
      .expires_at = std::nullopt,
      .sender_org = id("acme.example"),
      .sender_key_id = id16(0x5E),
      .recipient_org = id("globex:eu"),
      .service_id = id("tuq-service"),
      .policy_ref = id("default_policy"),
      .chunk_size = 65536,
      .nonce_prefix = {1, 2, 3, 4, 5, 6, 7},
      .key_commitment = {},
      .key_envelopes = {make_envelope(EnvelopeRole::Service, 0x51, key_length),
                        make_envelope(EnvelopeRole::RecipientOrganization, 0x52, key_length)},
      .envelope_layout = suite_id == suite_id_tuq1 ? EnvelopeLayout::V1 : EnvelopeLayout::V2,
      .encrypted_manifest = filled(100, 0x0D),
      .recipients = {},
      .view_only = false,
      .extensions = {},
  };
}

// A header for several recipients: one service envelope and one recipient
// envelope per recipient, the first recipient being `recipient_org`.
inline Header multi_recipient_header(std::size_t count, std::uint16_t suite_id = suite_id_tuq2) {
  Header header = sample_header(suite_id);
  // The layout is set to V2 whatever the suite, because a recipients list is rejected with V1.
  header.envelope_layout = EnvelopeLayout::V2;
  const std::size_t key_length = key_length_for(suite_id);
  header.key_envelopes = {make_envelope(EnvelopeRole::Service, 0x51, key_length)};
  header.recipients = {header.recipient_org};
  header.key_envelopes.push_back(make_envelope(EnvelopeRole::RecipientOrganization, 0x60, key_length));
  // The first recipient is already in place, so the loop starts at 1. A count of 3 gives
  // globex:eu, partner-1 and partner-2 with key ids 0x60, 0x61 and 0x62, plus the service
  // envelope: four envelopes in all.
  for (std::size_t i = 1; i < count; ++i) {
    header.recipients.push_back(id("partner-" + std::to_string(i)));
    // Key ids must differ between recipients, since two recipient envelopes with one key id are
    // rejected.
    header.key_envelopes.push_back(
        make_envelope(EnvelopeRole::RecipientOrganization, static_cast<std::uint8_t>(0x60 + i), key_length));
  }
  return header;
}

}  // namespace tuq::format::testing

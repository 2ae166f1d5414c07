/*
 * Builds fixed, repeatable header values and whole container files in memory, with filler bytes
 * standing where keys, ciphertext and signatures go. sample_headers varies what sample_header
 * makes by suite, recipient count and optional fields. sample_container works out the suite from
 * the header's shape, then takes the writer through start, chunks and trailer in that order. Seed
 * code picks headers by their position in the list, so reordering it changes which cases the seeds
 * cover.
 */
#pragma once

// Headers and whole container files made by the format library's writer, for
// the seed corpora of the format fuzz targets.

#include <string>
#include <vector>

#include "tuq/format/container.hpp"

namespace tuq::fuzz {

using format::Bytes;

// The parse result is dereferenced unchecked, so the text must be one that parse_identifier
// accepts.
inline format::Identifier identifier(const std::string& text) { return *format::parse_identifier(text); }

inline format::KeyEnvelope envelope(format::EnvelopeRole role, std::uint8_t key_id, std::size_t key_length) {
  format::KeyEnvelope e;
  e.role = role;
  e.key_id.fill(key_id);
  e.encapsulated_key = Bytes(key_length, 0xE0);
  e.ciphertext = Bytes(48, 0xC0);
  return e;
}

inline std::size_t key_length_for(std::uint16_t suite_id) {
  if (suite_id == format::suite_id_tuq1h) return format::xwing_encapsulated_key_size;
  if (suite_id == format::suite_id_tuq2) return format::mlkem1024_p384_encapsulated_key_size;
  return format::v1_encapsulated_key_size;
}

// The service envelope comes first, then one envelope per recipient with key ids counting up from
// 0x60. The recipients list stays empty for a single recipient; with 3 it holds globex, partner-1
// and partner-2 beside four envelopes.
inline format::Header sample_header(std::uint16_t suite_id, std::size_t recipients = 1) {
  const std::size_t key_length = key_length_for(suite_id);
  format::Header header{
      .artifact_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
      .created_at = 1700000000,
      .expires_at = std::nullopt,
      .sender_org = identifier("acme.example"),
      .sender_key_id = {},
      .recipient_org = identifier("globex"),
      .service_id = identifier("tuq-service"),
      .policy_ref = identifier("default"),
      .chunk_size = 64,
      .nonce_prefix = {1, 2, 3, 4, 5, 6, 7},
      .key_commitment = {},
      .key_envelopes = {envelope(format::EnvelopeRole::Service, 0x51, key_length)},
      .envelope_layout = suite_id == format::suite_id_tuq1 ? format::EnvelopeLayout::V1 : format::EnvelopeLayout::V2,
      .encrypted_manifest = Bytes(40, 0x0D),
      .recipients = {},
      .view_only = false,
      .extensions = {},
  };
  header.sender_key_id.fill(0x5E);
  for (std::size_t i = 0; i < recipients; ++i) {
    header.key_envelopes.push_back(
        envelope(format::EnvelopeRole::RecipientOrganization, static_cast<std::uint8_t>(0x60 + i), key_length));
    if (recipients > 1) {
      header.recipients.push_back(i == 0 ? header.recipient_org : identifier("partner-" + std::to_string(i)));
    }
  }
  return header;
}

// A spread of valid headers: each suite, several recipients, the optional
// fields and an extension.
inline std::vector<format::Header> sample_headers() {
  std::vector<format::Header> headers = {
      sample_header(format::suite_id_tuq1),
      sample_header(format::suite_id_tuq1h),
      sample_header(format::suite_id_tuq2),
      sample_header(format::suite_id_tuq1h, 3),
  };
  // Lands at index 4, with an expiry of 1700003600, one hour after creation.
  format::Header rich = sample_header(format::suite_id_tuq2, 2);
  rich.expires_at = rich.created_at + 3600;
  rich.view_only = true;
  rich.extensions = {{0x0001, {}}, {0x0042, Bytes{1, 2, 3}}};
  headers.push_back(rich);
  return headers;
}

// A header has no suite field here, so the suite is inferred: the V1 layout settles it alone,
// while V2 needs at least one envelope, whose key length tells the two remaining suites apart.
inline std::uint16_t suite_of(const format::Header& header) {
  if (header.envelope_layout == format::EnvelopeLayout::V1) return format::suite_id_tuq1;
  return header.key_envelopes.front().encapsulated_key.size() == format::xwing_encapsulated_key_size
             ? format::suite_id_tuq1h
             : format::suite_id_tuq2;
}

// A whole file with chunks of the given ciphertext lengths, the last final.
inline Bytes sample_container(const format::Header& header, const std::vector<std::size_t>& chunk_lengths) {
  const std::uint16_t suite_id = suite_of(header);
  // Ownership passes to the sink in the next statement, so this pointer must not be deleted here.
  auto* output = new format::MemoryOutput;
  auto writer =
      format::start_container_writer(format::ByteSink(std::unique_ptr<format::RawOutput>(output), 0), suite_id, header);
  if (!writer) std::abort();
  // The sink, and the output with it, lives inside the writer until finish.
  for (std::size_t i = 0; i < chunk_lengths.size(); ++i) {
    // Only the last length is marked final: {80, 80, 17} gives false, false, true. Lengths include
    // the tag, so with a chunk size of 64 a full chunk is 80 and an empty payload is 16.
    if (!format::write_chunk(*writer, i + 1 == chunk_lengths.size(), Bytes(chunk_lengths[i], 0x5A))) std::abort();
  }
  format::Trailer trailer{.chunk_count = chunk_lengths.size(),
                          .payload_commitment = Bytes(format::payload_commitment_length(suite_id), 0x9C),
                          .signature_scheme = 1,
                          .signature = Bytes(64, 0x51)};
  auto sink = format::finish_container(std::move(*writer), trailer);
  if (!sink) std::abort();
  // The cast holds because the sink still owns the MemoryOutput created above; the bytes are
  // returned by value, so they outlive it.
  return static_cast<format::MemoryOutput&>(sink->output()).bytes();
}

}  // namespace tuq::fuzz

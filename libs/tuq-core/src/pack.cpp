/*
 * Encrypts one source of bytes into a signed container. The artifact keys derive from two random
 * shares, one sealed to the service and one to every recipient key, so both shares are needed to
 * derive them again. The header goes out first, and its digest feeds the payload stream, the
 * transcript and the signature, so it must be complete before the first chunk. The chunks follow,
 * sealed by a pipeline of workers or, if that does not start, by a plain loop, and the trailer
 * with the signature ends the container. A failure on the way can leave the sink partly written.
 */
#include "tuq/core/pack.hpp"

#include <array>
#include <cerrno>
#include <utility>

#include "chunk_pipeline.hpp"
#include "tuq/core/envelope.hpp"
#include "tuq/crypto/key_schedule.hpp"
#include "tuq/crypto/payload_stream.hpp"
#include "tuq/crypto/transcript.hpp"
#include "tuq/format/container.hpp"
#include "wiped_buffer.hpp"

namespace tuq::core {
namespace {

using crypto::Bytes;

// The suite fixes one kind for the signing key and one for all the encryption keys. Every key is
// compared before answering, and the message names the suite, not the key that failed.
CoreResult<void> check_request_keys(const PackRequest& request) {
  crypto::KeyKind kem_kind = crypto::suite_kem_kind(request.suite);
  bool fits = request.signing_key.kind() == crypto::suite_signing_kind(request.suite) &&
              request.recipient_key.kind() == kem_kind && request.service_key.kind() == kem_kind;
  for (const RecipientKey& recipient : request.recipients) fits = fits && recipient.key.kind() == kem_kind;
  if (fits) return {};
  return std::unexpected(CoreError::request("keys do not match suite " +
                                            crypto::format_u16_hex(crypto::suite_id(request.suite)) + " (" +
                                            std::string(suite_description(request.suite)) + ")"));
}

// Encrypts one share to one public key. The caller must pair share and role itself: the service
// share with Service, the recipient share with RecipientOrganization.
CoreResult<format::KeyEnvelope> seal(const PackRequest& request, format::EnvelopeRole role,
                                     const crypto::KemPublicKey& key, const crypto::EnvelopeContext& context,
                                     const crypto::KeyShare& share, crypto::RandomSource& random) {
  auto sealed = crypto::seal_envelope(request.suite, share_role(role), key, context, share.view(), random);
  if (!sealed) return std::unexpected(CoreError(sealed.error()));
  return format::KeyEnvelope{.role = role,
                             .key_id = crypto::compute_kem_key_id(key).bytes,
                             .encapsulated_key = std::move(sealed->encapsulated_key),
                             .ciphertext = std::move(sealed->ciphertext)};
}

// Reads, seals, writes and hashes every chunk in file order; the number of
// plaintext bytes read. One chunk of look-ahead tells whether the chunk in
// hand is the last; a failed look-ahead read is reported in the place of the
// chunk before it, which is then neither sealed nor written.
CoreResult<std::uint64_t> seal_chunks(format::RawInput& source, format::ContainerWriter& writer,
                                      crypto::PayloadStream& stream, crypto::PayloadTranscript& transcript,
                                      std::uint32_t chunk_size, std::size_t threads) {
  std::uint64_t plaintext_length = 0;
  {
    // The chunk in hand waits in `ahead` until the read after it tells
    // whether it is the last; its slot then takes the room over and gives
    // its own for the next read.
    crypto::SecretBytes ahead_room = crypto::SecretBytes::for_overwrite(chunk_size);
    crypto::MutableByteView ahead = ahead_room.mutable_view();
    std::size_t ahead_length = 0;
    bool first = true;
    std::uint64_t index = 0;
    std::vector<format::OutgoingChunk> outgoing;
    // One cipher context for each worker, so that no two threads work on the same one.
    std::array<crypto::chacha20poly1305::Context, detail::ChunkPipeline::most_workers> ciphers;
    // Reading looks one chunk ahead, encryption runs on the workers, hashing takes the ciphertext
    // and so must follow encryption, and delivery writes the chunks and reports faults.
    detail::ChunkStages stages{
        .read =
            [&](detail::ChunkSlot& slot) {
              // Only the first call has to fill `ahead` for itself; each later one finds the bytes
              // that the call before it read.
              if (std::exchange(first, false)) {
                auto filled = fill_buffer(source, ahead);
                if (!filled) {
                  // The slot is passed on with its error rather than dropped, so that deliver
                  // meets the fault in chunk order, after the chunks before it.
                  slot.read_error = filled.error();
                  return true;
                }
                ahead_length = *filled;
              }
              // Exchanges the views, not the bytes. The room of ahead_room may then serve a slot,
              // so it has to outlive the pipeline, which is declared after it.
              std::swap(slot.plain, ahead);
              // Resetting the length to zero is what marks a short chunk as final, since no
              // further read follows it.
              slot.plain_length = std::exchange(ahead_length, 0);
              slot.index = index++;
              // A short chunk means the source has ended. A full one needs the next read: with
              // exactly two full chunks, the second is followed by a read of zero bytes and
              // becomes final. An empty source gives one final chunk of no bytes.
              if (slot.plain_length == chunk_size) {
                auto filled = fill_buffer(source, ahead);
                if (!filled) {
                  slot.read_error = filled.error();
                  return true;
                }
                ahead_length = *filled;
              }
              slot.final = ahead_length == 0;
              plaintext_length += slot.plain_length;
              return true;
            },
        .crypt =
            [&](detail::ChunkSlot& slot, std::size_t worker) {
              // The index is passed in because workers may finish out of order; the position of
              // the stream itself is advanced in deliver, in chunk order.
              auto sealed =
                  crypto::encrypt_chunk_at(stream, ciphers[worker], slot.index, slot.plaintext(), slot.final,
                                           slot.ciphertext_buffer(slot.plain_length + crypto::chunk_tag_size));
              if (!sealed) slot.crypt_error = CoreError(sealed.error());
            },
        .hash = [&](const detail::ChunkSlot& slot) { crypto::hash_chunk(transcript, slot.final, slot.ciphertext()); },
        .hash_after_crypt = true,
        // The chunks before the first fault are written, in one call where
        // the sink allows, then the fault is the result.
        .deliver = [&](std::span<detail::ChunkSlot> chunks) -> std::optional<CoreError> {
          outgoing.clear();
          std::optional<CoreError> fault;
          for (detail::ChunkSlot& slot : chunks) {
            // A read error comes first, since such a slot was never completed and must not advance
            // the stream. The stream advances before the encryption error is looked at, so a fault
            // in advancing is the one reported.
            if (slot.read_error) {
              fault = slot.read_error;
            } else if (auto advanced = crypto::advance_payload_stream(stream, slot.final); !advanced) {
              fault = CoreError(advanced.error());
            } else if (slot.crypt_error) {
              fault = slot.crypt_error;
            }
            if (fault) break;
            outgoing.push_back({.final = slot.final, .ciphertext = slot.ciphertext()});
          }
          // A failed write wins over the fault found above, because it concerns chunks that come
          // before it.
          if (auto written = format::write_chunks(writer, outgoing); !written) return CoreError(written.error());
          return fault;
        }};
    detail::ChunkPipeline pipeline(std::move(stages), chunk_size, threads);
    // Falling through to the loop below relies on no stage having run yet, since that loop reads
    // the source from where it stands and starts with the first chunk.
    if (pipeline.started()) {
      if (auto failed = pipeline.run()) return std::unexpected(std::move(*failed));
      return plaintext_length;
    }
  }

  // The same steps on one thread, with two plaintext buffers in place of the slots: the chunk in
  // hand and the one read ahead.
  detail::WipedBuffer current(chunk_size);
  detail::WipedBuffer next(chunk_size);
  Bytes ciphertext(std::size_t{chunk_size} + crypto::chunk_tag_size);
  auto first_fill = fill_buffer(source, current.bytes);
  if (!first_fill) return std::unexpected(first_fill.error());
  std::size_t filled = *first_fill;
  for (;;) {
    std::size_t ahead = 0;
    if (filled == chunk_size) {
      auto next_fill = fill_buffer(source, next.bytes);
      // Returns before the chunk in hand is sealed, as in the pipeline: without this read nobody
      // knows whether it is the last.
      if (!next_fill) return std::unexpected(next_fill.error());
      ahead = *next_fill;
    }
    const bool final = ahead == 0;
    // Sized to the bytes in hand plus the tag, so a short last chunk carries no leftover of the
    // one before.
    crypto::MutableByteView sealed = crypto::MutableByteView(ciphertext).first(filled + crypto::chunk_tag_size);
    auto encrypted = crypto::encrypt_chunk_into(stream, crypto::ByteView(current.bytes).first(filled), final, sealed);
    if (!encrypted) return std::unexpected(CoreError(encrypted.error()));
    auto written = format::write_chunk(writer, final, sealed);
    if (!written) return std::unexpected(CoreError(written.error()));
    crypto::hash_chunk(transcript, final, sealed);
    plaintext_length += filled;
    // Tested after writing, so even an empty source gives one chunk, marked final.
    if (final) break;
    // The chunk read ahead becomes the one in hand; the old buffer is filled again by the next
    // read.
    std::swap(current.bytes, next.bytes);
    filled = ahead;
  }
  return plaintext_length;
}

}  // namespace

// With no default case, compilers that check switches can point out a new suite; Tuq2 takes the
// return at the end.
std::string_view suite_description(crypto::Suite suite) noexcept {
  switch (suite) {
    case crypto::Suite::Tuq1: return "classical (X25519, Ed25519)";
    case crypto::Suite::Tuq1H: return "post-quantum hybrid (X25519 + ML-KEM-768, Ed25519 + ML-DSA-65)";
    case crypto::Suite::Tuq2: break;
  }
  return "maximum (ML-KEM-1024 + P-384, Ed25519 + ML-DSA-87 + SLH-DSA, SHA-512)";
}

// Goes on after short reads, so a result smaller than the buffer means the source has ended.
// seal_chunks relies on this to recognise the last chunk.
CoreResult<std::size_t> fill_buffer(format::RawInput& source, crypto::MutableByteView buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto read = source.read(buffer.subspan(filled));
    if (!read) {
      // A read interrupted by a signal is tried again; any other error discards the count of what
      // was read so far.
      if (read.error() == std::errc::interrupted) continue;
      return std::unexpected(CoreError(read.error()));
    }
    if (*read == 0) break;
    filled += *read;
  }
  return filled;
}

// The declared size only chooses the number of threads here. Whether it is true is checked once
// the source has been read to its end.
CoreResult<PackOutcome> pack_artifact(const PackRequest& request, format::RawInput& source, format::ByteSink sink,
                                      crypto::RandomSource& random) {
  return detail::pack_artifact(request, source, std::move(sink), random,
                               detail::threads_for_payload(sum_manifest_sizes(request.manifest)));
}

CoreResult<PackOutcome> detail::pack_artifact(const PackRequest& request, format::RawInput& source,
                                              format::ByteSink sink, crypto::RandomSource& random,
                                              std::size_t threads) {
  const std::uint32_t chunk_size = request.chunk_size.value_or(default_chunk_size);
  if (chunk_size < format::min_chunk_size || chunk_size > format::max_chunk_size) {
    return std::unexpected(CoreError::request("chunk size must be " + std::to_string(format::min_chunk_size) +
                                              "..=" + std::to_string(format::max_chunk_size)));
  }
  // Keys and manifest are checked before random bytes are drawn or anything is written, so a
  // request refused here leaves the sink untouched.
  if (auto keys_fit = check_request_keys(request); !keys_fit) return std::unexpected(keys_fit.error());
  auto manifest_json = write_manifest(request.manifest);
  if (!manifest_json) return std::unexpected(manifest_json.error());

  // The id goes into the key derivation, the envelope context, the manifest's associated data and
  // the header, and must be the same in all four.
  format::Id16 artifact_id{};
  random.fill(artifact_id);
  format::NoncePrefix nonce_prefix{};
  random.fill(nonce_prefix);
  // Declared outside the block below because the manifest and the payload need the keys after the
  // shares are gone.
  crypto::ArtifactKeys keys;
  std::vector<format::KeyEnvelope> envelopes;
  format::Id16 sender_key_id =
      crypto::compute_signing_key_id(crypto::derive_signing_public_key(request.signing_key)).bytes;
  {
    // The shares live only until every envelope is sealed.
    crypto::KeyShare service_share = random.secret_array<crypto::share_size>();
    crypto::KeyShare recipient_share = random.secret_array<crypto::share_size>();
    keys = crypto::derive_artifact_keys(request.suite, artifact_id, service_share.view(), recipient_share.view());

    // Each of these values also goes into the header below. The two must agree, since an envelope
    // is bound to the context it was sealed with.
    crypto::EnvelopeContext context;
    context.artifact_id = artifact_id;
    context.sender_key_id = sender_key_id;
    context.sender_org = request.sender_org.text();
    context.recipient_org = request.recipient_org.text();
    context.service_id = request.service_id.text();

    // Two for the service and the first recipient, then one for each further recipient, in that
    // order.
    envelopes.reserve(2 + request.recipients.size());
    auto service = seal(request, format::EnvelopeRole::Service, request.service_key, context, service_share, random);
    if (!service) return std::unexpected(service.error());
    envelopes.push_back(std::move(*service));
    auto first = seal(request, format::EnvelopeRole::RecipientOrganization, request.recipient_key, context,
                      recipient_share, random);
    if (!first) return std::unexpected(first.error());
    envelopes.push_back(std::move(*first));
    // Further recipients get the same share and the same context as the first, including the first
    // one's organization; only the key differs.
    for (const RecipientKey& recipient : request.recipients) {
      auto further =
          seal(request, format::EnvelopeRole::RecipientOrganization, recipient.key, context, recipient_share, random);
      if (!further) return std::unexpected(further.error());
      envelopes.push_back(std::move(*further));
    }
  }

  auto encrypted_manifest = seal_manifest(keys, artifact_id, *manifest_json);
  if (!encrypted_manifest) return std::unexpected(CoreError(encrypted_manifest.error()));

  std::vector<format::Identifier> recipients;
  // Stays empty for a single recipient. Otherwise it begins with the first one and follows the
  // order of the envelopes after the service's: two further recipients give four envelopes and
  // three names.
  if (!request.recipients.empty()) {
    recipients.push_back(request.recipient_org);
    for (const RecipientKey& recipient : request.recipients) recipients.push_back(recipient.org);
  }
  format::KeyCommitment key_commitment{};
  std::copy(keys.key_commitment.view().begin(), keys.key_commitment.view().end(), key_commitment.begin());
  // Takes over the envelopes, the encrypted manifest and the recipient list by move, so those
  // variables must not be used after this.
  format::Header header{
      .artifact_id = artifact_id,
      .created_at = request.created_at,
      .expires_at = request.expires_at,
      .sender_org = request.sender_org,
      .sender_key_id = sender_key_id,
      .recipient_org = request.recipient_org,
      .service_id = request.service_id,
      .policy_ref = request.policy_ref,
      .chunk_size = chunk_size,
      .nonce_prefix = nonce_prefix,
      .key_commitment = key_commitment,
      .key_envelopes = std::move(envelopes),
      .envelope_layout = request.suite == crypto::Suite::Tuq1 ? format::EnvelopeLayout::V1 : format::EnvelopeLayout::V2,
      .encrypted_manifest = std::move(*encrypted_manifest),
      .recipients = std::move(recipients),
      .view_only = request.view_only,
      .extensions = {},
  };

  auto writer = format::start_container_writer(std::move(sink), crypto::suite_id(request.suite), header);
  if (!writer) return std::unexpected(CoreError(writer.error()));
  // Hashes the header bytes as the writer holds them, not the struct, so the digest covers exactly
  // what is in the container.
  crypto::HeaderDigest header_digest = crypto::hash_header(request.suite, writer->header_bytes());
  crypto::PayloadStream stream = crypto::init_payload_stream(keys.payload_key.view(), nonce_prefix, header_digest);
  crypto::PayloadTranscript transcript = crypto::begin_payload_transcript(request.suite, header_digest);

  auto sealed = seal_chunks(source, *writer, stream, transcript, chunk_size, threads);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  const std::uint64_t plaintext_length = *sealed;

  // Known only now, when the chunks are already in the sink. Returning here leaves the container
  // without trailer or signature.
  if (sum_manifest_sizes(request.manifest) != plaintext_length) return std::unexpected(CoreError::length_mismatch());
  crypto::PayloadCommitment commitment = crypto::finish_payload_transcript(std::move(transcript));
  // Signs the header digest, the chunk count and the payload commitment, which together stand for
  // the whole container, so the chunks need not be read again.
  auto signature = crypto::sign_artifact(request.suite, request.signing_key, header_digest, commitment.chunk_count,
                                         commitment.commitment, random);
  if (!signature) return std::unexpected(CoreError(signature.error()));
  format::Trailer trailer{.chunk_count = commitment.chunk_count,
                          .payload_commitment = std::move(commitment.commitment),
                          .signature_scheme = signature->signature_scheme,
                          .signature = std::move(signature->signature)};
  // Encoded separately for the outcome, and before finishing, so a trailer that cannot be encoded
  // fails before the container is closed.
  auto encoded_trailer = format::encode_trailer(trailer);
  if (!encoded_trailer) return std::unexpected(CoreError(encoded_trailer.error()));
  // Copied before the writer is moved away on the next step; the outcome hands these bytes to the
  // caller.
  std::vector<std::uint8_t> header_region = writer->header_bytes();
  auto finished = format::finish_container(std::move(*writer), trailer);
  if (!finished) return std::unexpected(CoreError(finished.error()));
  return PackOutcome{.artifact_id = artifact_id,
                     .chunk_count = trailer.chunk_count,
                     .plaintext_length = plaintext_length,
                     .suite = request.suite,
                     .header_region = std::move(header_region),
                     .trailer = std::move(*encoded_trailer)};
}

}  // namespace tuq::core

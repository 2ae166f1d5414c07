/*
 * Opens protected files in two passes over the container. Verification hashes the header and the
 * chunks into a transcript, compares it with the trailer and checks the sender's signature over
 * it. Decryption reads the container again, derives the keys from two shares and streams plaintext
 * into a sink while rebuilding the same transcript. Both passes must go header, chunks, trailer,
 * because reading the trailer consumes the reader. Chunks pass through a threaded pipeline where
 * one can start and through a plain loop otherwise. Plaintext reaches the sink before the closing
 * comparison, so it counts only once decryption has returned a manifest.
 */
#include "tuq/core/artifact.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <new>
#include <vector>

#include "chunk_pipeline.hpp"
#include "tuq/core/envelope.hpp"
#include "tuq/threads/pool.hpp"
#include "tuq/crypto/key_schedule.hpp"
#include "tuq/crypto/payload_stream.hpp"
#include "wiped_buffer.hpp"

namespace tuq::core {
namespace {

// A template so that results of differing value types can hand on their error from functions with
// yet other result types. Call it only on a result that holds an error.
template <typename T>
std::unexpected<CoreError> format_failure(const std::expected<T, format::FormatError>& result) {
  return std::unexpected(CoreError(result.error()));
}

// The pipeline's reading: the next chunk of the container into the slot.
std::function<bool(detail::ChunkSlot&)> chunk_reader(format::ContainerReader& reader) {
  // The function keeps a reference to the reader, which must therefore outlive the pipeline that
  // calls it. A failed read still returns true: the slot then counts as part of its batch, and the
  // error surfaces in file order, after the chunks before it. False means the input ended and the
  // slot holds nothing.
  return [&reader](detail::ChunkSlot& slot) {
    auto next = format::read_next_chunk_into(reader, slot.ciphertext_room);
    if (!next) {
      slot.read_error = CoreError(next.error());
      return true;
    }
    if (!*next) return false;
    slot.ciphertext_length = (*next)->length;
    slot.index = (*next)->index;
    slot.final = (*next)->final;
    return true;
  };
}

// Feeds every chunk to the payload transcript, reading and hashing on
// several threads so that the two overlap.
CoreResult<void> hash_chunks(format::ContainerReader& reader, crypto::PayloadTranscript& transcript,
                             std::size_t threads) {
  const std::uint32_t chunk_size = reader.header().chunk_size;
  {
    // With no delivery stage, the pipeline's hash stage is the one that turns a slot's read error
    // into the result of the run. One thread at a time holds that stage and takes batches in
    // order, so the transcript needs no lock.
    detail::ChunkStages stages{
        .read = chunk_reader(reader),
        .crypt = {},
        .hash = [&](const detail::ChunkSlot& slot) { crypto::hash_chunk(transcript, slot.final, slot.ciphertext()); },
        .hash_after_crypt = false,
        .deliver = {}};
    detail::ChunkPipeline pipeline(std::move(stages), chunk_size, threads);
    // A pipeline that has not started, as when one thread is asked for or the ring would outgrow
    // its budget, leaves the work to the loop below. The inner scope ends the pipeline before that
    // loop touches the reader.
    if (pipeline.started()) {
      if (auto failed = pipeline.run()) return std::unexpected(std::move(*failed));
      return {};
    }
  }
  crypto::Bytes chunk;
  for (;;) {
    auto next = format::read_next_chunk(reader, chunk);
    if (!next) return format_failure(next);
    if (!*next) break;
    crypto::hash_chunk(transcript, (*next)->final, chunk);
  }
  return {};
}

// Hashes, opens and writes every chunk in file order, each chunk opened
// before its plaintext reaches the sink; the number of bytes written.
CoreResult<std::uint64_t> decrypt_chunks(format::ContainerReader& reader, crypto::PayloadStream& stream,
                                         crypto::PayloadTranscript& transcript, std::uint64_t expected_total,
                                         PlaintextSink& sink, std::size_t threads) {
  std::uint64_t written = 0;
  const std::uint32_t chunk_size = reader.header().chunk_size;
  {
    // The parts, the ciphers and the count are captured by reference, so they are declared before
    // the pipeline and outlive its threads.
    std::vector<crypto::ByteView> batch_parts;
    // One cipher context for each worker, since several threads open chunks at once. The calling
    // thread is worker 0 and the helpers count from 1.
    std::array<crypto::chacha20poly1305::Context, detail::ChunkPipeline::most_workers> ciphers;
    detail::ChunkStages stages{
        .read = chunk_reader(reader),
        .crypt =
            [&](detail::ChunkSlot& slot, std::size_t worker) {
              slot.plain_length = slot.ciphertext_length - crypto::chunk_tag_size;
              // Workers may open chunks out of order, so the position comes from the slot's index
              // and the stream's own position is left for the delivery to advance. A failure is
              // only noted in the slot; the delivery reports it when its turn in the file comes.
              auto opened = crypto::decrypt_chunk_at(stream, ciphers[worker], slot.index, slot.ciphertext(), slot.final,
                                                     slot.plaintext_buffer());
              if (!opened) slot.crypt_error = CoreError(opened.error());
            },
        .hash = [&](const detail::ChunkSlot& slot) { crypto::hash_chunk(transcript, slot.final, slot.ciphertext()); },
        .hash_after_crypt = false,
        .deliver = [&](std::span<detail::ChunkSlot> chunks) -> std::optional<CoreError> {
          // The batch's chunks up to the first that fails go to the sink in
          // one call (one writev for a file), and that failure only after
          // them. The ring's plaintext is wiped when the pipeline ends; the
          // next chunk in its place overwrites it before then.
          batch_parts.clear();
          std::optional<CoreError> failed;
          for (detail::ChunkSlot& slot : chunks) {
            if (slot.read_error) {
              failed = slot.read_error;
              break;
            }
            // The stream's state moves here, one chunk at a time in file order, because the
            // delivery is the stage that never runs on two threads at once. This comes before the
            // look at the chunk's own decryption error, so a stream that can't advance is reported
            // first.
            if (auto advanced = crypto::advance_payload_stream(stream, slot.final); !advanced) {
              failed = CoreError(advanced.error());
              break;
            }
            if (slot.crypt_error) {
              failed = slot.crypt_error;
              break;
            }
            // Written never exceeds the expected total, so the subtraction can't wrap. With 100000
            // bytes declared and 65536 counted, 34464 remain: a chunk of 40000 ends the run before
            // any of it is stored.
            if (slot.plain_length > expected_total - written) {
              failed = CoreError::length_mismatch();
              break;
            }
            batch_parts.push_back(slot.plaintext());
            written += slot.plain_length;
          }
          if (!batch_parts.empty()) {
            // A sink that fails here outranks a failure found in a later chunk of the batch. The
            // count already includes these parts, but an error discards it.
            if (auto stored = sink.write_all_parts(batch_parts); !stored) return CoreError(stored.error());
          }
          return failed;
        }};
    detail::ChunkPipeline pipeline(std::move(stages), chunk_size, threads);
    if (pipeline.started()) {
      if (auto failed = pipeline.run()) return std::unexpected(std::move(*failed));
      // The run has waited for the helpers by now, so their last update of the count is visible
      // here.
      return written;
    }
  }
  crypto::Bytes chunk;
  detail::WipedBuffer plaintext;
  for (;;) {
    auto next = format::read_next_chunk(reader, chunk);
    if (!next) return format_failure(next);
    if (!*next) break;
    crypto::hash_chunk(transcript, (*next)->final, chunk);
    plaintext.bytes.resize(chunk.size() - crypto::chunk_tag_size);
    // The one-thread path opens chunks strictly in turn, so the stream keeps the position itself
    // and needs neither an index nor a separate advance.
    if (auto opened = crypto::decrypt_chunk_into(stream, chunk, (*next)->final, plaintext.bytes); !opened) {
      return std::unexpected(CoreError(opened.error()));
    }
    if (plaintext.bytes.size() > expected_total - written) return std::unexpected(CoreError::length_mismatch());
    if (auto stored = sink.write_all(plaintext.bytes); !stored) return std::unexpected(CoreError(stored.error()));
    // The next line still reads the buffer's size, so the wipe has to clear the contents and leave
    // the length alone.
    crypto::wipe(plaintext.bytes);
    written += plaintext.bytes.size();
  }
  return written;
}

}  // namespace

// The id is computed from the key itself, never taken from the caller, and must be computed before
// the key is moved away. An organization may hold several keys under different ids; inserting the
// same pair again replaces the entry.
void TrustStore::insert(const format::Identifier& org, crypto::SigningPublicKey key) {
  crypto::KeyId id = crypto::compute_signing_key_id(key);
  keys_.insert_or_assign(std::make_pair(org.text(), id), std::move(key));
}

// Both organization and key id must match: a known key listed under another organization is not
// found. The result points into the store, or is null, and must not be used after the store is
// gone.
const crypto::SigningPublicKey* TrustStore::find(std::string_view org, const crypto::KeyId& key_id) const {
  auto found = keys_.find(std::make_pair(std::string(org), key_id));
  return found == keys_.end() ? nullptr : &found->second;
}

// Collects plaintext in memory up to a size fixed beforehand. A write that would pass it is
// refused whole: with a capacity of 10 and 7 bytes held, 4 more fail and leave the 7 as they were,
// while 3 more fit exactly.
std::expected<void, std::error_code> DeclaredSizeBuffer::write_all(crypto::ByteView bytes) {
  if (bytes.size() > capacity_ - size_) return std::unexpected(larger_than_declared_error());
  if (bytes.empty()) return {};
  // Room for the full capacity is taken at the first write that carries bytes, so the buffer never
  // grows and no partial plaintext is left behind in an outgrown block. Running out of memory
  // becomes an error code like any other sink failure.
  if (storage_.size() == 0) {
    try {
      storage_ = crypto::SecretBytes(static_cast<std::size_t>(capacity_));
    } catch (const std::bad_alloc&) {
      return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
  }
  std::copy(bytes.begin(), bytes.end(), storage_.data() + size_);
  size_ += bytes.size();
  return {};
}

// The checks that need the header alone, made before any chunk is hashed: a known suite, an
// envelope layout that fits it, both required envelopes, and a sender key in the trust store.
// Finding the key proves nothing about the file yet; the signature is checked against it later.
CoreResult<SenderCheck> check_envelopes_and_sender(std::uint16_t suite_id, const format::Header& header,
                                                   const TrustStore& trust_store) {
  auto suite = crypto::suite_from_id(suite_id);
  if (!suite) return std::unexpected(CoreError(suite.error()));
  if (suite_of_envelope_layout(header) != *suite) {
    return std::unexpected(CoreError::request("suite and envelope layout disagree"));
  }
  for (format::EnvelopeRole role : {format::EnvelopeRole::Service, format::EnvelopeRole::RecipientOrganization}) {
    if (format::find_envelope_by_role(header, role) == nullptr) {
      return std::unexpected(CoreError::missing_envelope(std::string(format::envelope_role_text(role))));
    }
  }
  crypto::KeyId key_id{header.sender_key_id};
  const crypto::SigningPublicKey* sender_key = trust_store.find(header.sender_org.text(), key_id);
  if (sender_key == nullptr)
    return std::unexpected(CoreError::untrusted_sender(header.sender_org.text(), key_id.hex()));
  return SenderCheck{.suite = *suite, .sender_key = *sender_key};
}

CoreResult<VerifiedArtifact> verify_artifact(format::ByteSource source, const TrustStore& trust_store) {
  // The file's size stands for its payload's, which it bounds: a small file
  // is verified on one thread, as it is packed and decrypted.
  const std::optional<std::uint64_t> size = source.size_hint();
  // Without a size hint the work is taken to be large and gets every worker. With one, a 20 MiB
  // file stays on one thread, being below the 32 MiB threshold for verification.
  const std::size_t threads = size ? detail::threads_for_verification(*size) : threads::worker_count();
  return detail::verify_artifact(std::move(source), trust_store, threads);
}

CoreResult<VerifiedArtifact> detail::verify_artifact(format::ByteSource source, const TrustStore& trust_store,
                                                     std::size_t threads) {
  auto reader = format::open_container(std::move(source));
  if (!reader) return format_failure(reader);
  auto sender = check_envelopes_and_sender(reader->suite_id(), reader->header(), trust_store);
  if (!sender) return std::unexpected(sender.error());

  crypto::HeaderDigest header_digest = crypto::hash_header(sender->suite, reader->header_bytes());
  // The transcript begins from the header's digest, which ties the payload commitment to this very
  // header: the same chunks under another header give another commitment.
  crypto::PayloadTranscript transcript = crypto::begin_payload_transcript(sender->suite, header_digest);
  if (auto hashed = hash_chunks(*reader, transcript, threads); !hashed) return std::unexpected(hashed.error());

  // The header goes with the reader when the trailer is read; keep copies first.
  format::Header header = reader->header();
  crypto::Bytes header_bytes = reader->header_bytes();
  format::FormatVersion version = reader->version();
  std::uint16_t suite_id = reader->suite_id();
  std::uint32_t header_length = reader->header_length();
  auto trailer = format::read_trailer(std::move(*reader));
  if (!trailer) return format_failure(trailer);

  crypto::PayloadCommitment computed = crypto::finish_payload_transcript(std::move(transcript));
  if (computed.chunk_count != trailer->trailer.chunk_count ||
      !crypto::compare_bytes_ct(computed.commitment, trailer->trailer.payload_commitment)) {
    return std::unexpected(CoreError::commitment_mismatch());
  }
  // The signature is checked over the digest, count and commitment computed in this pass; from the
  // trailer come only the scheme and the signature itself.
  auto signature = crypto::verify_artifact_signature(sender->suite, sender->sender_key, header_digest,
                                                     computed.chunk_count, computed.commitment,
                                                     trailer->trailer.signature_scheme, trailer->trailer.signature);
  if (!signature) return std::unexpected(CoreError(signature.error()));

  return VerifiedArtifact{.header = std::move(header),
                          .sender_key = std::move(sender->sender_key),
                          .header_bytes = std::move(header_bytes),
                          .trailer = std::move(trailer->trailer),
                          .version = version,
                          .suite_id = suite_id,
                          .header_length = header_length,
                          .header_digest = header_digest,
                          .suite = sender->suite,
                          .payload_commitment = std::move(computed.commitment),
                          .chunk_count = computed.chunk_count};
}

// Parses the header without consulting a trust store, hashing a chunk or checking a signature, so
// what it returns is only what the file claims about itself.
CoreResult<ArtifactHeader> read_artifact_header(format::ByteSource source) {
  auto reader = format::open_container(std::move(source));
  if (!reader) return format_failure(reader);
  return ArtifactHeader{.version = reader->version(),
                        .suite_id = reader->suite_id(),
                        .header_length = reader->header_length(),
                        .header = reader->header()};
}

CoreResult<Manifest> decrypt_artifact(const VerifiedArtifact& verified, format::ByteSource source,
                                      crypto::ByteView service_share, crypto::ByteView recipient_share,
                                      PlaintextSink& sink) {
  // Every chunk but the last is full, so this is the payload's size within a chunk.
  const std::uint64_t payload = verified.chunk_count * std::uint64_t{verified.header.chunk_size};
  // The product rounds a short last chunk up to a full one. At 65536 bytes a chunk, 127 chunks
  // stay below 8 MiB and run on one thread, while 128 reach it and use the workers.
  return detail::decrypt_artifact(verified, std::move(source), service_share, recipient_share, sink,
                                  detail::threads_for_payload(payload));
}

// The source must yield the same container from its start, as the verification consumed its own.
// On an error the sink may already hold plaintext, even all of it, which the caller must discard.
CoreResult<Manifest> detail::decrypt_artifact(const VerifiedArtifact& verified, format::ByteSource source,
                                              crypto::ByteView service_share, crypto::ByteView recipient_share,
                                              PlaintextSink& sink, std::size_t threads) {
  auto reader = format::open_container(std::move(source));
  if (!reader) return format_failure(reader);
  crypto::HeaderDigest header_digest = crypto::hash_header(verified.suite, reader->header_bytes());
  // Equal digests mean the header read now is the one verified, which is why the verified copy can
  // be used from here on.
  if (header_digest != verified.header_digest) return std::unexpected(CoreError::artifact_changed());
  const format::Header& header = verified.header;

  crypto::ArtifactKeys keys =
      crypto::derive_artifact_keys(verified.suite, header.artifact_id, service_share, recipient_share);
  // Shares that give the wrong keys are caught here, before anything is decrypted with them.
  if (auto committed = crypto::check_key_commitment(keys, header.key_commitment); !committed) {
    return std::unexpected(CoreError(committed.error()));
  }
  auto manifest_json = open_manifest(keys, header.artifact_id, header.encrypted_manifest);
  if (!manifest_json) return std::unexpected(CoreError(manifest_json.error()));
  auto manifest = read_manifest(*manifest_json);
  // Wiped before the parse result is looked at, so that the decrypted JSON is cleared on the
  // failure path too.
  crypto::wipe(*manifest_json);
  if (!manifest) return std::unexpected(manifest.error());
  const std::uint64_t expected_total = sum_manifest_sizes(*manifest);

  crypto::PayloadStream stream =
      crypto::init_payload_stream(keys.payload_key.view(), header.nonce_prefix, header_digest);
  crypto::PayloadTranscript transcript = crypto::begin_payload_transcript(verified.suite, header_digest);
  auto written = decrypt_chunks(*reader, stream, transcript, expected_total, sink, threads);
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto closed = crypto::finish_payload_stream(std::move(stream)); !closed) {
    return std::unexpected(CoreError(closed.error()));
  }
  auto trailer = format::read_trailer(std::move(*reader));
  if (!trailer) return format_failure(trailer);
  crypto::PayloadCommitment computed = crypto::finish_payload_transcript(std::move(transcript));
  // The whole trailer, signature included, must be the one verified: the
  // second pass proves the file unchanged, not only its payload.
  if (computed.chunk_count != verified.chunk_count || computed.chunk_count != trailer->trailer.chunk_count ||
      !crypto::compare_bytes_ct(computed.commitment, verified.payload_commitment) ||
      trailer->trailer != verified.trailer) {
    return std::unexpected(CoreError::artifact_changed());
  }
  // The chunk loop stops a payload longer than the manifest declares; this catches a shorter one,
  // such as 90000 bytes where 100000 were declared. It comes after the comparison above, so a file
  // altered between the passes is reported as changed.
  if (*written != expected_total) return std::unexpected(CoreError::length_mismatch());
  if (auto flushed = sink.flush(); !flushed) return std::unexpected(CoreError(flushed.error()));
  return std::move(*manifest);
}

}  // namespace tuq::core

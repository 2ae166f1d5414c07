/*
 * Encrypts and decrypts a payload as a run of numbered ChaCha20-Poly1305 chunks under one key,
 * with the header digest as associated data of each chunk. The _into functions go in order:
 * next_nonce builds the nonce from the stream's counter, and a chunk that succeeds moves the
 * counter on. The _at functions take the index and cipher context from the caller and leave the
 * stream as it was, so advance_payload_stream has to record their chunks. finish_payload_stream
 * then checks that a final chunk was reached.
 */
#include "tuq/crypto/payload_stream.hpp"

#include <limits>

namespace tuq::crypto {
namespace {

// The counter has four bytes in the nonce, so 4294967295 is the last index; 4294967296 would wrap
// to 0 and repeat the first nonce.
constexpr std::uint64_t max_chunks = std::uint64_t{1} << 32;

}  // namespace

PayloadStream init_payload_stream(ByteView payload_key, ByteView nonce_prefix, const HeaderDigest& header_digest) {
  PayloadStream stream;
  stream.associated_data_ = header_digest;
  stream.key_ = chacha20poly1305::Key(payload_key);
  for (std::size_t i = 0; i < nonce_prefix_size && i < nonce_prefix.size(); ++i)
    stream.nonce_prefix_[i] = nonce_prefix[i];
  return stream;
}

CryptoResult<chacha20poly1305::Nonce> PayloadStream::next_nonce(bool final) const {
  // The order matters: a closed stream reports that before any counter limit.
  if (final_seen_) return std::unexpected(CryptoError::stream_state("chunk after final chunk"));
  return nonce_at(counter_, final);
}

CryptoResult<chacha20poly1305::Nonce> PayloadStream::nonce_at(std::uint64_t index, bool final) const {
  if (index >= max_chunks) return std::unexpected(CryptoError::stream_state("chunk counter overflow"));
  chacha20poly1305::Nonce nonce{};
  for (std::size_t i = 0; i < nonce_prefix_size; ++i) nonce[i] = nonce_prefix_[i];
  // Big-endian, by shifts of 24, 16, 8 and 0: index 0x00010203 gives the bytes 00 01 02 03.
  for (std::size_t i = 0; i < 4; ++i) nonce[nonce_prefix_size + i] = static_cast<std::uint8_t>(index >> (24 - 8 * i));
  // The flag is part of the nonce, so a final chunk opened as a middle one, or the reverse, fails
  // authentication.
  nonce[11] = final ? 1 : 0;
  return nonce;
}

CryptoResult<void> encrypt_chunk_into(PayloadStream& stream, ByteView plaintext, bool final,
                                      MutableByteView ciphertext) {
  auto nonce = stream.next_nonce(final);
  if (!nonce) return std::unexpected(nonce.error());
  if (!stream.cipher_.seal(stream.key_, *nonce, stream.associated_data_.view(), plaintext, ciphertext)) {
    return std::unexpected(CryptoError::encryption());
  }
  ++stream.counter_;
  stream.final_seen_ = final;
  return {};
}

CryptoResult<void> decrypt_chunk_into(PayloadStream& stream, ByteView ciphertext, bool final,
                                      MutableByteView plaintext) {
  auto nonce = stream.next_nonce(final);
  if (!nonce) return std::unexpected(nonce.error());
  if (!stream.cipher_.open(stream.key_, *nonce, stream.associated_data_.view(), ciphertext, plaintext)) {
    return std::unexpected(CryptoError::decryption());
  }
  ++stream.counter_;
  stream.final_seen_ = final;
  return {};
}

// Checks the index limit but not final_seen_. The caller must use each index for one plaintext
// only, since two under the same nonce break the cipher's secrecy.
CryptoResult<void> encrypt_chunk_at(const PayloadStream& stream, chacha20poly1305::Context& cipher, std::uint64_t index,
                                    ByteView plaintext, bool final, MutableByteView ciphertext) {
  auto nonce = stream.nonce_at(index, final);
  if (!nonce) return std::unexpected(nonce.error());
  if (!cipher.seal(stream.key_, *nonce, stream.associated_data_.view(), plaintext, ciphertext)) {
    return std::unexpected(CryptoError::encryption());
  }
  return {};
}

CryptoResult<void> decrypt_chunk_at(const PayloadStream& stream, chacha20poly1305::Context& cipher, std::uint64_t index,
                                    ByteView ciphertext, bool final, MutableByteView plaintext) {
  auto nonce = stream.nonce_at(index, final);
  if (!nonce) {
    // No open runs on this path, so the output is cleared here rather than left with its old
    // contents.
    wipe(plaintext);
    return std::unexpected(nonce.error());
  }
  if (!cipher.open(stream.key_, *nonce, stream.associated_data_.view(), ciphertext, plaintext)) {
    return std::unexpected(CryptoError::decryption());
  }
  return {};
}

CryptoResult<void> advance_payload_stream(PayloadStream& stream, bool final) {
  // The nonce itself is not used; asking for it applies the checks for a closed stream and a full
  // counter.
  auto nonce = stream.next_nonce(final);
  if (!nonce) return std::unexpected(nonce.error());
  ++stream.counter_;
  stream.final_seen_ = final;
  return {};
}

CryptoResult<void> finish_payload_stream(PayloadStream&& stream) {
  // Moved into a local so that the stream's state is destroyed on return, whether or not the check
  // passes.
  PayloadStream closing = std::move(stream);
  if (!closing.final_seen_) return std::unexpected(CryptoError::stream_state("stream ended before final chunk"));
  return {};
}

}  // namespace tuq::crypto

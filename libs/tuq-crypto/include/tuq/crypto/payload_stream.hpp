#pragma once

#include <array>
#include <cstdint>

#include "tuq/crypto/aead.hpp"
#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/error.hpp"
#include "tuq/crypto/transcript.hpp"

namespace tuq::crypto {

inline constexpr std::size_t nonce_prefix_size = 7;
inline constexpr std::size_t chunk_tag_size = chacha20poly1305::tag_size;

// The chunk stream of one file: ChaCha20-Poly1305 with the nonce prefix, a
// big-endian chunk counter and the final flag, and the header digest as
// associated data. Closed by the first chunk marked final.
class PayloadStream {
 public:
  [[nodiscard]] std::uint64_t counter() const noexcept { return counter_; }

 private:
  friend PayloadStream init_payload_stream(ByteView payload_key, ByteView nonce_prefix,
                                           const HeaderDigest& header_digest);
  friend CryptoResult<void> encrypt_chunk_into(PayloadStream& stream, ByteView plaintext, bool final,
                                               MutableByteView ciphertext);
  friend CryptoResult<void> decrypt_chunk_into(PayloadStream& stream, ByteView ciphertext, bool final,
                                               MutableByteView plaintext);
  friend CryptoResult<void> finish_payload_stream(PayloadStream&& stream);
  friend CryptoResult<void> encrypt_chunk_at(const PayloadStream& stream, chacha20poly1305::Context& cipher,
                                             std::uint64_t index, ByteView plaintext, bool final,
                                             MutableByteView ciphertext);
  friend CryptoResult<void> decrypt_chunk_at(const PayloadStream& stream, chacha20poly1305::Context& cipher,
                                             std::uint64_t index, ByteView ciphertext, bool final,
                                             MutableByteView plaintext);
  friend CryptoResult<void> advance_payload_stream(PayloadStream& stream, bool final);
  PayloadStream() = default;

  CryptoResult<chacha20poly1305::Nonce> next_nonce(bool final) const;
  CryptoResult<chacha20poly1305::Nonce> nonce_at(std::uint64_t index, bool final) const;

  HeaderDigest associated_data_;
  chacha20poly1305::Key key_;
  chacha20poly1305::Context cipher_;  // the in-order calls'
  std::uint64_t counter_ = 0;
  bool final_seen_ = false;
  std::array<std::uint8_t, nonce_prefix_size> nonce_prefix_{};
};

PayloadStream init_payload_stream(ByteView payload_key, ByteView nonce_prefix, const HeaderDigest& header_digest);
// `ciphertext` must be plaintext.size() + 16 bytes; on failure the stream is unchanged.
CryptoResult<void> encrypt_chunk_into(PayloadStream& stream, ByteView plaintext, bool final,
                                      MutableByteView ciphertext);
// `plaintext` must be ciphertext.size() - 16 bytes; on failure it is wiped and the stream unchanged.
CryptoResult<void> decrypt_chunk_into(PayloadStream& stream, ByteView ciphertext, bool final,
                                      MutableByteView plaintext);
// StreamState "stream ended before final chunk" unless a final chunk passed.
CryptoResult<void> finish_payload_stream(PayloadStream&& stream);

// Chunks sealed or opened on several threads at once, each thread with a
// cipher context of its own. Each call uses only the key and the nonce of
// chunk `index` and leaves the stream as it is; the
// stream follows the file in order through `advance_payload_stream`, with the
// checks `encrypt_chunk_into` and `decrypt_chunk_into` make. The results are
// those of the in-order calls.
CryptoResult<void> encrypt_chunk_at(const PayloadStream& stream, chacha20poly1305::Context& cipher, std::uint64_t index,
                                    ByteView plaintext, bool final, MutableByteView ciphertext);
CryptoResult<void> decrypt_chunk_at(const PayloadStream& stream, chacha20poly1305::Context& cipher, std::uint64_t index,
                                    ByteView ciphertext, bool final, MutableByteView plaintext);
// Moves the stream past the next chunk, refusing as the in-order calls do.
CryptoResult<void> advance_payload_stream(PayloadStream& stream, bool final);

}  // namespace tuq::crypto

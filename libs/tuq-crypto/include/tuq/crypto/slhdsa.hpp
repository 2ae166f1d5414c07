#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/crypto/secret.hpp"

// SLH-DSA-SHA2-256s (FIPS 205), pure signing with a context.
namespace tuq::crypto::slhdsa {

constexpr std::size_t n = 32;
constexpr std::size_t public_key_size = 64;  // PK.seed, then PK.root
constexpr std::size_t signature_size = 29792;
constexpr std::size_t max_context_size = 255;

namespace detail {
// The SHA-256 and SHA-512 states after the padded PK.seed block, which every
// tweakable hash of a key starts from; computed once per key.
struct SeededHashes;
// Every node of the top hypertree layer's one XMSS tree, made by the key
// generation on the way to PK.root: each signature's top authentication path
// is read from it instead of being made again.
struct TopTree;
}  // namespace detail

class PublicKey {
 public:
  // Nothing when the length is not 64.
  static std::optional<PublicKey> from_bytes(ByteView bytes);

  [[nodiscard]] ByteView bytes() const noexcept { return bytes_; }
  // slh_verify(M, SIG, ctx, PK); false for a context over 255 bytes or a wrong length.
  [[nodiscard]] bool verify(ByteView message, ByteView context, ByteView signature) const;

 private:
  friend class SecretKey;

  Bytes bytes_;
  std::shared_ptr<const detail::SeededHashes> hashes_;
};

class SecretKey {
 public:
  // slh_keygen_internal(SK.seed, SK.prf, PK.seed); nothing unless each is 32 bytes.
  static std::optional<SecretKey> keygen_internal(ByteView sk_seed, ByteView sk_prf, ByteView pk_seed);

  [[nodiscard]] const PublicKey& public_key() const noexcept { return public_key_; }

  // Hedged slh_sign with 32 fresh bytes of opt_rand; nothing for a context over 255 bytes.
  [[nodiscard]] std::optional<Bytes> sign(ByteView message, ByteView context, RandomSource& random) const;
  // The same with opt_rand given (PK.seed makes it the deterministic variant);
  // nothing when opt_rand is not 32 bytes.
  [[nodiscard]] std::optional<Bytes> sign_with_opt_rand(ByteView message, ByteView context, ByteView opt_rand) const;
  // The same on up to `threads` threads (the FORS trees and the hypertree's
  // authentication paths are independent); the signature does not depend on
  // the count. The two calls above use `threads::worker_count()` threads.
  [[nodiscard]] std::optional<Bytes> sign_with_opt_rand(ByteView message, ByteView context, ByteView opt_rand,
                                                        std::size_t threads) const;

 private:
  SecretArray<32> sk_seed_;
  SecretArray<32> sk_prf_;
  PublicKey public_key_;
  std::shared_ptr<const detail::TopTree> top_tree_;
};

}  // namespace tuq::crypto::slhdsa

#pragma once

#include <cstdint>
#include <memory>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/secret.hpp"

namespace tuq::crypto {

// The one source through which all randomness flows. The product uses the
// system source; tests hand in a deterministic one so that golden files and
// known-answer runs are reproducible.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills the buffer completely. The system source cannot fail short of a
  // broken operating system, in which case it stops the process: carrying on
  // with predictable keys would be worse.
  virtual void fill(MutableByteView out) = 0;

  template <std::size_t N>
  SecretArray<N> secret_array() {
    SecretArray<N> value;
    fill(value.mutable_view());
    return value;
  }
  SecretBytes secret_bytes(std::size_t size);
  Bytes bytes(std::size_t size);
};

// OpenSSL's CSPRNG (seeded from getrandom).
RandomSource& system_random() noexcept;

// A reproducible stream: SHA-256(seed || counter) blocks. Never for product use.
class DeterministicRandom final : public RandomSource {
 public:
  explicit DeterministicRandom(ByteView seed);
  explicit DeterministicRandom(std::uint64_t seed);
  void fill(MutableByteView out) override;

 private:
  void refill();

  SecretBytes seed_;
  std::uint64_t counter_ = 0;
  SecretArray<32> block_;
  std::size_t used_ = 32;
};

}  // namespace tuq::crypto

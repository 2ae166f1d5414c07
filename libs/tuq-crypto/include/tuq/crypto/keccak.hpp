#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tuq/crypto/bytes.hpp"

namespace tuq::crypto {

// A Keccak-f[1600] sponge with incremental absorb and squeeze. The post-quantum
// schemes sample polynomials by squeezing an extendable-output function a block
// at a time, which OpenSSL 3.0's one-shot XOF interface cannot do.
class KeccakSponge {
 public:
  enum class Function { Sha3_256, Sha3_512, Shake128, Shake256 };

  explicit KeccakSponge(Function function) noexcept;
  ~KeccakSponge();
  KeccakSponge(const KeccakSponge&) noexcept = default;
  KeccakSponge& operator=(const KeccakSponge&) noexcept = default;

  // Absorbing after the first squeeze is a programming error and stops the process.
  void absorb(ByteView input) noexcept;
  void squeeze(MutableByteView output) noexcept;

  [[nodiscard]] std::size_t rate() const noexcept { return rate_; }

 private:
  void finish_absorbing() noexcept;

  std::array<std::uint64_t, 25> state_{};
  std::size_t rate_;
  std::size_t position_ = 0;
  std::uint8_t domain_;
  bool squeezing_ = false;
};

void keccak_f1600(std::array<std::uint64_t, 25>& state) noexcept;

}  // namespace tuq::crypto

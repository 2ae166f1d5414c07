#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tuq/crypto/bytes.hpp"

// SHA-2 through OpenSSL, plus one-shot SHA-3 and SHAKE helpers.
namespace tuq::crypto {

enum class HashAlgorithm : std::uint8_t { Sha256, Sha512 };

constexpr std::size_t digest_size(HashAlgorithm algorithm) noexcept {
  return algorithm == HashAlgorithm::Sha256 ? 32 : 64;
}

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;
using Sha3_256Digest = std::array<std::uint8_t, 32>;
using Sha3_512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(ByteView message) noexcept;
Sha512Digest sha512(ByteView message) noexcept;
// The digest of either algorithm (32 or 64 bytes).
Bytes hash(HashAlgorithm algorithm, ByteView message);

Sha3_256Digest sha3_256(ByteView message) noexcept;
Sha3_512Digest sha3_512(ByteView message) noexcept;
void shake128(ByteView message, MutableByteView output) noexcept;
void shake256(ByteView message, MutableByteView output) noexcept;
Bytes shake128(ByteView message, std::size_t output_size);
Bytes shake256(ByteView message, std::size_t output_size);

// An incremental SHA-256 or SHA-512 hasher for transcripts that arrive in
// pieces. Its state is wiped when it is finished or dropped. Copying forks the
// state, so an intermediate digest can be taken without ending the transcript.
class Hasher {
 public:
  explicit Hasher(HashAlgorithm algorithm);
  ~Hasher();
  Hasher(Hasher&& other) noexcept;
  Hasher& operator=(Hasher&& other) noexcept;
  Hasher(const Hasher& other);
  Hasher& operator=(const Hasher& other);

  [[nodiscard]] HashAlgorithm algorithm() const noexcept { return algorithm_; }
  [[nodiscard]] std::size_t digest_size() const noexcept { return tuq::crypto::digest_size(algorithm_); }

  // Updating or finishing a finished (or moved-from) hasher is a programming
  // error and stops the process.
  void update(ByteView bytes) noexcept;
  // Writes the digest; output must be exactly digest_size() bytes.
  void finish(MutableByteView output) noexcept;
  [[nodiscard]] Bytes finish();

 private:
  struct State;
  HashAlgorithm algorithm_;
  std::unique_ptr<State> state_;
};

}  // namespace tuq::crypto

/*
 * Supplies random bytes from two sources behind RandomSource: OpenSSL's generator, and a
 * repeatable stream computed from a seed. The helpers that return a buffer size it and hand it to
 * the virtual fill, so a source has only fill to write. DeterministicRandom hashes its seed with a
 * counter into blocks and hands out their bytes in order.
 */
#include "tuq/crypto/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tuq::crypto {
namespace {

class SystemRandom final : public RandomSource {
 public:
  void fill(MutableByteView out) override {
    // RAND_bytes takes an int length; draw large requests in pieces.
    constexpr std::size_t max_piece = static_cast<std::size_t>(std::numeric_limits<int>::max());
    while (!out.empty()) {
      std::size_t piece = std::min(out.size(), max_piece);
      if (RAND_bytes(out.data(), static_cast<int>(piece)) != 1) {
        // fill has no way to report a failure, so the process ends rather than go on with an
        // unfilled buffer.
        std::fputs("fatal: the system random source failed\n", stderr);
        std::abort();
      }
      out = out.subspan(piece);
    }
  }
};

}  // namespace

SecretBytes RandomSource::secret_bytes(std::size_t size) {
  SecretBytes value(size);
  fill(value.mutable_view());
  return value;
}

Bytes RandomSource::bytes(std::size_t size) {
  Bytes value(size);
  fill(value);
  return value;
}

RandomSource& system_random() noexcept {
  static SystemRandom source;
  return source;
}

DeterministicRandom::DeterministicRandom(ByteView seed) : seed_(seed) {}

DeterministicRandom::DeterministicRandom(std::uint64_t seed) : seed_(8) {
  // Least significant byte first: seed 0x0102 becomes 02 01 and six zero bytes.
  for (std::size_t i = 0; i < 8; ++i) seed_[i] = static_cast<std::uint8_t>(seed >> (8 * i));
}

void DeterministicRandom::refill() {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, seed_.data(), seed_.size());
  std::uint8_t counter[8];
  for (std::size_t i = 0; i < 8; ++i) counter[i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
  SHA256_Update(&ctx, counter, sizeof counter);
  SHA256_Final(block_.data(), &ctx);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  ++counter_;
  used_ = 0;
}

void DeterministicRandom::fill(MutableByteView out) {
  while (!out.empty()) {
    if (used_ == block_.size()) refill();
    // Leftover bytes carry over: from a fresh 32-byte block, a fill of 20 and another of 20 take
    // 12 from that block and 8 from the next, just as one fill of 40 would.
    std::size_t take = std::min(out.size(), block_.size() - used_);
    std::copy_n(block_.data() + used_, take, out.begin());
    used_ += take;
    out = out.subspan(take);
  }
}

}  // namespace tuq::crypto

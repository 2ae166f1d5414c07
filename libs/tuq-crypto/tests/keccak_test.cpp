#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>

#include "keccak_internal.hpp"
#include "tuq/crypto/keccak.hpp"

namespace tuq::crypto {
namespace {

Bytes openssl_digest(const EVP_MD* md, ByteView input, std::size_t out_size, bool xof) {
  Bytes out(out_size);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, input.data(), input.size());
  if (xof) {
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
  } else {
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &length);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// Our sponge must agree with OpenSSL's for inputs and outputs that cross block
// boundaries, however the input and the output are split into calls.
TEST(KeccakSponge, AgreesWithOpenSslAcrossBlockBoundaries) {
  struct Case {
    const char* name;
    KeccakSponge::Function function;
    const EVP_MD* md;
    std::size_t out_size;
    bool xof;
  };
  const Case cases[] = {
      {"SHA3-256", KeccakSponge::Function::Sha3_256, EVP_sha3_256(), 32, false},
      {"SHA3-512", KeccakSponge::Function::Sha3_512, EVP_sha3_512(), 64, false},
      {"SHAKE128", KeccakSponge::Function::Shake128, EVP_shake128(), 1000, true},
      {"SHAKE256", KeccakSponge::Function::Shake256, EVP_shake256(), 1000, true},
  };
  for (const Case& c : cases) {
    for (std::size_t length : {0u, 1u, 71u, 72u, 135u, 136u, 167u, 168u, 169u, 500u}) {
      Bytes input(length);
      for (std::size_t i = 0; i < length; ++i) input[i] = static_cast<std::uint8_t>(i * 7 + 1);
      KeccakSponge sponge(c.function);
      std::size_t half = length / 3;
      sponge.absorb(ByteView(input).first(half));
      sponge.absorb(ByteView(input).subspan(half));
      Bytes out(c.out_size);
      std::size_t split = c.out_size / 3 + 1;
      sponge.squeeze(MutableByteView(out).first(split));
      sponge.squeeze(MutableByteView(out).subspan(split));
      EXPECT_EQ(out, openssl_digest(c.md, input, c.out_size, c.xof)) << c.name << " input length " << length;
    }
  }
}

// SHAKE128 of the empty message, squeezed block after block, is the
// permutation applied over and over to the padded empty block. Every form of
// the permutation that this processor runs must give OpenSSL's blocks, and in
// all 25 lanes the portable form's (the sponge test above holds only the form
// in use). A form the processor cannot run is named in the output, not passed
// over silently.
TEST(KeccakPermutation, EveryFormThatRunsHereGivesShake128sBlocks) {
  constexpr std::size_t blocks = 64;
  constexpr std::size_t rate_lanes = 168 / 8;
  const Bytes expected = openssl_digest(EVP_shake128(), {}, blocks * rate_lanes * 8, true);
  const std::span<const internal::KeccakPermutation> permutations = internal::keccak_permutations();
  ASSERT_FALSE(permutations.empty());
  ASSERT_STREQ(permutations[0].name, "portable");
  std::array<std::uint64_t, 25> padded{};
  padded[0] = 0x1f;
  padded[rate_lanes - 1] = 0x80ULL << 56;
  for (const internal::KeccakPermutation& permutation : permutations) {
    SCOPED_TRACE(permutation.name);
    if (!permutation.runs_here()) {
      std::printf("the %s Keccak permutation does not run on this processor and is not checked\n", permutation.name);
      continue;
    }
    std::array<std::uint64_t, 25> portable = padded;
    std::array<std::uint64_t, 25> state = padded;
    for (std::size_t block = 0; block < blocks; ++block) {
      permutations[0].permute(portable);
      permutation.permute(state);
      ASSERT_EQ(state, portable) << "block " << block;
      for (std::size_t lane = 0; lane < rate_lanes; ++lane) {
        std::uint64_t lane_of_output = 0;
        for (std::size_t byte = 0; byte < 8; ++byte) {
          lane_of_output |= std::uint64_t{expected[(block * rate_lanes + lane) * 8 + byte]} << (8 * byte);
        }
        ASSERT_EQ(state[lane], lane_of_output) << "block " << block << " lane " << lane;
      }
    }
  }
}

}  // namespace
}  // namespace tuq::crypto

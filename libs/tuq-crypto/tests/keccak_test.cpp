#include <gtest/gtest.h>
#include <openssl/evp.h>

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

}  // namespace
}  // namespace tuq::crypto

/*
 * Derives keys with HKDF: extract condenses input key material into a pseudo-random key, and
 * expand stretches that key to the wanted length, bound to info. hkdf() runs both in order.
 * Expansion keys one HMAC context and duplicates it for each block. A length over the limit or a
 * short key is refused by return value, while an OpenSSL failure aborts.
 */
#include "tuq/crypto/hkdf.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tuq/crypto/hmac.hpp"
#include "fatal.hpp"

namespace tuq::crypto {
namespace {

struct MacContextFree {
  void operator()(EVP_MAC_CTX* context) const noexcept { EVP_MAC_CTX_free(context); }
};
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextFree>;

// One keyed HMAC context reused for every block of the expansion. Its key
// copy is cleansed by OpenSSL when the context is freed.
MacContext keyed_hmac(HashAlgorithm algorithm, ByteView key) noexcept {
  // Fetched once, on first use, and kept for the life of the process.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) fatal("HMAC is not available");
  MacContext context(EVP_MAC_CTX_new(mac));
  // The parameter constructor takes non-const char pointers, hence the local arrays; a size of 0
  // makes it measure the string itself.
  char sha256_name[] = "SHA256";
  char sha512_name[] = "SHA512";
  char digest_key[] = "digest";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(digest_key, algorithm == HashAlgorithm::Sha256 ? sha256_name : sha512_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // EVP_MAC_init reads a null key pointer as no key supplied, so an empty key still needs a real
  // address.
  static constexpr std::uint8_t empty_key = 0;
  if (!context || EVP_MAC_init(context.get(), key.empty() ? &empty_key : key.data(), key.size(), params) != 1) {
    fatal("HMAC could not start");
  }
  return context;
}

}  // namespace

SecretBytes hkdf_extract(HashAlgorithm algorithm, ByteView salt, ByteView input_key_material) {
  SecretBytes pseudo_random_key(digest_size(algorithm));
  // HKDF replaces a missing salt with zeros of digest length. The salt is the HMAC key and the
  // input key material is the message.
  const SecretBytes zero_salt(digest_size(algorithm));
  hmac(algorithm, salt.empty() ? zero_salt.view() : salt, input_key_material, pseudo_random_key.mutable_view());
  return pseudo_random_key;
}

bool hkdf_expand(HashAlgorithm algorithm, ByteView pseudo_random_key, ByteView info, MutableByteView output) noexcept {
  const std::size_t hash_size = digest_size(algorithm);
  if (output.size() > hkdf_max_output_size(algorithm) || pseudo_random_key.size() < hash_size) {
    // A refused call clears the buffer, so a caller that ignores the result does not use stale
    // bytes as a key.
    wipe(output);
    return false;
  }
  MacContext key = keyed_hmac(algorithm, pseudo_random_key);
  SecretArray<64> block;
  // Zero for the first round, since no block precedes it; later rounds feed the whole previous
  // block back in.
  std::size_t previous_size = 0;
  std::size_t written = 0;
  // The counter is one byte, so the size limit must keep this to 255 blocks. With SHA-256 and 42
  // bytes wanted, block 1 supplies 32 and block 2 the last 10. An empty output skips the loop and
  // succeeds.
  for (std::uint8_t counter = 1; written < output.size(); ++counter) {
    MacContext context(EVP_MAC_CTX_dup(key.get()));
    std::size_t block_size = 0;
    if (!context || EVP_MAC_update(context.get(), block.data(), previous_size) != 1 ||
        EVP_MAC_update(context.get(), info.data(), info.size()) != 1 ||
        EVP_MAC_update(context.get(), &counter, 1) != 1 ||
        EVP_MAC_final(context.get(), block.data(), &block_size, block.size()) != 1 || block_size != hash_size) {
      fatal("HMAC failed");
    }
    const std::size_t take = std::min(hash_size, output.size() - written);
    std::copy_n(block.data(), take, output.data() + written);
    written += take;
    previous_size = hash_size;
  }
  return true;
}

std::optional<SecretBytes> hkdf_expand(HashAlgorithm algorithm, ByteView pseudo_random_key, ByteView info,
                                       std::size_t output_size) {
  // Tested before the allocation, so an oversized request reserves no memory.
  if (output_size > hkdf_max_output_size(algorithm)) return std::nullopt;
  SecretBytes out(output_size);
  if (!hkdf_expand(algorithm, pseudo_random_key, info, out.mutable_view())) return std::nullopt;
  return out;
}

std::optional<SecretBytes> hkdf(HashAlgorithm algorithm, ByteView salt, ByteView input_key_material, ByteView info,
                                std::size_t output_size) {
  // The extracted key is exactly digest-sized and passes expand's length check, leaving an
  // oversized output_size as the reason for nullopt.
  const SecretBytes pseudo_random_key = hkdf_extract(algorithm, salt, input_key_material);
  return hkdf_expand(algorithm, pseudo_random_key, info, output_size);
}

}  // namespace tuq::crypto

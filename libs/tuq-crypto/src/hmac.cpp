/*
 * Computes a one-shot HMAC with SHA-256 or SHA-512, into a caller's buffer or a new one. Wrong
 * sizes and OpenSSL failures abort the process, so there is no error to check.
 */
#include "tuq/crypto/hmac.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace tuq::crypto {

void hmac(HashAlgorithm algorithm, ByteView key, ByteView message, MutableByteView output) noexcept {
  const EVP_MD* md = algorithm == HashAlgorithm::Sha256 ? EVP_sha256() : EVP_sha512();
  unsigned int written = 0;
  // HMAC() with an output buffer keeps no state of its own beyond the call.
  static constexpr std::uint8_t empty_key = 0;
  const void* key_data = key.empty() ? &empty_key : key.data();
  // The size tests run first: HMAC() takes the key length as an int and is not told how long the
  // output buffer is.
  if (output.size() != digest_size(algorithm) || key.size() > static_cast<std::size_t>(INT_MAX) ||
      HMAC(md, key_data, static_cast<int>(key.size()), message.data(), message.size(), output.data(), &written) ==
          nullptr ||
      written != output.size()) {
    std::fputs("fatal: HMAC failed\n", stderr);
    std::abort();
  }
}

Bytes hmac(HashAlgorithm algorithm, ByteView key, ByteView message) {
  Bytes out(digest_size(algorithm));
  hmac(algorithm, key, message, out);
  return out;
}

}  // namespace tuq::crypto

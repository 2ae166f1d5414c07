#include "tuq/crypto/aead.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "vector_state.hpp"

namespace tuq::crypto::chacha20poly1305 {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// OpenSSL's update calls take int lengths; longer inputs are fed in pieces.
constexpr std::size_t max_piece = INT_MAX / 2;

bool feed(EVP_CIPHER_CTX* context, ByteView input, std::uint8_t* output) noexcept {
  while (!input.empty()) {
    const std::size_t piece = input.size() < max_piece ? input.size() : max_piece;
    int written = 0;
    if (EVP_CipherUpdate(context, output, &written, input.data(), static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece) {
      return false;
    }
    input = input.subspan(piece);
    if (output != nullptr) output += piece;
  }
  return true;
}

CipherContext start(const Key& key, const Nonce& nonce, bool encrypt) noexcept {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context || EVP_CipherInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data(),
                                    encrypt ? 1 : 0) != 1) {
    return nullptr;
  }
  return context;
}

}  // namespace

bool seal(const Key& key, const Nonce& nonce, ByteView associated_data, ByteView plaintext,
          MutableByteView output) noexcept {
  if (output.size() != plaintext.size() + tag_size) return false;
  CipherContext context = start(key, nonce, true);
  // A stream cipher writes nothing at the end; the buffer only keeps the call well-formed.
  std::uint8_t final_block[16];
  int final_written = 0;
  const bool sealed = context && feed(context.get(), associated_data, nullptr) &&
                      feed(context.get(), plaintext, output.data()) &&
                      EVP_CipherFinal_ex(context.get(), final_block, &final_written) == 1 &&
                      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_size),
                                          output.data() + plaintext.size()) == 1;
  clear_upper_vector_state();
  if (!sealed) wipe(output);
  return sealed;
}

std::optional<Bytes> seal(const Key& key, const Nonce& nonce, ByteView associated_data, ByteView plaintext) {
  Bytes out(plaintext.size() + tag_size);
  if (!seal(key, nonce, associated_data, plaintext, out)) return std::nullopt;
  return out;
}

bool open(const Key& key, const Nonce& nonce, ByteView associated_data, ByteView ciphertext,
          MutableByteView output) noexcept {
  if (ciphertext.size() < tag_size || output.size() != ciphertext.size() - tag_size) {
    wipe(output);
    return false;
  }
  const ByteView body = ciphertext.first(ciphertext.size() - tag_size);
  std::uint8_t tag[tag_size];
  for (std::size_t i = 0; i < tag_size; ++i) tag[i] = ciphertext[body.size() + i];
  CipherContext context = start(key, nonce, false);
  // A stream cipher writes nothing at the end; the buffer only keeps the call well-formed.
  std::uint8_t final_block[16];
  int final_written = 0;
  // The tag is checked in constant time inside the final call.
  const bool opened = context &&
                      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_size), tag) == 1 &&
                      feed(context.get(), associated_data, nullptr) && feed(context.get(), body, output.data()) &&
                      EVP_CipherFinal_ex(context.get(), final_block, &final_written) == 1;
  clear_upper_vector_state();
  if (!opened) {
    ERR_clear_error();
    wipe(output);
  }
  return opened;
}

std::optional<SecretBytes> open(const Key& key, const Nonce& nonce, ByteView associated_data, ByteView ciphertext) {
  if (ciphertext.size() < tag_size) return std::nullopt;
  SecretBytes out(ciphertext.size() - tag_size);
  if (!open(key, nonce, associated_data, ciphertext, out.mutable_view())) return std::nullopt;
  return out;
}

}  // namespace tuq::crypto::chacha20poly1305

#include "tuq/crypto/aead.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <utility>

#include "vector_state.hpp"

namespace tuq::crypto::chacha20poly1305 {
namespace {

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

}  // namespace

Context::~Context() {
  // Freeing clears the provider's state, key and Poly1305 key included.
  EVP_CIPHER_CTX_free(context_);
}

Context::Context(Context&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      key_(std::exchange(other.key_, Key())),
      keyed_(std::exchange(other.keyed_, false)) {}

Context& Context::operator=(Context&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(context_);
    context_ = std::exchange(other.context_, nullptr);
    key_ = std::exchange(other.key_, Key());
    keyed_ = std::exchange(other.keyed_, false);
  }
  return *this;
}

bool Context::start(const Key& key, const Nonce& nonce, bool encrypt) noexcept {
  if (context_ == nullptr) {
    // The cipher is looked up once, here; later messages keep it.
    EVP_CIPHER_CTX* made = EVP_CIPHER_CTX_new();
    if (made == nullptr || EVP_CipherInit_ex(made, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, 1) != 1) {
      EVP_CIPHER_CTX_free(made);
      return false;
    }
    context_ = made;
  }
  // The chunks of a file share one key: a message with the key the context
  // already holds gives only its nonce, as `openssl speed` does, and the
  // provider neither sets the key up again nor asks for its length. The
  // comparison takes the same time whatever the keys.
  if (keyed_ && key_ == key) {
    return EVP_CipherInit_ex(context_, nullptr, nullptr, nullptr, nonce.data(), encrypt ? 1 : 0) == 1;
  }
  keyed_ = false;
  if (EVP_CipherInit_ex(context_, nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1) return false;
  key_ = key;
  keyed_ = true;
  return true;
}

bool Context::seal(const Key& key, const Nonce& nonce, ByteView associated_data, ByteView plaintext,
                   MutableByteView output) noexcept {
  if (output.size() != plaintext.size() + tag_size) return false;
  // A stream cipher writes nothing at the end; the buffer only keeps the call well-formed.
  std::uint8_t final_block[16];
  int final_written = 0;
  const bool sealed = start(key, nonce, true) && feed(context_, associated_data, nullptr) &&
                      feed(context_, plaintext, output.data()) &&
                      EVP_CipherFinal_ex(context_, final_block, &final_written) == 1 &&
                      EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_size),
                                          output.data() + plaintext.size()) == 1;
  clear_upper_vector_state();
  if (!sealed) {
    ERR_clear_error();
    wipe(output);
  }
  return sealed;
}

bool Context::open(const Key& key, const Nonce& nonce, ByteView associated_data, ByteView ciphertext,
                   MutableByteView output) noexcept {
  if (ciphertext.size() < tag_size || output.size() != ciphertext.size() - tag_size) {
    wipe(output);
    return false;
  }
  const ByteView body = ciphertext.first(ciphertext.size() - tag_size);
  std::uint8_t tag[tag_size];
  for (std::size_t i = 0; i < tag_size; ++i) tag[i] = ciphertext[body.size() + i];
  // A stream cipher writes nothing at the end; the buffer only keeps the call well-formed.
  std::uint8_t final_block[16];
  int final_written = 0;
  // The tag is checked in constant time inside the final call.
  const bool opened = start(key, nonce, false) &&
                      EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_size), tag) == 1 &&
                      feed(context_, associated_data, nullptr) && feed(context_, body, output.data()) &&
                      EVP_CipherFinal_ex(context_, final_block, &final_written) == 1;
  clear_upper_vector_state();
  if (!opened) {
    ERR_clear_error();
    wipe(output);
  }
  return opened;
}

// A message on its own: the context is freed, and its key state wiped, on return.
bool seal(const Key& key, const Nonce& nonce, ByteView associated_data, ByteView plaintext,
          MutableByteView output) noexcept {
  return Context().seal(key, nonce, associated_data, plaintext, output);
}

std::optional<Bytes> seal(const Key& key, const Nonce& nonce, ByteView associated_data, ByteView plaintext) {
  Bytes out(plaintext.size() + tag_size);
  if (!seal(key, nonce, associated_data, plaintext, out)) return std::nullopt;
  return out;
}

bool open(const Key& key, const Nonce& nonce, ByteView associated_data, ByteView ciphertext,
          MutableByteView output) noexcept {
  return Context().open(key, nonce, associated_data, ciphertext, output);
}

std::optional<SecretBytes> open(const Key& key, const Nonce& nonce, ByteView associated_data, ByteView ciphertext) {
  if (ciphertext.size() < tag_size) return std::nullopt;
  SecretBytes out(ciphertext.size() - tag_size);
  if (!open(key, nonce, associated_data, ciphertext, out.mutable_view())) return std::nullopt;
  return out;
}

}  // namespace tuq::crypto::chacha20poly1305

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/secret.hpp"

// ChaCha20-Poly1305 (RFC 8439). A ciphertext is the encrypted bytes followed
// by the 16-byte tag.

struct evp_cipher_ctx_st;

namespace tuq::crypto::chacha20poly1305 {

constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

using Key = SecretArray<key_size>;
using Nonce = std::array<std::uint8_t, nonce_size>;

// Writes plaintext.size() + tag_size bytes to output, which must have exactly
// that size and may not overlap the plaintext except exactly (in place).
// False only on an internal failure of the cipher (or a wrong output size).
bool seal(const Key& key, const Nonce& nonce, ByteView associated_data, ByteView plaintext,
          MutableByteView output) noexcept;
std::optional<Bytes> seal(const Key& key, const Nonce& nonce, ByteView associated_data, ByteView plaintext);

// Writes ciphertext.size() - tag_size bytes to output, which must have exactly
// that size. False when the ciphertext is shorter than a tag or does not
// authenticate; output is then wiped.
bool open(const Key& key, const Nonce& nonce, ByteView associated_data, ByteView ciphertext,
          MutableByteView output) noexcept;
std::optional<SecretBytes> open(const Key& key, const Nonce& nonce, ByteView associated_data, ByteView ciphertext);

// One cipher context for many messages in turn, with the results of the free
// functions. Making, setting up and freeing a context costs a tenth of the
// cipher's own time for a 64 KiB chunk; a context kept for the chunks of a
// file is set up once, and each message then only takes its nonce, and its
// key when that differs from the last message's. One thread at a time. Set
// up on first use; the key state it holds is wiped when it is freed, with
// the context.
class Context {
 public:
  Context() noexcept = default;
  ~Context();
  Context(Context&& other) noexcept;
  Context& operator=(Context&& other) noexcept;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool seal(const Key& key, const Nonce& nonce, ByteView associated_data, ByteView plaintext,
            MutableByteView output) noexcept;
  bool open(const Key& key, const Nonce& nonce, ByteView associated_data, ByteView ciphertext,
            MutableByteView output) noexcept;

 private:
  // Starts a message; false when the context cannot be made or set up.
  bool start(const Key& key, const Nonce& nonce, bool encrypt) noexcept;

  evp_cipher_ctx_st* context_ = nullptr;
  // The key the context holds, once it holds one.
  Key key_;
  bool keyed_ = false;
};

}  // namespace tuq::crypto::chacha20poly1305

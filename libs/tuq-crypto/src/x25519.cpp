#include "tuq/crypto/x25519.hpp"

#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

#include "openssl_handles.hpp"

namespace tuq::crypto::x25519 {
namespace {

openssl::Pkey secret_pkey(const SecretKey& secret_key) noexcept {
  return openssl::Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret_key.data(), secret_key_size));
}

}  // namespace

PublicKey public_key(const SecretKey& secret_key) {
  PublicKey out{};
  const openssl::Pkey key = secret_pkey(secret_key);
  std::size_t size = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size) != 1 || size != out.size()) {
    std::fputs("fatal: X25519 public key could not be computed\n", stderr);
    std::abort();
  }
  return out;
}

namespace {

// Where peer keys are made from their bytes: one X25519 public key per
// thread, made once and given each peer's bytes in place (making a key from
// bytes costs a twentieth of an agreement, setting its bytes next to
// nothing). A derivation takes its own reference to the key and is freed
// before the next peer's bytes are set, so none sees another's. It holds
// public values only.
class PeerKeys {
 public:
  [[nodiscard]] EVP_PKEY* take(ByteView public_key) {
    if (held_ && EVP_PKEY_set1_encoded_public_key(held_.get(), public_key.data(), public_key.size()) == 1) {
      return held_.get();
    }
    ERR_clear_error();
    held_ = openssl::Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()));
    return held_.get();
  }

 private:
  openssl::Pkey held_;
};

PeerKeys& peer_keys() {
  thread_local PeerKeys instance;
  return instance;
}

// A derivation context for `own`, ready for a peer.
openssl::PkeyContext derivation(EVP_PKEY* own) {
  openssl::PkeyContext context(EVP_PKEY_CTX_new(own, nullptr));
  if (context && EVP_PKEY_derive_init(context.get()) != 1) context.reset();
  return context;
}

// `ready` is a derivation context for the own key, which this copies rather
// than changes.
std::optional<SharedSecret> derive(EVP_PKEY_CTX* ready, ByteView peer_public_key) {
  if (ready == nullptr || peer_public_key.size() != public_key_size) return std::nullopt;
  EVP_PKEY* peer = peer_keys().take(peer_public_key);
  const openssl::PkeyContext context(peer != nullptr ? EVP_PKEY_CTX_dup(ready) : nullptr);
  SharedSecret out;
  std::size_t size = out.size();
  // OpenSSL itself refuses an all-zero result; the check below keeps that
  // guarantee whatever the library version does.
  if (!context || EVP_PKEY_derive_set_peer_ex(context.get(), peer, 0) != 1 ||
      EVP_PKEY_derive(context.get(), out.data(), &size) != 1 || size != out.size()) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::uint8_t any_bit = 0;
  for (std::size_t i = 0; i < out.size(); ++i) any_bit = static_cast<std::uint8_t>(any_bit | out.data()[i]);
  if (any_bit == 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<SharedSecret> shared_secret(const SecretKey& secret_key, const PublicKey& peer_public_key) {
  // Building the key from the private bytes alone computes its public key too.
  const openssl::Pkey own = secret_pkey(secret_key);
  if (!own) return std::nullopt;
  return derive(derivation(own.get()).get(), peer_public_key);
}

std::optional<SharedSecret> shared_secret(const SecretKey& secret_key, ByteView peer_public_key) {
  if (peer_public_key.size() != public_key_size) return std::nullopt;
  PublicKey peer{};
  for (std::size_t i = 0; i < peer.size(); ++i) peer[i] = peer_public_key[i];
  return shared_secret(secret_key, peer);
}

// The key and a derivation context set up for it once.
struct KeyPair::Handle {
  openssl::Pkey key;
  openssl::PkeyContext derivation;
};

KeyPair::KeyPair(const SecretKey& secret_key) : handle_(std::make_unique<Handle>()) {
  handle_->key = secret_pkey(secret_key);
  std::size_t size = public_key_.size();
  if (!handle_->key || EVP_PKEY_get_raw_public_key(handle_->key.get(), public_key_.data(), &size) != 1 ||
      size != public_key_.size()) {
    std::fputs("fatal: X25519 public key could not be computed\n", stderr);
    std::abort();
  }
  handle_->derivation = derivation(handle_->key.get());
}

KeyPair::~KeyPair() = default;
KeyPair::KeyPair(KeyPair&& other) noexcept = default;
KeyPair& KeyPair::operator=(KeyPair&& other) noexcept = default;

std::optional<SharedSecret> KeyPair::shared_secret(ByteView peer_public_key) const {
  if (!handle_) return std::nullopt;
  return derive(handle_->derivation.get(), peer_public_key);
}

}  // namespace tuq::crypto::x25519

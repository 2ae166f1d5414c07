/*
 * Computes SHA-2 digests through OpenSSL and SHA-3 and SHAKE through KeccakSponge. The free
 * functions hash a whole message in one call, while Hasher takes it in pieces through update() and
 * ends with one finish(). Hasher owns an OpenSSL context through state_, and a null state_ marks
 * an object that was finished or moved from. OpenSSL failures and misuse of a Hasher end the
 * process through fatal() instead of returning an error.
 */
#include "tuq/crypto/hash.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "tuq/crypto/keccak.hpp"
#include "fatal.hpp"

namespace tuq::crypto {
namespace {

const EVP_MD* message_digest(HashAlgorithm algorithm) noexcept {
  // Anything other than Sha256 is hashed with SHA-512.
  return algorithm == HashAlgorithm::Sha256 ? EVP_sha256() : EVP_sha512();
}

// One-shot digests cannot fail short of a broken library, which is not a
// condition a caller could recover from.
void digest(const EVP_MD* md, ByteView message, MutableByteView output) noexcept {
  // OpenSSL reports the length only after writing, so callers must size the output to the digest
  // beforehand; the comparison then confirms the two agree.
  unsigned int written = 0;
  if (EVP_Digest(message.data(), message.size(), output.data(), &written, md, nullptr) != 1 ||
      written != output.size()) {
    fatal("message digest failed");
  }
}

// N is the caller's choice and is not compared with the function, so each caller must pair them:
// 32 with Sha3_256, 64 with Sha3_512.
template <std::size_t N>
std::array<std::uint8_t, N> keccak_digest(KeccakSponge::Function function, ByteView message) noexcept {
  std::array<std::uint8_t, N> out{};
  KeccakSponge sponge(function);
  sponge.absorb(message);
  sponge.squeeze(out);
  return out;
}

// The output length does not enter the computation, so for one message a 16-byte result equals the
// first 16 bytes of a 32-byte result.
void keccak_xof(KeccakSponge::Function function, ByteView message, MutableByteView output) noexcept {
  KeccakSponge sponge(function);
  sponge.absorb(message);
  sponge.squeeze(output);
}

}  // namespace

Sha256Digest sha256(ByteView message) noexcept {
  Sha256Digest out{};
  digest(EVP_sha256(), message, out);
  return out;
}

Sha512Digest sha512(ByteView message) noexcept {
  Sha512Digest out{};
  digest(EVP_sha512(), message, out);
  return out;
}

Bytes hash(HashAlgorithm algorithm, ByteView message) {
  Bytes out(digest_size(algorithm));
  digest(message_digest(algorithm), message, out);
  return out;
}

Sha3_256Digest sha3_256(ByteView message) noexcept {
  return keccak_digest<32>(KeccakSponge::Function::Sha3_256, message);
}

Sha3_512Digest sha3_512(ByteView message) noexcept {
  return keccak_digest<64>(KeccakSponge::Function::Sha3_512, message);
}

void shake128(ByteView message, MutableByteView output) noexcept {
  keccak_xof(KeccakSponge::Function::Shake128, message, output);
}

void shake256(ByteView message, MutableByteView output) noexcept {
  keccak_xof(KeccakSponge::Function::Shake256, message, output);
}

Bytes shake128(ByteView message, std::size_t output_size) {
  Bytes out(output_size);
  shake128(message, out);
  return out;
}

Bytes shake256(ByteView message, std::size_t output_size) {
  Bytes out(output_size);
  shake256(message, out);
  return out;
}

// OpenSSL's SHA-2 contexts are cleansed when freed, so freeing is wiping.
struct Hasher::State {
  EVP_MD_CTX* context = nullptr;
  // Freeing a null context does nothing, so a State whose allocation failed can still be
  // destroyed.
  ~State() { EVP_MD_CTX_free(context); }
};

Hasher::Hasher(HashAlgorithm algorithm) : algorithm_(algorithm), state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, message_digest(algorithm), nullptr) != 1) {
    fatal("message digest could not start");
  }
}

// Defaulted here because unique_ptr needs the complete State to destroy it. Moving leaves the
// source's state_ null, and a later update() or finish() on it is fatal.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&& other) noexcept = default;
Hasher& Hasher::operator=(Hasher&& other) noexcept = default;

// Copies the running digest, so both objects can go on separately from a common prefix. Copying a
// finished Hasher gives another finished one.
Hasher::Hasher(const Hasher& other) : algorithm_(other.algorithm_) {
  if (!other.state_) return;
  state_ = std::make_unique<State>();
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr || EVP_MD_CTX_copy_ex(state_->context, other.state_->context) != 1) {
    fatal("message digest could not be copied");
  }
}

Hasher& Hasher::operator=(const Hasher& other) {
  // The copy is built completely as a temporary and then moved in, which releases the old context.
  if (this != &other) *this = Hasher(other);
  return *this;
}

void Hasher::update(ByteView bytes) noexcept {
  if (!state_) fatal("hasher used after it was finished");
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) fatal("message digest update failed");
}

void Hasher::finish(MutableByteView output) noexcept {
  if (!state_) fatal("hasher used after it was finished");
  // Checked before OpenSSL writes, since EVP_DigestFinal_ex is not told the buffer's length.
  if (output.size() != digest_size()) fatal("digest buffer has the wrong size");
  unsigned int written = 0;
  if (EVP_DigestFinal_ex(state_->context, output.data(), &written) != 1 || written != output.size()) {
    fatal("message digest failed");
  }
  // Frees the context and marks the object finished, so a second finish() or a late update() stops
  // at the null check.
  state_.reset();
}

Bytes Hasher::finish() {
  Bytes out(digest_size());
  finish(out);
  return out;
}

}  // namespace tuq::crypto

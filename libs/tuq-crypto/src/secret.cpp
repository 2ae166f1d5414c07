#include "tuq/crypto/secret.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <utility>

namespace tuq::crypto {

// glibc's explicit_bzero is a memset the compiler may not drop as a dead
// store: a page's pixels or a parser's 4 KiB buffer is wiped at memset's
// speed, two to four times OPENSSL_cleanse's, which clears 8 bytes a step.
void wipe(MutableByteView bytes) noexcept {
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

bool compare_bytes_ct(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes::SecretBytes(std::size_t size) : data_(size ? new std::uint8_t[size]() : nullptr), size_(size) {}

SecretBytes SecretBytes::for_overwrite(std::size_t size) {
  SecretBytes bytes;
  bytes.data_ = size ? new std::uint8_t[size] : nullptr;
  bytes.size_ = size;
  return bytes;
}

SecretBytes::SecretBytes(ByteView bytes) : SecretBytes(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

SecretBytes::~SecretBytes() { release(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretBytes::append(ByteView bytes) {
  if (bytes.empty()) return;
  SecretBytes grown(size_ + bytes.size());
  if (size_) std::memcpy(grown.data_, data_, size_);
  std::memcpy(grown.data_ + size_, bytes.data(), bytes.size());
  *this = std::move(grown);
}

void SecretBytes::clear() noexcept { release(); }

void SecretBytes::release() noexcept {
  if (data_) {
    wipe(MutableByteView(data_, size_));
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

}  // namespace tuq::crypto

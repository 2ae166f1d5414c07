#pragma once

#include <cstddef>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/secret.hpp"

namespace tuq::core::detail {

// A plaintext buffer, wiped when released: it holds what the file protects.
struct WipedBuffer {
  WipedBuffer() = default;
  explicit WipedBuffer(std::size_t size) : bytes(size) {}
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { crypto::wipe(bytes); }
  crypto::Bytes bytes;
};

}  // namespace tuq::core::detail

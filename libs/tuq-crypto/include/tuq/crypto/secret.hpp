#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tuq/crypto/bytes.hpp"

namespace tuq::crypto {

// Wipes memory in a way the compiler may not drop.
void wipe(MutableByteView bytes) noexcept;

// Constant-time equality of two byte strings. Strings of different lengths are
// unequal; the length itself is not secret.
bool compare_bytes_ct(ByteView a, ByteView b) noexcept;

// A heap buffer for secrets (keys, seeds, shares, passwords) that is wiped
// whenever its storage is released: on destruction, on assignment and on resize.
// Copying is explicit so that a secret is never duplicated by accident.
class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(ByteView bytes);
  ~SecretBytes();

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  [[nodiscard]] SecretBytes clone() const { return SecretBytes(view()); }

  [[nodiscard]] std::uint8_t* data() noexcept { return data_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  [[nodiscard]] ByteView view() const noexcept { return {data_, size_}; }
  [[nodiscard]] MutableByteView mutable_view() noexcept { return {data_, size_}; }
  operator ByteView() const noexcept { return view(); }  // secrets read as views

  std::uint8_t& operator[](std::size_t index) noexcept { return data_[index]; }
  const std::uint8_t& operator[](std::size_t index) const noexcept { return data_[index]; }

  // Appends bytes, moving the old contents to a new allocation and wiping the old one.
  void append(ByteView bytes);
  void clear() noexcept;

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    return compare_bytes_ct(a.view(), b.view());
  }

 private:
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A fixed-size secret kept inline (seeds, derived keys), wiped on destruction.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() noexcept = default;
  explicit SecretArray(ByteView bytes) noexcept {
    for (std::size_t i = 0; i < N && i < bytes.size(); ++i) bytes_[i] = bytes[i];
  }
  ~SecretArray() { wipe(bytes_); }
  SecretArray(const SecretArray& other) noexcept = default;
  SecretArray& operator=(const SecretArray& other) noexcept = default;

  static constexpr std::size_t size() noexcept { return N; }
  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_; }
  [[nodiscard]] ByteView view() const noexcept { return {bytes_, N}; }
  [[nodiscard]] MutableByteView mutable_view() noexcept { return {bytes_, N}; }
  operator ByteView() const noexcept { return view(); }  // secrets read as views

  friend bool operator==(const SecretArray& a, const SecretArray& b) noexcept {
    return compare_bytes_ct(a.view(), b.view());
  }

 private:
  std::uint8_t bytes_[N] = {};
};

}  // namespace tuq::crypto

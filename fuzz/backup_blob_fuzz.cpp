// The backup-blob opener. Only the password opens a blob, and a refusal is
// never anything but InvalidKey or Decryption.

#include <string_view>

#include "fuzz_target.hpp"
#include "tuq/core/backup.hpp"

namespace {

constexpr std::string_view password = "fuzz password";

std::uint32_t u32_at(const std::uint8_t* data, std::size_t at) {
  return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
         static_cast<std::uint32_t>(data[at + 2]) << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
}

}  // namespace

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace tuq;
  // Accepted costs reach up to 1 GiB and ten passes by design; the fuzzer
  // keeps to cheap ones so that it explores the parsing rather than Argon2.
  if (size >= 20 && (u32_at(data, 8) > 256 || u32_at(data, 12) > 2)) return 0;
  auto body = core::open_backup_blob(crypto::as_bytes(password), {data, size});
  if (!body) {
    tuq_fuzz_require(body.error() == crypto::CryptoError::invalid_key() ||
                     body.error() == crypto::CryptoError::decryption());
    return 0;
  }
  tuq_fuzz_require(body->size() + 64 == size);
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  using namespace tuq;
  crypto::DeterministicRandom random(9);
  std::vector<std::vector<std::uint8_t>> seeds;
  for (std::string_view body : {std::string_view(""), std::string_view(R"({"account":"fuzz"})")}) {
    seeds.push_back(*core::seal_backup_blob(crypto::as_bytes(password), crypto::as_bytes(body), random, {8, 1, 1}));
  }
  return seeds;
}

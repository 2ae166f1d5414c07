// The release tool's secret key file: any bytes are refused or give a key
// whose fingerprint is 64 hex digits, and the key's own file reads back as
// the same key.

#include <string_view>

#include "fuzz_target.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/release/release.hpp"

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = tuq::release::read_secret_key(text);
  if (!key) {
    tuq_fuzz_require(!key.error().text.empty());
    return 0;
  }
  const std::string fingerprint = tuq::release::fingerprint_of(*key);
  tuq_fuzz_require(fingerprint.size() == 64 && fingerprint.find_first_not_of("0123456789abcdef") == std::string::npos);
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  tuq::crypto::DeterministicRandom random(std::uint64_t{3});
  auto pair = tuq::release::make_key_pair(random);
  tuq_fuzz_require(pair.has_value());
  auto again = tuq::release::read_secret_key(pair->secret_file);
  tuq_fuzz_require(again.has_value() && tuq::release::fingerprint_of(*again) == pair->fingerprint);
  const std::string& file = pair->secret_file;
  return {{file.begin(), file.end()}};
}

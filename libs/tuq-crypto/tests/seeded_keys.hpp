#pragma once

// Signing keys drawn from a seeded generator: the same seed gives the same
// key in every test that asks for it.

#include <cstdint>
#include <utility>

#include "tuq/crypto/keys.hpp"
#include "tuq/crypto/random.hpp"

namespace tuq::crypto {

inline SigningSecretKey make_key(KeyKind kind, std::uint64_t seed) {
  DeterministicRandom random(seed);
  return std::move(*generate_signing_secret_key(kind, random));
}

}  // namespace tuq::crypto

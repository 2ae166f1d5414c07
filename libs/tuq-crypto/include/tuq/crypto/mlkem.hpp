#pragma once

#include <cstddef>
#include <optional>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/secret.hpp"

// ML-KEM (FIPS 203), parameter sets ML-KEM-768 and ML-KEM-1024.
namespace tuq::crypto::mlkem {

enum class ParameterSet { MlKem768, MlKem1024 };

constexpr std::size_t seed_size = 32;     // d and z each
constexpr std::size_t message_size = 32;  // m of encapsulation
constexpr std::size_t shared_secret_size = 32;

constexpr std::size_t encapsulation_key_size(ParameterSet set) noexcept {
  return set == ParameterSet::MlKem768 ? 1184 : 1568;
}
constexpr std::size_t decapsulation_key_size(ParameterSet set) noexcept {
  return set == ParameterSet::MlKem768 ? 2400 : 3168;
}
constexpr std::size_t ciphertext_size(ParameterSet set) noexcept { return set == ParameterSet::MlKem768 ? 1088 : 1568; }

struct KeyPair {
  Bytes encapsulation_key;
  SecretBytes decapsulation_key;
};

struct Encapsulation {
  SecretArray<shared_secret_size> shared_secret;
  Bytes ciphertext;
};

// ML-KEM.KeyGen_internal(d, z); d and z are 32 bytes each (other lengths are a
// programming error and stop the process).
KeyPair keygen_internal(ParameterSet set, ByteView d, ByteView z);
// The same from the 64-byte seed form d || z of a key; nothing for any other length.
std::optional<KeyPair> keygen_from_seed(ParameterSet set, ByteView seed);

// The input checks of FIPS 203 section 7: the encapsulation-key modulus check
// (with its length), and the decapsulation-key hash check (with its length).
bool check_encapsulation_key(ParameterSet set, ByteView encapsulation_key) noexcept;
bool check_decapsulation_key(ParameterSet set, ByteView decapsulation_key) noexcept;

// ML-KEM.Encaps_internal(ek, m); nothing when ek fails its check or m is not 32 bytes.
std::optional<Encapsulation> encaps_internal(ParameterSet set, ByteView encapsulation_key, ByteView m);

// ML-KEM.Decaps with implicit rejection; nothing only when the inputs fail
// their length or decapsulation-key checks.
std::optional<SecretArray<shared_secret_size>> decaps(ParameterSet set, ByteView decapsulation_key,
                                                      ByteView ciphertext);

}  // namespace tuq::crypto::mlkem

#pragma once

#include <optional>

#include "tuq/crypto/mldsa.hpp"

// The message-representative (mu) level of ML-DSA, below the pure interface.
// Known-answer suites give some cases only as mu; nothing in the product signs
// or verifies a mu handed in from outside.
namespace tuq::crypto::mldsa::internal {

constexpr std::size_t mu_size = 64;

// mu = H(tr || M', 64) for the formatted message M'.
Bytes message_representative(const PublicKey& key, ByteView formatted_message);

// ML-DSA.Sign_internal from mu; nothing when mu or rnd has the wrong length.
std::optional<Bytes> sign_mu(const SecretKey& key, ByteView mu, ByteView rnd);

// ML-DSA.Verify_internal from mu.
bool verify_mu(const PublicKey& key, ByteView mu, ByteView signature);

}  // namespace tuq::crypto::mldsa::internal

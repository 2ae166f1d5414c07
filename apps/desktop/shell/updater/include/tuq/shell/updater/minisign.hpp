#pragma once

// Minisign signatures of update packages. Only the prehashed form is
// accepted: Ed25519 over the BLAKE2b-512 digest of the file (algorithm "ED"),
// never the legacy form over the raw file, so that verifying a package of any
// size is one pass over it. The trusted comment is covered by the second,
// global signature and may state which version was signed.
//
//   public key file:  "untrusted comment: ..." line, then base64 of
//                     "Ed" | key id (8 bytes) | Ed25519 public key (32 bytes)
//   signature file:   "untrusted comment: ..." line, base64 of
//                     "ED" | key id | Ed25519 signature of BLAKE2b-512(file),
//                     "trusted comment: <text>" line, base64 of the Ed25519
//                     signature of (first signature | text)

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tuq/crypto/bytes.hpp"
#include "tuq/shell/updater/error.hpp"

namespace tuq::shell::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The public key file's text, or that text in base64 (how the built-in
// configuration carries it).
UpdaterResult<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// The signature file's text, or that text in base64 (how update descriptions
// carry it). Surrounding white space and line endings "\n" or "\r\n" are fine.
UpdaterResult<MinisignSignature> parse_minisign_signature(std::string_view text);

// Whether the signature names the key's id: known from the signature alone,
// so that a package signed by another key is refused before it is fetched.
UpdaterResult<void> check_signing_key(const MinisignPublicKey& key, const MinisignSignature& signature);

// Key id, file signature and trusted-comment signature must all hold.
UpdaterResult<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                    crypto::ByteView file);

// The version the trusted comment states: its blank-separated word
// "version:<text>"; empty when it states none (or more than one).
std::string signed_version(const MinisignSignature& signature);

}  // namespace tuq::shell::updater

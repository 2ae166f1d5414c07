#pragma once

// The maker's side of the update channel.
//
// A release-signing key pair: the secret key file (the key's seeds, kept by
// the maker alone) and its public half, whose fingerprint is the build
// setting TUQ_RELEASE_KEY_FINGERPRINT. A release manifest names, for each
// platform, the package's download URL, size, SHA-512 and minisign signature
// (the signature file in base64); it is signed with the release key and
// checked exactly as the program checks it before it is written. The update
// description that the server answers for a platform is read back from the
// signed manifest.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/crypto/random.hpp"

namespace tuq::release {

struct ReleaseError {
  std::string text;
  friend bool operator==(const ReleaseError&, const ReleaseError&) = default;
};

template <class T>
using ReleaseResult = std::expected<T, ReleaseError>;

struct KeyPair {
  std::string secret_file;  // the secret key file's text
  std::string public_key;   // the encoded public key, base64
  std::string fingerprint;  // 64 lower-case hex digits
};

// A new release-signing key ("ed25519-mldsa87-slhdsa", as the update check requires).
ReleaseResult<KeyPair> make_key_pair(crypto::RandomSource& random);

// The secret key file's text: {"kind": "ed25519-mldsa87-slhdsa", "secret": base64 of the seeds}.
ReleaseResult<crypto::SigningSecretKey> read_secret_key(std::string_view file_text);

std::string fingerprint_of(const crypto::SigningSecretKey& key);

struct PackageInput {
  std::string platform;            // "linux-x86_64", ...
  std::string url;                 // where the package is downloaded from
  crypto::Bytes package;           // the package's bytes
  std::string minisign_signature;  // the package's minisign signature file
};

struct ReleaseInput {
  std::string version;
  std::string notes;
  std::int64_t released_at = 0;
  std::vector<PackageInput> packages;
  // When not empty: the minisign public key file (TUQ_UPDATER_PUBKEY, text or
  // base64) that every package signature must verify under.
  std::string minisign_public_key;
};

// The signed manifest's JSON (what the server answers at .../manifest). Each
// package signature must state the version ("version:<version>" in its
// trusted comment); the result verifies under the key's own fingerprint.
ReleaseResult<std::string> sign_release(const crypto::SigningSecretKey& key, const ReleaseInput& release);

// The update description of one platform ({"version", "url", "signature"}),
// read from the signed manifest after it verifies under the pinned fingerprint.
ReleaseResult<std::string> describe_update(std::string_view signed_manifest, std::string_view fingerprint,
                                           std::string_view platform);

// Writes the file whole or not at all (a new file beside it, then renamed).
// A secret file is made readable by its owner only and never replaces one.
ReleaseResult<void> write_file(const std::filesystem::path& path, std::string_view text, bool secret = false);

}  // namespace tuq::release

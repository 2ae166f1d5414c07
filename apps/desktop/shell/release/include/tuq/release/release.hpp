#pragma once

// The maker's side of the update channel.
//
// A release-signing key pair: the secret key file (the key's seeds, kept by
// the maker alone) and its public half, whose fingerprint is the build
// setting TUQ_RELEASE_KEY_FINGERPRINT. A release manifest names, for each
// platform, the package's download URL, size, SHA-512 and minisign signature
// (the signature file in base64); it is signed with the release key and
// checked exactly as the program checks it before it is written. The update
// description that the server answers for a platform and a running version is
// read back from the signed manifest.
//
// Every earlier release is answered with what its own updater can do. From
// 0.1.8 on the package holds its tree in one folder, quillora/; the updater of
// an earlier release looks for the program at the package's root and refuses
// every such package, after downloading it whole. Such a release is offered
// no package at all: the manifest's notes, which its banner shows, say how to
// unpack the new version once into a folder of its own, which updates itself
// from then on.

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

// The first release whose updater installs a package of one folder.
inline constexpr std::string_view first_folder_layout_version = "0.1.8";

// Whether the updater of `running_version` can install this release's package.
// A version that is not three numbers is taken as able: no release has one.
bool updates_itself(std::string_view running_version);

// What the notes of release `version` say to the copies of `stranded`
// versions (those that cannot update themselves), naming where each package
// is downloaded.
std::string unpack_anew_text(const std::vector<std::string>& stranded, std::string_view version,
                             const std::vector<std::string>& package_urls);

struct ReleaseInput {
  std::string version;
  // The maker's notes; the release's notes add what the copies of earlier
  // versions that cannot update themselves must do (unpack_anew_text).
  std::string notes;
  std::int64_t released_at = 0;
  std::vector<PackageInput> packages;
  // When not empty: the minisign public key file (TUQ_UPDATER_PUBKEY, text or
  // base64) that every package signature must verify under.
  std::string minisign_public_key;
  // The versions released before this one (the changelog's).
  std::vector<std::string> earlier_versions;
};

// The signed manifest's JSON (what the server answers at .../manifest). Each
// package signature must state the version ("version:<version>" in its
// trusted comment); the result verifies under the key's own fingerprint.
ReleaseResult<std::string> sign_release(const crypto::SigningSecretKey& key, const ReleaseInput& release);

// The update description of one platform that the server answers a copy of
// `running_version`, read from the signed manifest after it verifies under
// the pinned fingerprint: {"version", "url", "signature"} naming the package;
// for a version that cannot update itself, one naming that version itself,
// which its updater reads as nothing newer offered, with no package and the
// notes' words for it ({"version", "url": "", "signature": "", "notes"}).
ReleaseResult<std::string> describe_update(std::string_view signed_manifest, std::string_view fingerprint,
                                           std::string_view platform, std::string_view running_version);

// Writes the file whole or not at all (a new file beside it, then renamed).
// A secret file is made readable by its owner only and never replaces one.
ReleaseResult<void> write_file(const std::filesystem::path& path, std::string_view text, bool secret = false);

}  // namespace tuq::release

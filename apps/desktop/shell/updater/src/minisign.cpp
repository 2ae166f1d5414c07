/*
 * Reads public keys and signatures in minisign's text form and verifies a package against them.
 * Both parsers take the text through file_text, lines_of and decode_exact into fixed-size arrays,
 * and refuse any other shape. Parsing proves nothing by itself: the signature and its trusted
 * comment hold only after verify_minisign succeeds, and what signed_version returns is worth no
 * more than that.
 */
#include "tuq/shell/updater/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "tuq/crypto/ed25519.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::shell::updater {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// A signature file is four short lines; anything much longer is no signature.
constexpr std::size_t max_text = 4096;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result is a view into the caller's text, not a copy.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The file's own text, whether given as is or in base64.
UpdaterResult<std::string> file_text(std::string_view given, std::string_view what) {
  given = trimmed(given);
  if (given.size() > max_text) return fail(std::string(what) + " is too long");
  if (given.starts_with(untrusted_prefix)) return std::string(given);
  auto decoded = json::base64_decode(given);
  if (!decoded) return fail(std::string(what) + " is not minisign text or its base64");
  std::string text(decoded->begin(), decoded->end());
  if (!trimmed(text).starts_with(untrusted_prefix)) return fail(std::string(what) + " is not in minisign form");
  // Trimming drops the final newline and blank lines around the text, so the parsers can insist on
  // an exact number of lines.
  return std::string(trimmed(text));
}

// The lines are views into the text, which must outlive them. "a\r\nb\n" gives "a" and "b": a
// final newline adds no empty line, but a blank line in the middle counts as one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The array's size sets the length demanded; out is written only when the decoded bytes match it.
template <std::size_t N>
bool decode_exact(std::string_view text, std::array<std::uint8_t, N>& out) {
  auto decoded = json::base64_decode(trimmed(text));
  if (!decoded || decoded->size() != N) return false;
  std::ranges::copy(*decoded, out.begin());
  return true;
}

bool blake2b512(crypto::ByteView data, std::array<std::uint8_t, 64>& digest) {
  unsigned int length = 0;
  // EVP_Digest returns 1 on success; the length is compared as well, so a digest of another size
  // is never used.
  return EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) == 1 &&
         length == digest.size();
}

}  // namespace

UpdaterResult<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto file = file_text(text, "the updater public key");
  if (!file) return std::unexpected(std::move(file.error()));
  const auto lines = lines_of(*file);
  // 42 bytes: the two letters "Ed", 8 bytes of key id and 32 bytes of Ed25519 key, hence the
  // offsets 2 and 10 below.
  std::array<std::uint8_t, 42> raw{};
  if (lines.size() != 2 || !decode_exact(lines[1], raw) || raw[0] != 'E' || raw[1] != 'd')
    return fail("the updater public key is not a minisign Ed25519 key");
  MinisignPublicKey key;
  std::copy_n(raw.begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(raw.begin() + 10, key.key.size(), key.key.begin());
  return key;
}

UpdaterResult<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto file = file_text(text, "the package signature");
  if (!file) return refuse(std::move(file.error().text));
  const auto lines = lines_of(*file);
  // 74 bytes: two letters, 8 bytes of key id and 64 bytes of signature. The four lines are the
  // untrusted comment, this block, the trusted comment and the global signature.
  std::array<std::uint8_t, 74> raw{};
  if (lines.size() != 4 || !decode_exact(lines[1], raw) || !lines[2].starts_with(trusted_prefix))
    return refuse("the package signature is malformed");
  // "ED" marks a signature over the file's BLAKE2b-512 digest, which is what verify_minisign
  // computes. The older "Ed" kind signs the file itself and would never match.
  if (raw[0] != 'E' || raw[1] != 'D') return refuse("the package signature is not of the prehashed kind");
  MinisignSignature signature;
  std::copy_n(raw.begin() + 2, signature.key_id.size(), signature.key_id.begin());
  std::copy_n(raw.begin() + 10, signature.signature.size(), signature.signature.begin());
  // Kept without trimming, because the global signature covers these exact bytes.
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  if (!decode_exact(lines[3], signature.global_signature)) return refuse("the package signature is malformed");
  return signature;
}

// Compares ids alone, which needs no package and so can run before a download. A match shows which
// key is claimed, not that it signed anything.
UpdaterResult<void> check_signing_key(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (signature.key_id != key.key_id) return refuse("the package is signed by a key this app doesn't trust");
  return {};
}

UpdaterResult<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                    crypto::ByteView file) {
  if (auto trusted = check_signing_key(key, signature); !trusted) return trusted;
  std::array<std::uint8_t, 64> digest{};
  // The signature is over these 64 bytes rather than over the package.
  if (!blake2b512(file, digest)) return fail("cannot compute the package digest");
  if (!crypto::ed25519::verify_strict(key.key, digest, signature.signature))
    return refuse("the package signature is invalid");
  // The global signature covers the 64 signature bytes followed by the comment without its prefix.
  // That ties the comment, and the version in it, to this one package signature.
  std::vector<std::uint8_t> covered(signature.signature.begin(), signature.signature.end());
  covered.insert(covered.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!crypto::ed25519::verify_strict(key.key, covered, signature.global_signature))
    return refuse("the package signature's trusted comment is invalid");
  return {};
}

// Splits the trusted comment at spaces and tabs and looks for words that begin with "version:".
// "timestamp:1 version:1.2.3" gives "1.2.3".
std::string signed_version(const MinisignSignature& signature) {
  constexpr std::string_view word = "version:";
  std::string found;
  int count = 0;
  std::string_view rest = signature.trusted_comment;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \t");
    const std::string_view token = rest.substr(0, end);
    if (token.starts_with(word)) {
      found = std::string(token.substr(word.size()));
      ++count;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // With two statements there is no telling which one counts, so they give the same empty text as
  // none.
  return count == 1 ? found : std::string();
}

}  // namespace tuq::shell::updater

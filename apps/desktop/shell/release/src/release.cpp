/*
 * Makes and reads the release signing key, turns packages and their minisign signatures into one
 * signed manifest, and reads that manifest back into the short JSON answer an updater gets. Two
 * kinds of signature meet here: the updater checks a minisign signature over each package, while
 * the release key signs the manifest as a whole. The manifest is verified against the key's
 * fingerprint both before its text is handed out and before an answer is read from it. Versions
 * that can't install the package are picked by one test, and the release notes and the single
 * answer share the same wording for them. Errors come back as text, and only write_file touches
 * the disk.
 */
#include "tuq/release/release.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include "tuq/crypto/hash.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/crypto/signature.hpp"
#include "tuq/format/files.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/record.hpp"
#include "tuq/json/value.hpp"
#include "tuq/protocol/release_manifest.hpp"
#include "tuq/protocol/wire/decode.hpp"
#include "tuq/shell/updater/minisign.hpp"

namespace tuq::release {

namespace {

// Used to generate a key, to name it in the key file and to parse it again. With another kind
// here, read_secret_key refuses key files made under this one.
constexpr crypto::KeyKind release_key_kind = crypto::KeyKind::Ed25519MlDsa87SlhDsa;

// The result converts to a ReleaseResult of whatever type the caller returns, so the same call
// serves every function below.
std::unexpected<ReleaseError> fail(std::string text) { return std::unexpected(ReleaseError{std::move(text)}); }

struct Description {
  std::string version;
  std::string url;
  std::string signature;
};

constexpr auto description_record = json::record<Description>(
    "an update description", json::UnknownKeys::refuse, json::field<&Description::version>("version"),
    json::field<&Description::url>("url"), json::field<&Description::signature>("signature"));

json::RecordDescriptor<Description> describe(json::Tag<Description>) { return description_record; }

// The answer to a copy that cannot update itself: its own version, which its
// updater takes for nothing newer, no package, and what to do instead.
struct UnpackAnew {
  std::string version;
  std::string url;
  std::string signature;
  std::string notes;
};

constexpr auto unpack_anew_record = json::record<UnpackAnew>(
    "an update description", json::UnknownKeys::refuse, json::field<&UnpackAnew::version>("version"),
    json::field<&UnpackAnew::url>("url"), json::field<&UnpackAnew::signature>("signature"),
    json::field<&UnpackAnew::notes>("notes"));

json::RecordDescriptor<UnpackAnew> describe(json::Tag<UnpackAnew>) { return unpack_anew_record; }

// Puts last in place of between before the final text: three versions with ", " and " and " become
// "0.1.0, 0.1.1 and 0.1.2". Two texts are joined by last alone, one text stands bare, and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& texts, std::string_view between, std::string_view last) {
  std::string text;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) text += i + 1 == texts.size() ? last : between;
    text += texts[i];
  }
  return text;
}

// Order and duplicates are kept as given, and they show up that way in the notes.
std::vector<std::string> stranded_versions(const std::vector<std::string>& earlier) {
  std::vector<std::string> stranded;
  for (const std::string& version : earlier)
    if (!updates_itself(version)) stranded.push_back(version);
  return stranded;
}

std::string package_file_name(std::string_view url) {
  const auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

}  // namespace

// A version that doesn't parse counts as able to update itself, so such a copy gets the ordinary
// description and not the unpacking instructions. The constant's parse result is dereferenced
// unchecked, so first_folder_layout_version must stay a well-formed release version.
bool updates_itself(std::string_view running_version) {
  const auto running = protocol::parse_release_version(running_version);
  return !running || *running >= *protocol::parse_release_version(first_folder_layout_version);
}

// Returns an empty string when no version is stranded or there is no package to point to;
// sign_release relies on that to leave the notes as they were.
std::string unpack_anew_text(const std::vector<std::string>& stranded, std::string_view version,
                             const std::vector<std::string>& package_urls) {
  if (stranded.empty() || package_urls.empty()) return {};
  // A folder named for the version, which no earlier copy was unpacked into:
  // unpacked where an earlier copy lies (~/.local/opt/quillora, as 0.1.0's
  // instructions had it), the new tree would be mixed with its files.
  const std::string file = package_file_name(package_urls.front());
  // For version 0.2.0 this is ~/.local/opt/quillora-0.2.0. The package brings its own quillora
  // folder, which is why the command below runs quillora/bin/tuq-register beneath this place.
  const std::string place = "~/.local/opt/quillora-" + std::string(version);
  return "Quillora " + joined(stranded, ", ", " and ") + " can't install this version itself: download " +
         joined(package_urls, ", ", " or ") + " and unpack it once into a folder of its own (mkdir -p " + place +
         " && tar -xzf " + file + " -C " + place + " && " + place +
         "/quillora/bin/tuq-register), then quit this copy and start Quillora from the menu. The new copy updates "
         "itself from then on; this copy's files stay where they were unpacked until you remove them.";
}

// Depends on the public half alone. make_key_pair reports this value and sign_release verifies
// against it, so both must go on using the same function.
std::string fingerprint_of(const crypto::SigningSecretKey& key) {
  return crypto::fingerprint_signing_key(key.public_key()).hex();
}

// Nothing is written here: the caller gets the text of the secret file, the encoded public key and
// the fingerprint, and has to store the first itself.
ReleaseResult<KeyPair> make_key_pair(crypto::RandomSource& random) {
  auto key = crypto::generate_signing_secret_key(release_key_kind, random);
  if (!key) return fail("cannot make a release key: " + key.error().message());
  const crypto::SecretBytes seeds = crypto::export_signing_secret(*key);
  json::Object file;
  // The kind stands beside the secret so that read_secret_key can tell a key of another kind
  // before it decodes any seeds.
  file.push_back({"kind", json::Value(std::string(crypto::key_kind_name(release_key_kind)))});
  file.push_back({"secret", json::Value(json::base64_encode(seeds.view()))});
  auto text = json::to_json(json::Value(std::move(file)));
  if (!text) return fail("cannot write the release key: " + text.error().message());
  return KeyPair{.secret_file = *text + "\n",
                 .public_key = json::base64_encode(crypto::encode_signing_public_key(key->public_key())),
                 .fingerprint = fingerprint_of(*key)};
}

ReleaseResult<crypto::SigningSecretKey> read_secret_key(std::string_view file_text) {
  constexpr std::string_view malformed = "the release key file is malformed";
  auto value = json::parse_value(file_text);
  if (!value) return fail(std::string(malformed) + ": " + value.error().message());
  const json::Value* kind = value->find("kind");
  const json::Value* secret = value->find("secret");
  // A missing member and a member that isn't a string both end as a null pointer, so one check
  // below covers the two cases.
  const std::string* kind_text = kind != nullptr ? kind->as_string() : nullptr;
  const std::string* secret_text = secret != nullptr ? secret->as_string() : nullptr;
  if (kind_text == nullptr || secret_text == nullptr) return fail(std::string(malformed));
  // Compared before the secret is decoded, so a whole key of another kind is refused with both
  // kinds named and not as a malformed file.
  if (*kind_text != crypto::key_kind_name(release_key_kind))
    return fail("the release key file holds a key of kind " + *kind_text + ", not " +
                std::string(crypto::key_kind_name(release_key_kind)));
  auto seeds = json::base64_decode_secret(*secret_text);
  if (!seeds) return fail(std::string(malformed) + ": " + seeds.error());
  // Valid base64 isn't enough: seeds cut short decode without complaint and are refused here.
  auto key = crypto::parse_signing_secret_key(release_key_kind, seeds->view());
  if (!key) return fail(std::string(malformed) + ": " + key.error().message());
  return std::move(*key);
}

// Checks the packages, then the manifest built from them, signs it, and verifies the signed
// result. The first failure ends the work with an error that names the platform where one is to
// blame, and no partial manifest is returned.
ReleaseResult<std::string> sign_release(const crypto::SigningSecretKey& key, const ReleaseInput& release) {
  std::optional<shell::updater::MinisignPublicKey> minisign_key;
  // Without an updater key minisign_key stays unset, and the loop below then checks only that each
  // signature parses and states the right version.
  if (!release.minisign_public_key.empty()) {
    auto parsed = shell::updater::parse_minisign_public_key(release.minisign_public_key);
    if (!parsed) return fail("the updater's public key is unusable: " + parsed.error().text);
    minisign_key = *parsed;
  }
  protocol::ReleaseManifest manifest;
  manifest.v = 1;
  manifest.product = std::string(protocol::release_product);
  manifest.version = release.version;
  manifest.released_at = release.released_at;
  if (release.packages.empty()) return fail("a release names at least one package");
  std::vector<std::string> package_urls;
  // The instructions use tar and a Linux home folder, so packages for other platforms aren't named
  // in them.
  for (const PackageInput& package : release.packages)
    if (package.platform.starts_with("linux-")) package_urls.push_back(package.url);
  const std::string unpack_anew =
      unpack_anew_text(stranded_versions(release.earlier_versions), release.version, package_urls);
  // The space goes in only between two texts that both exist: "Faster opening." with no stranded
  // version stays exactly that, with no blank at its end.
  manifest.notes =
      release.notes.empty() || unpack_anew.empty() ? release.notes + unpack_anew : release.notes + " " + unpack_anew;
  for (const PackageInput& package : release.packages) {
    auto signature = shell::updater::parse_minisign_signature(package.minisign_signature);
    if (!signature) return fail(package.platform + ": " + signature.error().text);
    // The version is read from the signature's own comment: "timestamp:1 version:0.2.0" states
    // 0.2.0. A package signed for 0.1.9 can't be released as 0.2.0 this way.
    if (shell::updater::signed_version(*signature) != release.version)
      return fail(package.platform + ": the package signature doesn't state the version " + release.version);
    if (minisign_key) {
      if (auto verified = shell::updater::verify_minisign(*minisign_key, *signature, package.package); !verified)
        return fail(package.platform + ": " + verified.error().text);
    }
    // The whole text of the signature file is encoded as one base64 string. describe_update passes
    // that string on unchanged, so the updater gets back every line of the file.
    const crypto::ByteView signature_bytes(reinterpret_cast<const std::uint8_t*>(package.minisign_signature.data()),
                                           package.minisign_signature.size());
    // Size and digest are taken from the package bytes in hand, so neither can disagree with what
    // was checked above.
    const protocol::PlatformRelease entry{.url = package.url,
                                          .size = package.package.size(),
                                          .sha512 = crypto::to_hex(crypto::sha512(package.package)),
                                          .signature = json::base64_encode(signature_bytes)};
    // emplace leaves an existing entry alone and returns false, so a second package for a platform
    // is an error and doesn't silently replace the first.
    if (!manifest.platforms.emplace(package.platform, entry).second) return fail(package.platform + ": named twice");
  }
  if (auto refused = protocol::check_release_manifest(manifest)) return fail("the release is refused: " + *refused);

  auto payload = json::encode(manifest);
  if (!payload) return fail("cannot write the release manifest: " + payload.error().message());
  protocol::SignedReleaseManifest signed_manifest;
  // The signature covers these exact bytes. They are kept as encoded, so a verifier needn't
  // rebuild the same JSON from the fields.
  signed_manifest.payload = crypto::Bytes(payload->begin(), payload->end());
  auto signature = crypto::sign_purpose(key, crypto::SignaturePurpose::ReleaseManifest, signed_manifest.payload);
  if (!signature) return fail("cannot sign the release manifest: " + signature.error().message());
  signed_manifest.signature = std::move(*signature);
  // The public key travels with the manifest, but a reader accepts it only if it matches the
  // fingerprint that reader already holds.
  signed_manifest.public_key = crypto::encode_signing_public_key(key.public_key());
  if (signed_manifest.payload.size() > protocol::max_release_payload)
    return fail("the release manifest is larger than the program reads");
  // What the program will check, checked before anything is written.
  if (auto verified = protocol::verify_release_manifest(signed_manifest, fingerprint_of(key)); !verified)
    return fail("the signed release doesn't verify: " + protocol::fmt_release_error(verified.error()));
  auto text = json::encode(signed_manifest);
  if (!text) return fail("cannot write the signed release manifest: " + text.error().message());
  return *text + "\n";
}

// Verifies the manifest first and takes every field of the answer from the verified copy. Which of
// the two answers is built depends on running_version alone.
ReleaseResult<std::string> describe_update(std::string_view signed_manifest, std::string_view fingerprint,
                                           std::string_view platform, std::string_view running_version) {
  auto decoded = protocol::wire::decode_signed_release_manifest(signed_manifest);
  if (!decoded) return fail("the signed release manifest is malformed: " + decoded.error().message());
  auto manifest = protocol::verify_release_manifest(*decoded, fingerprint);
  if (!manifest)
    return fail("the signed release manifest is refused: " + protocol::fmt_release_error(manifest.error()));
  const auto entry = manifest->platforms.find(std::string(platform));
  if (entry == manifest->platforms.end()) return fail("the release has no package for " + std::string(platform));
  // Decoded only to prove that it is base64; the answer carries the encoded text from the
  // manifest.
  auto signature = json::base64_decode(entry->second.signature);
  if (!signature) return fail("the package signature of " + std::string(platform) + " is not base64");
  // This copy's updater would refuse the package, so the answer names only this version and this
  // platform's address, while the notes in the manifest cover every stranded version at once.
  if (!updates_itself(running_version)) {
    auto text = json::encode(
        UnpackAnew{.version = std::string(running_version),
                   .url = {},
                   .signature = {},
                   .notes = unpack_anew_text({std::string(running_version)}, manifest->version, {entry->second.url})});
    if (!text) return fail("cannot write the update description: " + text.error().message());
    return *text + "\n";
  }
  auto text = json::encode(
      Description{.version = manifest->version, .url = entry->second.url, .signature = entry->second.signature});
  if (!text) return fail("cannot write the update description: " + text.error().message());
  return *text + "\n";
}

ReleaseResult<void> write_file(const std::filesystem::path& path, std::string_view text, bool secret) {
  // Gives the plain reason when the file is already there. The no-replace setting below still
  // holds if one appears between this check and the write.
  if (secret && ::access(path.c_str(), F_OK) == 0) return fail(path.string() + " exists: it is never replaced");
  // The mode is set whatever the umask: a published file is readable by all.
  // A secret key never replaces one made meanwhile. What is written here is
  // published or kept for years: a file not known to last is not reported
  // as written.
  const format::WholeFile how{.mode = secret ? 0600U : 0644U,
                              .umask = format::Umask::ignored,
                              .replace = secret ? format::ReplaceExisting::no : format::ReplaceExisting::yes,
                              .flush = format::FolderFlush::required};
  if (auto written = format::write_whole_file(path, crypto::as_bytes(text), how, crypto::system_random()); !written)
    return fail("cannot write " + path.string() + ": " + written.error().code.message());
  return {};
}

}  // namespace tuq::release

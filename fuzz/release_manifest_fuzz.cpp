// The update's release-manifest verifier, pinned to the test service's fixed
// release key. The first byte picks the mode, the rest is the input:
//   0: a signed manifest as the service sends it;
//   1: a manifest payload, read and checked as it would be once its
//      signature verified.
// Under the pinned key an unverified signature is refused as such before the
// payload is read; a manifest that verifies is the strict reading of its
// payload, passes the content checks and writes back to the same manifest.

#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "protocol/test_service.hpp"
#include "tuq/crypto/signature.hpp"
#include "tuq/protocol/release_manifest.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace {

using namespace tuq;
namespace wire = protocol::wire;

const std::string& pin() {
  static const std::string fingerprint = test::test_release_fingerprint();
  return fingerprint;
}

void check_signed(std::string_view body) {
  auto envelope = wire::decode_signed_release_manifest(body);
  if (!envelope) return;
  auto verified = protocol::verify_release_manifest(*envelope, pin());
  const crypto::SigningPublicKey& release_key = test::test_service_keys().release_key.public_key();
  if (!std::ranges::equal(envelope->public_key, release_key.encoded())) {
    tuq_fuzz_require(!verified && verified.error().kind() == protocol::ReleaseError::Kind::UntrustedKey);
    return;
  }
  const bool genuine = crypto::verify_purpose_signature(release_key, crypto::SignaturePurpose::ReleaseManifest,
                                                        envelope->payload, envelope->signature)
                           .has_value();
  if (!genuine && envelope->payload.size() <= protocol::max_release_payload)
    tuq_fuzz_require(!verified && verified.error().kind() == protocol::ReleaseError::Kind::InvalidSignature);
  if (!verified) return;
  tuq_fuzz_require(genuine);
  auto strict = protocol::decode_release_manifest(envelope->payload);
  tuq_fuzz_require(strict.has_value() && *strict == *verified);
  tuq_fuzz_require(!protocol::check_release_manifest(*verified).has_value());
}

void check_payload(std::string_view text) {
  auto manifest = protocol::decode_release_manifest(crypto::as_bytes(text));
  if (!manifest) return;
  const auto failure = protocol::check_release_manifest(*manifest);
  if (!failure) tuq_fuzz_require(protocol::parse_release_version(manifest->version).has_value());
  auto again = protocol::decode_release_manifest(crypto::as_bytes(json::encode(*manifest).value()));
  tuq_fuzz_require(again.has_value() && *again == *manifest);
  tuq_fuzz_require(protocol::check_release_manifest(*again) == failure);
}

std::vector<std::uint8_t> seed(std::uint8_t mode, const std::string& text) {
  const std::string input = static_cast<char>(mode) + text;
  return {input.begin(), input.end()};
}

}  // namespace

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0)
    check_signed(rest);
  else
    check_payload(rest);
  return 0;
}

// An envelope that carries no signature, and the same manifest signed with
// the test service's release key.
std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  protocol::ReleaseManifest manifest;
  manifest.v = 1;
  manifest.product = std::string(protocol::release_product);
  manifest.version = "1.2.3";
  manifest.released_at = 1'700'000'000;
  manifest.notes = "Fixes.\n\u2022 More fixes.";
  manifest.platforms["linux-x86_64"] = {"https://releases.example/tuq-1.2.3.tar.gz", 1234, std::string(128, 'a'),
                                        "sig"};
  manifest.platforms["darwin-universal"] = {"https://releases.example/tuq.dmg", 5, std::string(128, 'F'), "s"};
  const std::string payload = json::encode(manifest).value();
  const crypto::SigningPublicKey& release_key = test::test_service_keys().release_key.public_key();
  wire::SignedReleaseManifest unsigned_manifest;
  unsigned_manifest.payload.assign(payload.begin(), payload.end());
  unsigned_manifest.signature = crypto::Bytes(crypto::max_signature_size, 0x33);
  unsigned_manifest.public_key.assign(release_key.encoded().begin(), release_key.encoded().end());
  return {seed(1, payload), seed(0, json::encode(unsigned_manifest).value()),
          seed(0, json::encode(test::sign_release_manifest_bytes(payload)).value())};
}

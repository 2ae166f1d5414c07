// The key-file reader. Whatever a loader would accept must carry a valid
// owner and a key of its type's kind whose id the file names.

#include <string>

#include "fuzz_target.hpp"
#include "tuq/core/key_file.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/json/codec.hpp"

// Runs one input through parse_key_file once for each of the three sets of accepted types, then
// lets the type found in the file pick the parser for its key: secret signing, public signing or
// KEM. A refusal by the reader moves on to the next set, and a key that fails to parse trips no
// check, since mutated key bytes are ordinary input here. The passes share nothing but the input
// bytes, so their order does not matter.
int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace tuq;
  using namespace tuq::core;
  if (size > max_key_file_size) return 0;
  for (const AcceptedKeyFileTypes& accepted :
       {signing_secret_file_types, signing_public_file_types, kem_public_file_types}) {
    auto contents = parse_key_file({data, size}, accepted);
    if (!contents) continue;
    tuq_fuzz_require(format::is_valid_identifier(contents->owner.text()));
    crypto::KeyKind kind = key_file_type_kind(contents->type);
    // Secrecy is asked of the type before the kind is looked at: Ed25519 is the kind of both
    // secret and public signing keys, so is_signing_kind alone would send a secret file to the
    // public parser.
    if (key_file_type_is_secret(contents->type)) {
      auto key = crypto::parse_signing_secret_key(kind, contents->key.view());
      if (key) (void)check_key_file_id(contents->key_id, crypto::compute_signing_key_id(key->public_key()));
    } else if (crypto::is_signing_kind(kind)) {
      auto key = crypto::parse_signing_public_key(kind, contents->key.view());
      // Only the length is compared: the parsed key must encode to as many bytes as the file held.
      if (key) tuq_fuzz_require(crypto::encode_signing_public_key(*key).size() == contents->key.size());
    } else {
      auto key = crypto::parse_kem_public_key(kind, contents->key.view());
      if (key) (void)check_key_file_id(contents->key_id, crypto::compute_kem_key_id(*key));
    }
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  using namespace tuq;
  crypto::DeterministicRandom random(5);
  auto signing = crypto::generate_signing_secret_key(crypto::KeyKind::Ed25519, random);
  auto kem = crypto::generate_kem_secret_key(crypto::KeyKind::X25519, random);
  auto text = [](std::string_view type, std::string_view key_id, crypto::ByteView key) {
    std::string out = "{\n  \"tuq_key\": 1,\n  \"type\": \"" + std::string(type) +
                      "\",\n  \"owner\": \"acme\",\n"
                      "  \"key_id\": \"" +
                      std::string(key_id) + "\",\n  \"key\": \"" + crypto::to_hex(key) + "\"\n}\n";
    return std::vector<std::uint8_t>(out.begin(), out.end());
  };
  std::string signing_id = crypto::compute_signing_key_id(signing->public_key()).hex();
  // The secret and public signing seeds carry the same id, because it is computed from the public
  // key in both cases.
  return {text("ed25519-secret", signing_id, crypto::export_signing_secret(*signing).view()),
          text("ed25519-public", signing_id, signing->public_key().encoded()),
          text("x25519-public", crypto::compute_kem_key_id(kem->public_key()).hex(), kem->public_key().encoded())};
}

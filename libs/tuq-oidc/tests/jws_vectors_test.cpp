/*
 * Checks key parsing and signature verification against Wycheproof vector files read from
 * TUQ_VECTORS_DIR. The parameterised test turns each group's key into a JSON Web Key, builds a
 * VerificationKey from it and compares verify with the verdict the file gives. The other tests
 * borrow keys and a signature from the same files to see which keys are refused and which
 * algorithms a key serves, and map header names to accepted algorithms. The lookup helpers answer
 * a missing member with an empty value or -1, so a damaged file ends in a failed expectation
 * rather than in a silent pass.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "tuq/json/codec.hpp"
#include "tuq/json/value.hpp"
#include "tuq/oidc/jws.hpp"

namespace tuq::oidc {
namespace {

// A file that cannot be opened leaves the text empty; when parsing fails the expectation is
// recorded and an empty value returned, so the caller goes on and must not take a group for
// granted.
json::Value read_vectors(const std::string& name) {
  std::ifstream file(std::string(TUQ_VECTORS_DIR) + "/wycheproof/" + name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  auto value = json::parse_value(text.str());
  EXPECT_TRUE(value.has_value()) << name;
  return value ? std::move(*value) : json::Value();
}

// Returns a reference into the value, or to a shared empty string when the member is missing or no
// string, so the value has to outlive the result.
const std::string& text_of(const json::Value& value, std::string_view key) {
  static const std::string empty;
  const json::Value* member = value.find(key);
  return member != nullptr && member->as_string() != nullptr ? *member->as_string() : empty;
}

// Like text_of, refers into the value or to a shared empty array; a loop over a missing array
// simply runs zero times.
const json::Array& array_of(const json::Value& value, std::string_view key) {
  static const json::Array empty;
  const json::Value* member = value.find(key);
  const json::Array* array = member != nullptr ? member->as_array() : nullptr;
  return array != nullptr ? *array : empty;
}

// Gives -1 for a member that is missing, no number or out of range. As no count of cases can be
// -1, a file without its total fails even when zero cases ran.
std::int64_t integer_of(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  const json::Number* number = member != nullptr ? member->as_number() : nullptr;
  return number != nullptr ? number->as_i64().value_or(-1) : -1;
}

crypto::Bytes hex_of(const json::Value& value, std::string_view key) { return *json::hex_decode(text_of(value, key)); }

// Ties a vector file to the algorithm its signatures are checked with and the type its keys must
// parse to.
struct VectorFile {
  const char* name;
  SignatureAlgorithm algorithm;
  KeyType key_type;
};

// The group's key as a JSON Web Key; groups whose key has no JWK form in the
// file get one made from its uncompressed point.
json::Value group_jwk(const json::Value& group, KeyType type) {
  // A key the file already gives as a JSON Web Key is used as it stands; the first of the two
  // member names that is present wins.
  for (const char* name : {"publicKeyJwk", "keyJwk"})
    if (const json::Value* jwk = group.find(name)) return *jwk;
  const json::Value* key = group.find("publicKey");
  const crypto::Bytes point = key != nullptr ? hex_of(*key, "uncompressed") : crypto::Bytes{};
  const std::size_t size = type == KeyType::ec_p256 ? 32 : 48;
  // An uncompressed point is one prefix byte and then X and Y at full width: 65 bytes for P-256,
  // 97 for P-384. Another length, or no key at all, gives an empty value, which the caller's
  // assertion on the parsed key then reports.
  if (point.size() != 1 + 2 * size) return json::Value();
  const crypto::ByteView view(point);
  // Offset 1 skips the prefix byte: for P-256, X is bytes 1 to 32 and Y is bytes 33 to 64.
  return json::Object{{"kty", "EC"},
                      {"crv", type == KeyType::ec_p256 ? "P-256" : "P-384"},
                      {"x", json::base64url_encode(view.subspan(1, size))},
                      {"y", json::base64url_encode(view.subspan(1 + size))}};
}

class SignatureVectors : public ::testing::TestWithParam<VectorFile> {};

// Every case of the file: valid signatures verify, invalid ones never do; the
// few "acceptable" cases may go either way and are only counted.
TEST_P(SignatureVectors, AgreeWithEveryCase) {
  const VectorFile& file = GetParam();
  const json::Value vectors = read_vectors(file.name);
  // Counted here and compared with the file's own total at the end, so groups or cases that were
  // skipped cannot pass unnoticed.
  std::int64_t cases = 0;
  for (const json::Value& group : array_of(vectors, "testGroups")) {
    const json::Value jwk = group_jwk(group, file.key_type);
    const auto key = VerificationKey::from_jwk(jwk);
    ASSERT_TRUE(key.has_value()) << json::to_json(jwk).value();
    EXPECT_EQ(key->type(), file.key_type);
    for (const json::Value& test : array_of(group, "tests")) {
      ++cases;
      const std::string& result = text_of(test, "result");
      const bool verified = key->verify(file.algorithm, hex_of(test, "msg"), hex_of(test, "sig"));
      const std::string trace =
          std::string(file.name) + " tcId " + std::to_string(integer_of(test, "tcId")) + " " + text_of(test, "comment");
      if (result == "valid") {
        EXPECT_TRUE(verified) << trace;
      } else if (result == "invalid") {
        EXPECT_FALSE(verified) << trace;
      }
    }
  }
  EXPECT_EQ(cases, integer_of(vectors, "numberOfTests"));
}

// The P1363 files carry ECDSA signatures as r and s side by side at fixed width, the form JWS
// uses, rather than in DER. Tests are named by index because a test name may not hold the dots of
// a file name.
INSTANTIATE_TEST_SUITE_P(
    Wycheproof, SignatureVectors,
    ::testing::Values(VectorFile{"rsa_signature_2048_sha256_test.json", SignatureAlgorithm::RS256, KeyType::rsa},
                      VectorFile{"rsa_pss_2048_sha256_mgf1_32_test.json", SignatureAlgorithm::PS256, KeyType::rsa},
                      VectorFile{"ecdsa_secp256r1_sha256_p1363_test.json", SignatureAlgorithm::ES256, KeyType::ec_p256},
                      VectorFile{"ecdsa_secp384r1_sha384_p1363_test.json", SignatureAlgorithm::ES384,
                                 KeyType::ec_p384}),
    [](const ::testing::TestParamInfo<VectorFile>& vector_file) { return std::to_string(vector_file.index); });

json::Value jwk_of(std::initializer_list<json::Member> members) { return json::Object(members); }

// Builds keys that must be refused, several of them from a good key with one member changed. The
// two good keys are accepted at the end, so those refusals come from the change and not from the
// source key.
TEST(JsonWebKeys, UnusableKeysGiveNothing) {
  const json::Value rsa = read_vectors("rsa_signature_2048_sha256_test.json");
  const json::Value& good_rsa = *array_of(rsa, "testGroups").at(0).find("keyJwk");
  const std::string n = text_of(good_rsa, "n");
  const crypto::Bytes modulus = *json::base64url_decode(n);
  const std::string short_n = json::base64url_encode(crypto::ByteView(modulus).first(128));
  const json::Value ec = read_vectors("ecdsa_secp256r1_sha256_p1363_test.json");
  const json::Value& good_ec = *array_of(ec, "testGroups").at(0).find("publicKeyJwk");
  // A 32-byte coordinate takes 43 base64url characters. The short case below keeps 42 of them,
  // which decode to 31 bytes.
  const std::string x = text_of(good_ec, "x");
  const std::string y = text_of(good_ec, "y");
  struct Case {
    const char* name;
    json::Value jwk;
  };
  // AQAB is 01 00 01, the exponent 65537, while AQAC is 01 00 02, which is even. Using x for both
  // coordinates gives a point off the curve, and calling the pair P-384 fails because that curve
  // needs 48 bytes for each.
  const Case cases[] = {
      {"no kty", jwk_of({{"n", n}, {"e", "AQAB"}})},
      {"shared secret", jwk_of({{"kty", "oct"}, {"k", "c2VjcmV0"}})},
      {"unknown type", jwk_of({{"kty", "XYZ"}})},
      {"X25519", jwk_of({{"kty", "OKP"}, {"crv", "X25519"}, {"x", std::string(43, 'A')}})},
      // A 1024-bit modulus: the first 128 bytes of a good one.
      {"short RSA", jwk_of({{"kty", "RSA"}, {"n", short_n}, {"e", "AQAB"}})},
      {"even exponent", jwk_of({{"kty", "RSA"}, {"n", n}, {"e", "AQAC"}})},
      {"padded base64", jwk_of({{"kty", "RSA"}, {"n", n}, {"e", "AQAB="}})},
      {"unknown curve", jwk_of({{"kty", "EC"}, {"crv", "P-521"}, {"x", x}, {"y", y}})},
      {"short coordinate", jwk_of({{"kty", "EC"}, {"crv", "P-256"}, {"x", x.substr(0, 42)}, {"y", y}})},
      {"point off the curve", jwk_of({{"kty", "EC"}, {"crv", "P-256"}, {"x", x}, {"y", x}})},
      {"wrong curve size", jwk_of({{"kty", "EC"}, {"crv", "P-384"}, {"x", x}, {"y", y}})},
      {"small-order Ed25519", jwk_of({{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", std::string(43, 'A')}})},
      {"number member", jwk_of({{"kty", "RSA"}, {"n", 5}, {"e", "AQAB"}})},
  };
  for (const Case& c : cases) EXPECT_FALSE(VerificationKey::from_jwk(c.jwk).has_value()) << c.name;
  EXPECT_TRUE(VerificationKey::from_jwk(good_rsa).has_value());
  EXPECT_TRUE(VerificationKey::from_jwk(good_ec).has_value());
}

// The signature is first shown to verify under ES256, so each failure in the loop is due to the
// algorithm alone. ES384 is refused although it is ECDSA too, since it belongs to P-384 keys.
TEST(JsonWebKeys, AKeyVerifiesOnlyTheAlgorithmsOfItsType) {
  const json::Value ec = read_vectors("ecdsa_secp256r1_sha256_p1363_test.json");
  const json::Value& group = array_of(ec, "testGroups").at(0);
  const auto key = VerificationKey::from_jwk(*group.find("publicKeyJwk"));
  ASSERT_TRUE(key.has_value());
  const json::Value& valid = array_of(group, "tests").at(0);
  EXPECT_TRUE(key->verify(SignatureAlgorithm::ES256, hex_of(valid, "msg"), hex_of(valid, "sig")));
  for (const SignatureAlgorithm other :
       {SignatureAlgorithm::ES384, SignatureAlgorithm::RS256, SignatureAlgorithm::PS256, SignatureAlgorithm::EdDSA}) {
    EXPECT_FALSE(key->suits(other));
    // verify must refuse by itself, without relying on the caller to have asked suits first.
    EXPECT_FALSE(key->verify(other, hex_of(valid, "msg"), hex_of(valid, "sig")));
  }
}

// A header name passes two steps: it must be known, and then map to an accepted algorithm. HS256
// stops at the second step and "none" already at the first.
TEST(HeaderAlgorithms, SharedSecretAlgorithmsAreKnownButNotAccepted) {
  for (const char* name : {"HS256", "HS384", "HS512"}) {
    const auto algorithm = header_algorithm_from_name(name);
    ASSERT_TRUE(algorithm.has_value());
    EXPECT_FALSE(accepted_algorithm(*algorithm).has_value());
  }
  const std::pair<const char*, SignatureAlgorithm> accepted[] = {
      {"ES256", SignatureAlgorithm::ES256}, {"ES384", SignatureAlgorithm::ES384}, {"RS256", SignatureAlgorithm::RS256},
      {"RS384", SignatureAlgorithm::RS384}, {"RS512", SignatureAlgorithm::RS512}, {"PS256", SignatureAlgorithm::PS256},
      {"PS384", SignatureAlgorithm::PS384}, {"PS512", SignatureAlgorithm::PS512}, {"EdDSA", SignatureAlgorithm::EdDSA},
  };
  for (const auto& [name, signature] : accepted) {
    const auto algorithm = header_algorithm_from_name(name);
    ASSERT_TRUE(algorithm.has_value()) << name;
    EXPECT_EQ(accepted_algorithm(*algorithm), signature) << name;
  }
  // Names match exactly and by case, so hs256 is unknown though HS256 is known; Ed25519 names a
  // curve, while the algorithm is called EdDSA.
  for (const char* name : {"none", "ES512", "hs256", "Ed25519", ""}) EXPECT_FALSE(header_algorithm_from_name(name));
}

}  // namespace
}  // namespace tuq::oidc

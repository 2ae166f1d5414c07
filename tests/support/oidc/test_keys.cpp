/*
 * Generates the tests' key pairs with OpenSSL, shows them as JSON Web Keys and signs compact
 * tokens with them. test_key makes the set on its first call and hands out references; sign_token
 * joins the encoded header and claims and has TestKey::sign sign that text, while unsigned_token
 * builds the same layout around a given signature. A key that can't be made or used aborts the
 * program, and an unknown name throws.
 */
#include "oidc/test_keys.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "tuq/json/codec.hpp"

namespace tuq::oidc::test {

// Owns the OpenSSL key. Copies of a TestKey share one Pkey through the shared_ptr, so the key is
// freed once, with the last copy.
struct TestKey::Pkey {
  EVP_PKEY* key = nullptr;
  ~Pkey() { EVP_PKEY_free(key); }
};

namespace {

EVP_PKEY* generate(TestKeyType type) {
  switch (type) {
    // The call is variadic, so the bit count must be passed as exactly a size_t; a plain int would
    // be read wrongly.
    case TestKeyType::rsa: return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048));
    case TestKeyType::p256: return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    case TestKeyType::p384: return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    case TestKeyType::ed25519: return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  return nullptr;
}

std::string b64(const crypto::Bytes& bytes) { return json::base64url_encode(bytes); }

// OpenSSL allocates the number because `bn` starts null, so it is freed here. BN_num_bytes gives
// the shortest length, without leading zero bytes, as a JWK wants: an exponent of 65537 becomes
// the three bytes 01 00 01.
crypto::Bytes bn_bytes(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) std::abort();
  crypto::Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

const EVP_MD* digest_for(std::string_view alg) {
  if (alg.ends_with("256")) return EVP_sha256();
  if (alg.ends_with("384")) return EVP_sha384();
  if (alg.ends_with("512")) return EVP_sha512();
  return nullptr;
}

}  // namespace

TestKey::TestKey(std::string name, TestKeyType type, std::optional<std::string> kid)
    : name_(std::move(name)), type_(type), kid_(std::move(kid)), pkey_(std::make_shared<Pkey>()) {
  pkey_->key = generate(type);
  if (pkey_->key == nullptr) std::abort();
}

json::Value TestKey::jwk() const {
  json::Object members;
  const EVP_PKEY* key = pkey_->key;
  if (type_ == TestKeyType::rsa) {
    members.push_back({"kty", "RSA"});
    members.push_back({"n", b64(bn_bytes(key, OSSL_PKEY_PARAM_RSA_N))});
    members.push_back({"e", b64(bn_bytes(key, OSSL_PKEY_PARAM_RSA_E))});
  } else if (type_ == TestKeyType::ed25519) {
    crypto::Bytes raw(32);
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key, raw.data(), &length);
    members.push_back({"kty", "OKP"});
    members.push_back({"crv", "Ed25519"});
    members.push_back({"x", b64(raw)});
  } else {
    const std::size_t size = type_ == TestKeyType::p256 ? 32 : 48;
    // An uncompressed point is one format byte, then X, then Y. For P-256 that is 65 bytes, with x
    // at offsets 1 to 32 and y at 33 to 64.
    crypto::Bytes point(1 + 2 * size);
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length);
    members.push_back({"kty", "EC"});
    members.push_back({"crv", type_ == TestKeyType::p256 ? "P-256" : "P-384"});
    members.push_back({"x", b64(crypto::Bytes(point.begin() + 1, point.begin() + 1 + static_cast<long>(size)))});
    members.push_back({"y", b64(crypto::Bytes(point.begin() + 1 + static_cast<long>(size), point.end()))});
  }
  if (kid_) members.push_back({"kid", *kid_});
  return members;
}

crypto::Bytes TestKey::sign(std::string_view alg, crypto::ByteView message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 does its own hashing, and OpenSSL refuses a separate digest for it.
  const EVP_MD* digest = type_ == TestKeyType::ed25519 ? nullptr : digest_for(alg);
  if (EVP_DigestSignInit(md, &pctx, digest, nullptr, pkey_->key) != 1) std::abort();
  // PSS takes a salt as long as the digest, 32 bytes for PS256. Other RSA names keep OpenSSL's
  // default PKCS #1 v1.5 padding.
  if (type_ == TestKeyType::rsa && alg.starts_with("PS")) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, digest);
  }
  std::size_t length = 0;
  EVP_DigestSign(md, nullptr, &length, message.data(), message.size());
  crypto::Bytes signature(length);
  if (EVP_DigestSign(md, signature.data(), &length, message.data(), message.size()) != 1) std::abort();
  // The first call gave only an upper bound; a DER-encoded ECDSA signature can turn out shorter,
  // so the unused tail is cut.
  signature.resize(length);
  EVP_MD_CTX_free(md);
  if (type_ != TestKeyType::p256 && type_ != TestKeyType::p384) return signature;
  // OpenSSL gives ECDSA as DER, while a JWS wants r and s at fixed width: 32 bytes each for P-256,
  // 48 for P-384. BN_bn2binpad pads on the left, so a 31-byte r gets one zero byte in front.
  const std::size_t half = type_ == TestKeyType::p256 ? 32 : 48;
  const unsigned char* in = signature.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(signature.size()));
  crypto::Bytes raw(2 * half);
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), static_cast<int>(half));
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + half, static_cast<int>(half));
  ECDSA_SIG_free(sig);
  return raw;
}

const TestKey& test_key(std::string_view name) {
  static std::once_flag once;
  // The map is never deleted, so the references handed out stay valid until the program ends, even
  // in destructors of statics.
  static std::map<std::string, TestKey, std::less<>>* keys = nullptr;
  std::call_once(once, [] {
    keys = new std::map<std::string, TestKey, std::less<>>();
    keys->emplace("rsa", TestKey("rsa", TestKeyType::rsa, "rsa-1"));
    keys->emplace("p256", TestKey("p256", TestKeyType::p256, "p256-1"));
    keys->emplace("p384", TestKey("p384", TestKeyType::p384, std::nullopt));
    keys->emplace("ed25519", TestKey("ed25519", TestKeyType::ed25519, "ed-1"));
  });
  const auto found = keys->find(name);
  if (found == keys->end()) throw std::invalid_argument("no test key " + std::string(name));
  return found->second;
}

std::string unsigned_token(const json::Value& header, const json::Value& claims, std::string_view signature) {
  return json::base64url_encode(crypto::as_bytes(json::to_json(header).value())) + "." +
         json::base64url_encode(crypto::as_bytes(json::to_json(claims).value())) + "." + std::string(signature);
}

std::string sign_token(const TestKey& key, std::string_view alg, const json::Value& claims, bool with_kid,
                       std::optional<std::string> header_override) {
  std::string header_text;
  if (header_override) {
    // The override is encoded as it stands, JSON or not. `alg` still decides how the token is
    // signed, so the header can claim another algorithm than the one used.
    header_text = *header_override;
  } else {
    json::Object header{{"alg", std::string(alg)}, {"typ", "JWT"}};
    if (with_kid && key.kid()) header.push_back({"kid", *key.kid()});
    header_text = json::to_json(header).value();
  }
  const std::string message = json::base64url_encode(crypto::as_bytes(header_text)) + "." +
                              json::base64url_encode(crypto::as_bytes(json::to_json(claims).value()));
  // The signature covers the encoded text with its dot, not the JSON behind it.
  return message + "." + json::base64url_encode(key.sign(alg, crypto::as_bytes(message)));
}

}  // namespace tuq::oidc::test

/*
 * Builds public keys from JSON Web Keys and checks signatures with them, mostly through OpenSSL. A
 * token's algorithm name passes through header_algorithm_from_name and accepted_algorithm, which
 * leave only public-key algorithms. VerificationKey::from_jwk checks the key material and records
 * its type; verify then refuses an algorithm that does not suit that type before it looks at the
 * signature. Malformed keys and signatures come back as nullopt, null or false, and OpenSSL's
 * error queue is emptied on the way out.
 */
#include "tuq/oidc/jws.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>
#include <utility>

#include "tuq/crypto/ed25519.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::oidc {
namespace {

constexpr std::size_t min_rsa_bits = 2048;
constexpr std::size_t max_rsa_bits = 8192;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
struct BnDeleter {
  void operator()(BIGNUM* bn) const noexcept { BN_free(bn); }
};
struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* bld) const noexcept { OSSL_PARAM_BLD_free(bld); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* params) const noexcept { OSSL_PARAM_free(params); }
};
struct EcdsaSigDeleter {
  void operator()(ECDSA_SIG* sig) const noexcept { ECDSA_SIG_free(sig); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Bignum = std::unique_ptr<BIGNUM, BnDeleter>;

// Refused keys and signatures must not leave errors queued for the TLS layer
// that shares the thread.
struct ClearErrors {
  ~ClearErrors() { ERR_clear_error(); }
};

// Names match exactly, case included; a name not listed here, such as "none", gives nullopt.
constexpr std::array<std::pair<std::string_view, HeaderAlgorithm>, 12> header_names = {{
    {"HS256", HeaderAlgorithm::HS256},
    {"HS384", HeaderAlgorithm::HS384},
    {"HS512", HeaderAlgorithm::HS512},
    {"ES256", HeaderAlgorithm::ES256},
    {"ES384", HeaderAlgorithm::ES384},
    {"RS256", HeaderAlgorithm::RS256},
    {"RS384", HeaderAlgorithm::RS384},
    {"RS512", HeaderAlgorithm::RS512},
    {"PS256", HeaderAlgorithm::PS256},
    {"PS384", HeaderAlgorithm::PS384},
    {"PS512", HeaderAlgorithm::PS512},
    {"EdDSA", HeaderAlgorithm::EdDSA},
}};

const EVP_MD* digest_of(SignatureAlgorithm algorithm) {
  switch (algorithm) {
    case SignatureAlgorithm::ES256:
    case SignatureAlgorithm::RS256:
    case SignatureAlgorithm::PS256: return EVP_sha256();
    case SignatureAlgorithm::ES384:
    case SignatureAlgorithm::RS384:
    case SignatureAlgorithm::PS384: return EVP_sha384();
    case SignatureAlgorithm::RS512:
    case SignatureAlgorithm::PS512: return EVP_sha512();
    // Ed25519 hashes internally, and verify returns for such keys before it asks for a digest.
    case SignatureAlgorithm::EdDSA: return nullptr;
  }
  return nullptr;
}

const std::string* string_member(const json::Value& jwk, std::string_view name) {
  const json::Value* member = jwk.find(name);
  return member == nullptr ? nullptr : member->as_string();
}

std::optional<crypto::Bytes> bytes_member(const json::Value& jwk, std::string_view name) {
  const std::string* text = string_member(jwk, name);
  if (text == nullptr) return std::nullopt;
  return json::base64url_decode(*text);
}

Bignum to_bignum(crypto::ByteView bytes) {
  // Reads the bytes as unsigned big-endian, so leading zeros do not change the number.
  return Bignum(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Imports a public key only. params stays the caller's, along with the memory it points to, and
// must live until this returns.
Pkey pkey_from_params(const char* type, OSSL_PARAM* params) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return nullptr;
  return Pkey(key);
}

Pkey rsa_key(const json::Value& jwk) {
  auto n = bytes_member(jwk, "n");
  auto e = bytes_member(jwk, "e");
  if (!n || !e || n->empty() || e->empty()) return nullptr;
  Bignum modulus = to_bignum(*n);
  Bignum exponent = to_bignum(*e);
  if (!modulus || !exponent) return nullptr;
  // Counts from the highest set bit, so zero padding in n gives no credit: 256 bytes whose first
  // bit is 0 make at most 2047 bits and are refused.
  const auto bits = static_cast<std::size_t>(BN_num_bits(modulus.get()));
  if (bits < min_rsa_bits || bits > max_rsa_bits) return nullptr;
  // An even exponent, zero included, has no inverse, and with 1 a signature would equal the padded
  // message itself.
  if (!BN_is_odd(exponent.get()) || BN_is_one(exponent.get())) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> builder(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to the two numbers until OSSL_PARAM_BLD_to_param copies them, so
  // both must outlive that call.
  if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1)
    return nullptr;
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(builder.get()));
  if (!params) return nullptr;
  return pkey_from_params("RSA", params.get());
}

Pkey ec_key(const json::Value& jwk, const char* group, std::size_t coordinate_size) {
  auto x = bytes_member(jwk, "x");
  auto y = bytes_member(jwk, "y");
  // Coordinates must have their full width, leading zeros included; a 31-byte x is refused for
  // P-256.
  if (!x || !y || x->size() != coordinate_size || y->size() != coordinate_size) return nullptr;
  crypto::Bytes point;
  point.reserve(1 + 2 * coordinate_size);
  // 0x04 marks an uncompressed point, followed by x and y: 65 bytes for P-256, 97 for P-384.
  point.push_back(0x04);
  point.insert(point.end(), x->begin(), x->end());
  point.insert(point.end(), y->begin(), y->end());
  // OSSL_PARAM wants a writable char pointer, hence the copy. The last byte stays zero, and length
  // 0 below makes OpenSSL measure the string.
  char group_name[16] = {};
  std::string_view(group).copy(group_name, sizeof group_name - 1);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  Pkey key = pkey_from_params("EC", params);
  if (!key) return nullptr;
  // fromdata takes the point as given; a point off the curve must not become a key.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

// ECDSA_do_verify wants DER; r and s are taken as unsigned big-endian halves.
std::optional<crypto::Bytes> raw_to_der(crypto::ByteView signature, std::size_t half) {
  // Both halves have a fixed width, so P-256 takes exactly 64 bytes and P-384 takes 96.
  if (signature.size() != 2 * half) return std::nullopt;
  std::unique_ptr<ECDSA_SIG, EcdsaSigDeleter> sig(ECDSA_SIG_new());
  Bignum r = to_bignum(signature.first(half));
  Bignum s = to_bignum(signature.subspan(half));
  // On success sig owns r and s, so both are released below to avoid a double free; on failure
  // they still belong to their own pointers.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return std::nullopt;
  (void)r.release();
  (void)s.release();
  // This first call only measures. The second advances the pointer it is given, so it gets the
  // separate variable out.
  const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (length <= 0) return std::nullopt;
  crypto::Bytes der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  if (i2d_ECDSA_SIG(sig.get(), &out) != length) return std::nullopt;
  return der;
}

}  // namespace

// Only the member that fits the key's type_ is filled in; the other stays null or zero.
struct VerificationKey::Handle {
  Pkey pkey;                             // RSA and EC
  crypto::ed25519::PublicKey ed25519{};  // Ed25519
};

std::optional<HeaderAlgorithm> header_algorithm_from_name(std::string_view name) noexcept {
  for (const auto& [spelling, algorithm] : header_names)
    if (spelling == name) return algorithm;
  return std::nullopt;
}

// The HS algorithms need a secret shared with the signer, while the keys here are public, so they
// are known by name but not accepted.
std::optional<SignatureAlgorithm> accepted_algorithm(HeaderAlgorithm algorithm) noexcept {
  switch (algorithm) {
    case HeaderAlgorithm::HS256:
    case HeaderAlgorithm::HS384:
    case HeaderAlgorithm::HS512: return std::nullopt;
    case HeaderAlgorithm::ES256: return SignatureAlgorithm::ES256;
    case HeaderAlgorithm::ES384: return SignatureAlgorithm::ES384;
    case HeaderAlgorithm::RS256: return SignatureAlgorithm::RS256;
    case HeaderAlgorithm::RS384: return SignatureAlgorithm::RS384;
    case HeaderAlgorithm::RS512: return SignatureAlgorithm::RS512;
    case HeaderAlgorithm::PS256: return SignatureAlgorithm::PS256;
    case HeaderAlgorithm::PS384: return SignatureAlgorithm::PS384;
    case HeaderAlgorithm::PS512: return SignatureAlgorithm::PS512;
    case HeaderAlgorithm::EdDSA: return SignatureAlgorithm::EdDSA;
  }
  return std::nullopt;
}

// Reads kty, crv and the key material alone; other members, such as alg, use or kid, have no
// effect here.
std::optional<VerificationKey> VerificationKey::from_jwk(const json::Value& jwk) {
  const ClearErrors clear;
  const std::string* kty = string_member(jwk, "kty");
  if (kty == nullptr) return std::nullopt;
  auto handle = std::make_shared<Handle>();
  if (*kty == "RSA") {
    handle->pkey = rsa_key(jwk);
    if (!handle->pkey) return std::nullopt;
    return VerificationKey(KeyType::rsa, std::move(handle));
  }
  // RSA keys carry no crv, so it is required only from here on.
  const std::string* crv = string_member(jwk, "crv");
  if (crv == nullptr) return std::nullopt;
  if (*kty == "EC" && (*crv == "P-256" || *crv == "P-384")) {
    const bool p256 = *crv == "P-256";
    handle->pkey = ec_key(jwk, p256 ? "P-256" : "P-384", p256 ? 32 : 48);
    if (!handle->pkey) return std::nullopt;
    return VerificationKey(p256 ? KeyType::ec_p256 : KeyType::ec_p384, std::move(handle));
  }
  if (*kty == "OKP" && *crv == "Ed25519") {
    auto x = bytes_member(jwk, "x");
    // The size test also guards the copy below into the fixed-size array.
    if (!x || x->size() != crypto::ed25519::public_key_size || !crypto::ed25519::check_public_key(*x))
      return std::nullopt;
    std::copy(x->begin(), x->end(), handle->ed25519.begin());
    return VerificationKey(KeyType::ed25519, std::move(handle));
  }
  return std::nullopt;
}

// Ties each ES algorithm to one curve, while an RSA key suits all six RS and PS algorithms.
bool VerificationKey::suits(SignatureAlgorithm algorithm) const noexcept {
  switch (algorithm) {
    case SignatureAlgorithm::ES256: return type_ == KeyType::ec_p256;
    case SignatureAlgorithm::ES384: return type_ == KeyType::ec_p384;
    case SignatureAlgorithm::RS256:
    case SignatureAlgorithm::RS384:
    case SignatureAlgorithm::RS512:
    case SignatureAlgorithm::PS256:
    case SignatureAlgorithm::PS384:
    case SignatureAlgorithm::PS512: return type_ == KeyType::rsa;
    case SignatureAlgorithm::EdDSA: return type_ == KeyType::ed25519;
  }
  return false;
}

bool VerificationKey::verify(SignatureAlgorithm algorithm, crypto::ByteView message,
                             crypto::ByteView signature) const noexcept {
  // Without this test the branches below, which go by key type, could pair a key with an algorithm
  // meant for another kind.
  if (!suits(algorithm)) return false;
  if (type_ == KeyType::ed25519) return crypto::ed25519::verify_strict(handle_->ed25519, message, signature);

  const ClearErrors clear;
  std::optional<crypto::Bytes> der;
  if (type_ == KeyType::ec_p256 || type_ == KeyType::ec_p384) {
    der = raw_to_der(signature, type_ == KeyType::ec_p256 ? 32 : 48);
    if (!der) return false;
    // signature now views der, which is declared outside this block so that it lives until the
    // final call.
    signature = *der;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by the digest context
  const EVP_MD* digest = digest_of(algorithm);
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, digest, nullptr, handle_->pkey.get()) != 1) return false;
  if (type_ == KeyType::rsa) {
    const bool pss = algorithm == SignatureAlgorithm::PS256 || algorithm == SignatureAlgorithm::PS384 ||
                     algorithm == SignatureAlgorithm::PS512;
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) != 1) return false;
    // PSS has parameters of its own: the salt must be as long as the digest, 32 bytes for PS256,
    // and the mask function uses the same digest.
    if (pss && (EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
                EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, digest) != 1))
      return false;
  }
  // The result is 1 only for a match; 0 and negative errors both count as failure.
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace tuq::oidc

/*
 * Pairs OpenSSL object types with unique_ptr aliases whose stateless deleters call the matching
 * free function, so an early return releases whatever was already allocated.
 */
#pragma once

// Owning handles for the OpenSSL objects the primitives use. Private to the library.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>

namespace tuq::crypto::openssl {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free(context); }
};
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
// Overwrites the number before freeing it, since a Bignum may hold a secret scalar or a coordinate
// of a shared point.
struct BignumClearFree {
  void operator()(BIGNUM* number) const noexcept { BN_clear_free(number); }
};
struct BignumContextFree {
  void operator()(BN_CTX* context) const noexcept { BN_CTX_free(context); }
};
// Clears the coordinates too, because the product of a key agreement is itself secret.
struct PointClearFree {
  void operator()(EC_POINT* point) const noexcept { EC_POINT_clear_free(point); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;
using Bignum = std::unique_ptr<BIGNUM, BignumClearFree>;
using BignumContext = std::unique_ptr<BN_CTX, BignumContextFree>;
using Point = std::unique_ptr<EC_POINT, PointClearFree>;

}  // namespace tuq::crypto::openssl

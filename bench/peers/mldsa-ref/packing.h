/*
 * Converts keys and signatures between polynomial vectors and fixed-size byte arrays whose lengths
 * come from params.h. Each pack routine has an unpack counterpart that reads the fields in the
 * same order.
 */
#ifndef PACKING_H
#define PACKING_H

#include <stdint.h>
#include "params.h"
#include "polyvec.h"

#define pack_pk DILITHIUM_NAMESPACE(pack_pk)
void
pack_pk(uint8_t pk[CRYPTO_PUBLICKEYBYTES], const uint8_t rho[SEEDBYTES], const polyveck *t1);

#define pack_sk DILITHIUM_NAMESPACE(pack_sk)
void
pack_sk(uint8_t sk[CRYPTO_SECRETKEYBYTES], const uint8_t rho[SEEDBYTES], const uint8_t tr[TRBYTES],
        const uint8_t key[SEEDBYTES], const polyveck *t0, const polyvecl *s1, const polyveck *s2);

#define pack_sig DILITHIUM_NAMESPACE(pack_sig)
void
pack_sig(uint8_t sig[CRYPTO_BYTES], const uint8_t c[CTILDEBYTES], const polyvecl *z, const polyveck *h);

#define unpack_pk DILITHIUM_NAMESPACE(unpack_pk)
void
unpack_pk(uint8_t rho[SEEDBYTES], polyveck *t1, const uint8_t pk[CRYPTO_PUBLICKEYBYTES]);

#define unpack_sk DILITHIUM_NAMESPACE(unpack_sk)
void
unpack_sk(uint8_t rho[SEEDBYTES], uint8_t tr[TRBYTES], uint8_t key[SEEDBYTES], polyveck *t0, polyvecl *s1, polyveck *s2,
          const uint8_t sk[CRYPTO_SECRETKEYBYTES]);

/* Returns 1 if hint totals decrease or exceed OMEGA, positions within a polynomial fail to
   increase, or unused slots are nonzero; c and z are already written by then. */
#define unpack_sig DILITHIUM_NAMESPACE(unpack_sig)
int
unpack_sig(uint8_t c[CTILDEBYTES], polyvecl *z, polyveck *h, const uint8_t sig[CRYPTO_BYTES]);

#endif

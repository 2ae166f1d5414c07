/*
 * Declares key generation, detached signatures and signed messages. The calls are layered:
 * crypto_sign and crypto_sign_open handle signature || message and go through the detached
 * functions, which put a zero byte, the context length and the context before the message and hand
 * over to the internal ones. The context length must fit in one byte, so more than 255 bytes
 * returns -1.
 */
#ifndef SIGN_H
#define SIGN_H

#include <stddef.h>
#include <stdint.h>
#include "params.h"
#include "polyvec.h"
#include "poly.h"

#define crypto_sign_keypair DILITHIUM_NAMESPACE(keypair)
int
crypto_sign_keypair(uint8_t *pk, uint8_t *sk);

/* Takes the prefix and rnd ready-made, so the same inputs give the same signature. */
#define crypto_sign_signature_internal DILITHIUM_NAMESPACE(signature_internal)
int
crypto_sign_signature_internal(uint8_t *sig, size_t *siglen, const uint8_t *m, size_t mlen, const uint8_t *pre,
                               size_t prelen, const uint8_t rnd[RNDBYTES], const uint8_t *sk);

#define crypto_sign_signature DILITHIUM_NAMESPACE(signature)
int
crypto_sign_signature(uint8_t *sig, size_t *siglen, const uint8_t *m, size_t mlen, const uint8_t *ctx, size_t ctxlen,
                      const uint8_t *sk);

#define crypto_sign DILITHIUM_NAMESPACETOP
int
crypto_sign(uint8_t *sm, size_t *smlen, const uint8_t *m, size_t mlen, const uint8_t *ctx, size_t ctxlen,
            const uint8_t *sk);

#define crypto_sign_verify_internal DILITHIUM_NAMESPACE(verify_internal)
int
crypto_sign_verify_internal(const uint8_t *sig, size_t siglen, const uint8_t *m, size_t mlen, const uint8_t *pre,
                            size_t prelen, const uint8_t *pk);

#define crypto_sign_verify DILITHIUM_NAMESPACE(verify)
int
crypto_sign_verify(const uint8_t *sig, size_t siglen, const uint8_t *m, size_t mlen, const uint8_t *ctx, size_t ctxlen,
                   const uint8_t *pk);

#define crypto_sign_open DILITHIUM_NAMESPACE(open)
int
crypto_sign_open(uint8_t *m, size_t *mlen, const uint8_t *sm, size_t smlen, const uint8_t *ctx, size_t ctxlen,
                 const uint8_t *pk);

#endif

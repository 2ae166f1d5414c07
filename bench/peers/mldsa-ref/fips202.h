/*
 * Declares SHAKE128 and SHAKE256 in incremental and one-shot form, plus one-shot SHA3-256 and
 * SHA3-512. Incremental use runs init, absorb as often as needed, finalize once, then squeeze;
 * absorb_once replaces the first three steps. The keccak_state records neither phase nor variant,
 * so callers must keep to this order and to one family.
 */
#ifndef FIPS202_H
#define FIPS202_H

#include <stddef.h>
#include <stdint.h>

/* Bytes handled per permutation: the 200-byte state less the capacity, here 200 - 32 = 168. */
#define SHAKE128_RATE 168
#define SHAKE256_RATE 136
#define SHA3_256_RATE 136
#define SHA3_512_RATE 72

#define FIPS202_NAMESPACE(s) pqcrystals_dilithium_fips202_ref_##s

typedef struct {
    uint64_t     s[25];
    /* Byte offset in the current block; finalize sets it to the rate, so the first squeeze
       permutes before output. */
    unsigned int pos;
} keccak_state;

#define KeccakF_RoundConstants FIPS202_NAMESPACE(KeccakF_RoundConstants)
extern const uint64_t KeccakF_RoundConstants[];

#define shake128_init FIPS202_NAMESPACE(shake128_init)
void
shake128_init(keccak_state *state);
#define shake128_absorb FIPS202_NAMESPACE(shake128_absorb)
void
shake128_absorb(keccak_state *state, const uint8_t *in, size_t inlen);
#define shake128_finalize FIPS202_NAMESPACE(shake128_finalize)
void
shake128_finalize(keccak_state *state);
#define shake128_squeeze FIPS202_NAMESPACE(shake128_squeeze)
void
shake128_squeeze(uint8_t *out, size_t outlen, keccak_state *state);
#define shake128_absorb_once FIPS202_NAMESPACE(shake128_absorb_once)
void
shake128_absorb_once(keccak_state *state, const uint8_t *in, size_t inlen);
/* Ignores pos and permutes before each block, so use it only at a block boundary. */
#define shake128_squeezeblocks FIPS202_NAMESPACE(shake128_squeezeblocks)
void
shake128_squeezeblocks(uint8_t *out, size_t nblocks, keccak_state *state);

#define shake256_init FIPS202_NAMESPACE(shake256_init)
void
shake256_init(keccak_state *state);
#define shake256_absorb FIPS202_NAMESPACE(shake256_absorb)
void
shake256_absorb(keccak_state *state, const uint8_t *in, size_t inlen);
#define shake256_finalize FIPS202_NAMESPACE(shake256_finalize)
void
shake256_finalize(keccak_state *state);
#define shake256_squeeze FIPS202_NAMESPACE(shake256_squeeze)
void
shake256_squeeze(uint8_t *out, size_t outlen, keccak_state *state);
#define shake256_absorb_once FIPS202_NAMESPACE(shake256_absorb_once)
void
shake256_absorb_once(keccak_state *state, const uint8_t *in, size_t inlen);
#define shake256_squeezeblocks FIPS202_NAMESPACE(shake256_squeezeblocks)
void
shake256_squeezeblocks(uint8_t *out, size_t nblocks, keccak_state *state);

/* Whole blocks go through squeezeblocks, the tail through squeeze: 200 bytes take one block plus
   32. */
#define shake128 FIPS202_NAMESPACE(shake128)
void
shake128(uint8_t *out, size_t outlen, const uint8_t *in, size_t inlen);
#define shake256 FIPS202_NAMESPACE(shake256)
void
shake256(uint8_t *out, size_t outlen, const uint8_t *in, size_t inlen);
#define sha3_256 FIPS202_NAMESPACE(sha3_256)
void
sha3_256(uint8_t h[32], const uint8_t *in, size_t inlen);
#define sha3_512 FIPS202_NAMESPACE(sha3_512)
void
sha3_512(uint8_t h[64], const uint8_t *in, size_t inlen);

#endif

/*
 * Starts SHAKE streams from a seed and a 16-bit nonce, leaving the state finalized and ready to
 * squeeze.
 */
#include <stdint.h>
#include "params.h"
#include "symmetric.h"
#include "fips202.h"

void
dilithium_shake128_stream_init(keccak_state *state, const uint8_t seed[SEEDBYTES], uint16_t nonce)
{
    uint8_t t[2];
    /* Low byte first whatever the host's byte order: nonce 0x0102 is absorbed as 02, 01. */
    t[0] = nonce;
    t[1] = nonce >> 8;

    shake128_init(state);
    shake128_absorb(state, seed, SEEDBYTES);
    shake128_absorb(state, t, 2);
    shake128_finalize(state);
}

void
dilithium_shake256_stream_init(keccak_state *state, const uint8_t seed[CRHBYTES], uint16_t nonce)
{
    uint8_t t[2];
    t[0] = nonce;
    t[1] = nonce >> 8;

    shake256_init(state);
    shake256_absorb(state, seed, CRHBYTES);
    shake256_absorb(state, t, 2);
    shake256_finalize(state);
}

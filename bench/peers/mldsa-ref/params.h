/*
 * Selects one parameter set from DILITHIUM_MODE and derives the key and signature sizes from it,
 * so buffer lengths match the packing loops.
 */
#ifndef PARAMS_H
#define PARAMS_H

#include "config.h"

#define SEEDBYTES     32
#define CRHBYTES      64
#define TRBYTES       64
#define RNDBYTES      32
#define N             256
#define Q             8380417
#define D             13
#define ROOT_OF_UNITY 1753

#if DILITHIUM_MODE == 2
#define K           4
#define L           4
#define ETA         2
#define TAU         39
/* Equals TAU * ETA, here 39 * 2 = 78; the other modes keep the same relation. */
#define BETA        78
#define GAMMA1      (1 << 17)
#define GAMMA2      ((Q - 1) / 88)
#define OMEGA       80
#define CTILDEBYTES 32

#elif DILITHIUM_MODE == 3
#define K           6
#define L           5
#define ETA         4
#define TAU         49
#define BETA        196
#define GAMMA1      (1 << 19)
#define GAMMA2      ((Q - 1) / 32)
#define OMEGA       55
#define CTILDEBYTES 48

#elif DILITHIUM_MODE == 5
#define K           8
#define L           7
#define ETA         2
#define TAU         60
#define BETA        120
#define GAMMA1      (1 << 19)
#define GAMMA2      ((Q - 1) / 32)
#define OMEGA       75
#define CTILDEBYTES 64

#endif

/* N / 8 times the bits per coefficient: 10 bits give 32 * 10 = 320 bytes, and 13 bits give 416 for
   t0. */
#define POLYT1_PACKEDBYTES   320
#define POLYT0_PACKEDBYTES   416
/* OMEGA position bytes, then K running totals of one byte each, so OMEGA must not exceed 255. */
#define POLYVECH_PACKEDBYTES (OMEGA + K)

#if GAMMA1 == (1 << 17)
#define POLYZ_PACKEDBYTES 576
#elif GAMMA1 == (1 << 19)
#define POLYZ_PACKEDBYTES 640
#endif

#if GAMMA2 == (Q - 1) / 88
#define POLYW1_PACKEDBYTES 192
#elif GAMMA2 == (Q - 1) / 32
#define POLYW1_PACKEDBYTES 128
#endif

#if ETA == 2
#define POLYETA_PACKEDBYTES 96
#elif ETA == 4
#define POLYETA_PACKEDBYTES 128
#endif

#define CRYPTO_PUBLICKEYBYTES (SEEDBYTES + K * POLYT1_PACKEDBYTES)
#define CRYPTO_SECRETKEYBYTES \
    (2 * SEEDBYTES + TRBYTES + L * POLYETA_PACKEDBYTES + K * POLYETA_PACKEDBYTES + K * POLYT0_PACKEDBYTES)
/* In mode 2 this is 32 + 4 * 576 + 84 = 2420 bytes. */
#define CRYPTO_BYTES (CTILDEBYTES + L * POLYZ_PACKEDBYTES + POLYVECH_PACKEDBYTES)

#endif

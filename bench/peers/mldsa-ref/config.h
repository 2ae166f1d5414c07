/*
 * Picks the Dilithium parameter set at compile time, mode 2 unless the build defines
 * DILITHIUM_MODE, and derives a matching algorithm name and symbol prefix.
 */
#ifndef CONFIG_H
#define CONFIG_H

//#define DILITHIUM_MODE 2
#define DILITHIUM_RANDOMIZED_SIGNING
//#define USE_RDPMC
//#define DBENCH

#ifndef DILITHIUM_MODE
#define DILITHIUM_MODE 2
#endif

#if DILITHIUM_MODE == 2
#define CRYPTO_ALGNAME         "Dilithium2"
#define DILITHIUM_NAMESPACETOP pqcrystals_dilithium2_ref
// Pastes s unexpanded, so DILITHIUM_NAMESPACE(foo) becomes pqcrystals_dilithium2_ref_foo, distinct
// from the symbols of other modes.
#define DILITHIUM_NAMESPACE(s) pqcrystals_dilithium2_ref_##s
#elif DILITHIUM_MODE == 3
#define CRYPTO_ALGNAME         "Dilithium3"
#define DILITHIUM_NAMESPACETOP pqcrystals_dilithium3_ref
#define DILITHIUM_NAMESPACE(s) pqcrystals_dilithium3_ref_##s
#elif DILITHIUM_MODE == 5
#define CRYPTO_ALGNAME         "Dilithium5"
#define DILITHIUM_NAMESPACETOP pqcrystals_dilithium5_ref
#define DILITHIUM_NAMESPACE(s) pqcrystals_dilithium5_ref_##s
#endif

#endif

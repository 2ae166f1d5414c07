/*
 * Declares the reductions modulo Q for signed 32-bit and 64-bit values, each name passing through
 * DILITHIUM_NAMESPACE.
 */
#ifndef REDUCE_H
#define REDUCE_H

#include <stdint.h>
#include "params.h"

// The negative representative: adding Q = 8380417 gives 4193792.
#define MONT -4186625 // 2^32 % Q
#define QINV 58728449 // q^(-1) mod 2^32

#define montgomery_reduce DILITHIUM_NAMESPACE(montgomery_reduce)
int32_t
montgomery_reduce(int64_t a);

#define reduce32 DILITHIUM_NAMESPACE(reduce32)
int32_t
reduce32(int32_t a);

#define caddq DILITHIUM_NAMESPACE(caddq)
int32_t
caddq(int32_t a);

#define freeze DILITHIUM_NAMESPACE(freeze)
int32_t
freeze(int32_t a);

#endif

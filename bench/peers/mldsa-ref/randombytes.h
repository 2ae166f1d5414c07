/*
 * Declares a byte-output routine taking a caller's buffer and its length.
 */
#ifndef RANDOMBYTES_H
#define RANDOMBYTES_H

#include <stddef.h>
#include <stdint.h>

void
randombytes(uint8_t *out, size_t outlen);

#endif

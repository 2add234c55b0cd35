// wb_table_gen: builds a white-box table set and its byte-order table from a
// 16-byte AES-128 key, for the build host only (the tool never generates).
//
// The tables compute AES-128 through the block routine's fixed schedule but
// hide it: random input and output orders, a fresh labelling of the state
// positions every round, shuffled column wiring, the 24 byte-order rows in
// random order with random selectors, and a random invertible affine encoding
// on every intermediate state byte. Unused bytes are random.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Randomness for the generator: the operating system's, or a reproducible
// stream from a seed text (for test tables only: it is not a cryptographic
// generator).
typedef struct WbGenRandom {
    int seeded;
    uint64_t s[4];
} WbGenRandom;

// The generator's one failure: randomness (or memory for its work) could
// not be had.
enum { WBGEN_ERROR = -1 };

void WbGenRandomFromSeed(WbGenRandom* rng, const char* seedText);
void WbGenRandomFromSystem(WbGenRandom* rng);
// Fills out with n random bytes; returns 0, or WBGEN_ERROR when the system
// source fails.
int WbGenRandomBytes(WbGenRandom* rng, unsigned char* out, size_t n);

// Writes the 164,432-byte table set and the 96-byte byte-order table for key.
// Returns 0, or WBGEN_ERROR when randomness (or memory) could not be had.
int WbGenerateTableSet(const unsigned char* key, WbGenRandom* rng, unsigned char* table,
                       unsigned char* pMatrix);

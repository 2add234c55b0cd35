// orvane_internal: what the files of the platform crypto layer share and no
// one outside the layer sees.
#pragma once

#include <openssl/evp.h>

#include "orvane.h"

// Fetched algorithms are kept for the container's life: fetching by name
// costs far more than the operation on a short message, and the storage runs
// dozens of them per command.
struct OrvnState {
    EVP_CIPHER_CTX* cipher;     // AES and CMAC containers: the operation under way
    int cipherReady;            // 1 between SE_init and SE_final
    EVP_CIPHER* ciphers[3][5];  // by key size (16, 24, 32) and mode, fetched on first use
    EVP_MD* md;                 // hash containers
    EVP_RAND_CTX* drbg;         // the random generator container
};

// Give a container its family's operations and state; 0 or an ORVN_ERR_*.
int orvnInstallRsa(OrvaneContainer* c);
int orvnInstallDh(OrvaneContainer* c);

// Big numbers of a context <-> big-endian bytes / OpenSSL numbers.
int orvnBnFromBytes(ORVN_BigNum* bn, uint32_t capacityWords, const unsigned char* bytes,
                    uint32_t len);
BIGNUM* orvnBnToBignum(const ORVN_BigNum* bn);  // null for an absent number
int orvnBnFromBignum(ORVN_BigNum* bn, uint32_t capacityWords, const BIGNUM* value);
void orvnBnClear(ORVN_BigNum* bn, uint32_t capacityWords);

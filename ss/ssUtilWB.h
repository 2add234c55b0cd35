// ssUtilWB: derivation of the storage's two keys from provisioned material.
//
//   CMAC key   = white-box CMAC of cmacSeedValue
//   master key = AES-CMAC under the CMAC key of SHA-256(default identifier)
//
// Neither key is stored: both live only as crypto manager key handles in the
// tool crypto context (0 = not loaded yet). No message carries key, seed,
// hash or identifier bytes.
#pragma once

#include <stdint.h>

#include "cryptomanagerApi.h"
#include "ss_types.h"

// Derives the CMAC key and loads it into a new handle in cmacKey (a handle
// held before is overwritten, not deleted).
int getCmacKey(SSCryptoContext* ssCryptoCtx);

// AES-CMAC of data under the CMAC key, loading that key first when needed.
// Failures are only logged: callers compare the MAC they get.
void calcCmac(SSCryptoContext* ssCryptoCtx, const unsigned char* data, uint32_t dataLen,
              unsigned char* output, uint32_t* outputLen);

// Writes the 16-byte master key and its length. ctx must be present but does
// not influence the key.
int getMasterKey(SSCryptoContext* ssCryptoCtx, SSContext* ctx, unsigned char* ssMasterKey,
                 uint32_t* ssMasterKeyLen);

// Loads the master key handle when masterKey is 0: getMasterKey into a local
// buffer, then AesSetKey. The two texts are the caller's argument texts for
// the call-failure lines of those two calls.
int ssLoadMasterKey(SSCryptoContext* ssCryptoCtx, SSContext* ctx, const char* getMasterKeyArgs,
                    const char* aesSetKeyArgs);

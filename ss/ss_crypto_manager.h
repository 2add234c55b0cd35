// ss_crypto_manager: the tool crypto context that ties one crypto manager
// context to one open secure storage and its two derived key handles: open a
// storage image read into memory, the generator's seed property, the locked
// property read, SHA-256, RSA-PSS signing and verification. Saving a
// storage belongs to the session that owns it (ss_session).
#pragma once

#include <stdint.h>

#include "ss_types.h"

// The seed property of the random generator, the first record of every new
// storage.
#define SS_SEED_FIELD "uniqueSeed.dat"
enum {
    SS_SEED_FIELD_LEN = 14,
    SS_SEED_VALUE_LEN = 16,
    SS_RSA_SIGNATURE_LEN = 256,
};

// Opens the tool crypto context over a storage image read into memory. The
// image is copied into the process's storage buffer (ssMaxSize bytes); an
// image longer than that is refused with SS_CRYPTO_ERROR_CAPACITY. The
// header is verified once and the master key derived once, into the crypto
// manager's key table, where it stays until the context is closed.
int SSCryptoInit(const unsigned char* data, uint32_t size, SSCryptoContext** ctx);
// The same open without reseeding the random generator from the stored
// seed, which moves the seed record to the end of the image: for a reader
// that must see the records in the order the file stores them. Nothing
// drawn from the generator afterwards may be stored.
int SSCryptoOpenForReading(const unsigned char* data, uint32_t size, SSCryptoContext** ctx);

// Loads the master key handle unless it is loaded already.
int SSCryptoKeyInit(SSCryptoContext* ssCryptoCtx);

// Reseeds the generator from the storage's seed property (or the base seed
// when there is none) and stores the generator's next 16 bytes as the new
// seed property.
int InitSeed(SSCryptoContext* ssCryptoCtx);

// Reads a property under the storage lock; *pBuf is a new buffer of *pBufLen
// bytes that the caller wipes and frees.
int SSCryptoReadPropertyFromSS(SSCryptoContext* ssCryptoCtx, const char* propertyName,
                               int32_t propertyLen, char** pBuf, uint32_t* pBufLen);

// SHA-256 of the message into the 32-byte outHash.
int SSCryptoHash(SSCryptoContext* ssCryptoCtx, const unsigned char* message, uint32_t messageLen,
                 unsigned char* outHash);

// RSASSA-PSS (SHA-256) signature over the SHA-256 of the message. *pBuf is a
// new 256-byte buffer owned by the caller on every outcome once allocated.
int SSCryptoRsaSign(SSCryptoContext* ssCryptoCtx, uint32_t policyPrvKey, const char* message,
                    uint32_t messageLen, unsigned char** pBuf, uint32_t* pBufLen);

// Verifies an RSASSA-PSS (SHA-256) signature over the SHA-256 of the message.
int SSCryptoRsaVerify(SSCryptoContext* ssCryptoCtx, uint32_t verifyPubKey, const char* message,
                      uint32_t messageLen, const unsigned char* sign, uint32_t signLen);

// Releases the crypto manager context and the tool crypto context (not the
// storage context nor the storage buffer). -1002 for a null context.
int SSCryptoFinalize(SSCryptoContext* ssCryptoCtx);

// Ends a run: wipes and releases the storage context, the crypto manager
// context, the tool crypto context and the process's storage buffer.
// Accepts null.
void SSCryptoClose(SSCryptoContext* ssCryptoCtx);

// ss_crypto_manager: the tool crypto context that ties one crypto manager
// context to one open secure storage and its two derived key handles, the
// process-wide storage buffer with its lock, and the few operations the
// commands need (locked property read, locked property write that saves the
// file atomically, SHA-256, RSA-PSS signing and verification).
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "byte_buf.h"

struct SSContext;
struct CryptoManagerContext;

typedef struct SSCryptoContext {
    struct SSContext* ssHandle;                  // the open storage
    struct CryptoManagerContext* cryptoContext;  // its crypto manager context
    uint32_t masterKey;                          // key handle; 0 until loaded
    uint32_t cmacKey;                            // key handle; 0 until loaded
} SSCryptoContext;

typedef struct SSSharedContext {
    ByteBuf SS;            // the storage buffer; sz is the capacity
    pthread_mutex_t lock;  // the storage lock (taken before the logger's)
} SSSharedContext;

extern SSSharedContext shared_ctx;

// The seed property of the random generator, the first record of every new
// storage.
#define SS_SEED_FIELD "uniqueSeed.dat"
enum {
    SS_SEED_FIELD_LEN = 14,
    SS_SEED_VALUE_LEN = 16,
    SS_RSA_SIGNATURE_LEN = 256,
};

// Opens the tool crypto context over a storage image read into memory. The
// image is copied into shared_ctx.SS (ssMaxSize bytes); an image longer than
// that is refused with -4.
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

// Stores a property and replaces the storage file at path with the whole
// buffer, atomically, while holding the storage lock of that path.
int SSCryptoWritePropertyToSS(SSCryptoContext* ssCryptoCtx, const char* path,
                              const char* propertyName, uint32_t propertyLen, const char* pBuf,
                              uint32_t pBufLen);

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
// context, the tool crypto context and the storage buffer in shared_ctx.
// Accepts null.
void SSCryptoClose(SSCryptoContext* ssCryptoCtx);

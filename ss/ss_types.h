// ss_types: the secure storage's vocabulary: its result codes, the named
// sizes of a storage image, the record of one open storage and the tool
// crypto context that every module of ss/ works through. It includes
// nothing of ss/, so every other module can stand on it.
#pragma once

#include <stdint.h>

struct CryptoManagerContext;

// Secure storage result codes; 0 is success. Crypto manager codes pass
// through unchanged.
enum SSResult {
    SS_SUCCESS = 0,
    SS_ERROR_NOT_FOUND = -1000,
    SS_ERROR_NULL_PARAMETER = -1001,
    SS_ERROR_INVALID_PARAMETER = -1002,
    SS_ERROR_OUT_OF_MEMORY = -1003,
    SS_ERROR_NO_SPACE = -1005,
    SS_ERROR_MAC_MISMATCH = -1006,
    SS_ERROR_OTHER_DEVICE = -1008,
    SS_ERROR_NOT_EXIST = -1011,
    SS_ERROR_LOCK_TIMEOUT = -1012,  // another process held the storage lock too long
    SS_ERROR_LOCK_FAILED = -1013,   // the storage lock file could not be opened or locked
    SS_ERROR_NOT_OWNER = -1014,     // a change of a storage file that another user owns
};

// Codes of the tool crypto context (ss_crypto_manager, ss_session) below
// the storage's own family.
enum SSCryptoResult {
    SS_CRYPTO_ERROR_ARGUMENT = -1,  // no file bytes, no context memory, a file not written
    SS_CRYPTO_ERROR_ALLOC = -2,     // no output for a hash, no memory for a signature
    SS_CRYPTO_ERROR_MISSING = -3,   // a context without its parts, a null argument of a write
    SS_CRYPTO_ERROR_CAPACITY = -4,  // no capacity, no buffer, or a file longer than the capacity
};

// Result of getDeviceId when the default identifier is shorter than one
// 16-byte block.
enum { SS_ERROR_SHORT_DEVICE_ID = -1 };

// Named sizes of the storage image (AES128_LEN, SHA1_HASH_LEN and
// SHA256_HASH_LEN come with the crypto manager).
enum {
    SS_IV_SIZE = 20,       // the device hash at the start of the image
    HEADER_MAC_SIZE = 16,  // the header MAC
    HEADER_SIZE = 44,      // the whole header; records start here
    DEFAULT_DEV_ID_SIZE = 46,
};

// One open storage. ssBuf is owned by whoever created the buffer, not by the
// context.
typedef struct SSContext {
    unsigned char* ssBuf;
    uint32_t usedSize;               // HEADER_SIZE + ssBufLen
    uint32_t maxSize;                // capacity of ssBuf
    unsigned char ival[SS_IV_SIZE];  // the device hash this storage carries
} SSContext;

// The tool crypto context: one crypto manager context, the open storage and
// the two derived key handles, which stay in the crypto manager's key table
// for as long as the context is open.
typedef struct SSCryptoContext {
    struct SSContext* ssHandle;                  // the open storage
    struct CryptoManagerContext* cryptoContext;  // its crypto manager context
    uint32_t masterKey;                          // key handle; 0 until loaded
    uint32_t cmacKey;                            // key handle; 0 until loaded
} SSCryptoContext;

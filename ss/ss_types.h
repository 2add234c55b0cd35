// ss_types: the secure storage's vocabulary: its result codes, the named
// sizes of a storage image and the record of one open storage.
#pragma once

#include <stdint.h>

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

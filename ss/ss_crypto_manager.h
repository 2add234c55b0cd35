// ss_crypto_manager: the tool crypto context that ties one crypto manager
// context to one open secure storage and its two derived key handles, and the
// process-wide storage buffer with its lock.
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

// Opens the tool crypto context over a storage image read into memory.
int SSCryptoInit(const unsigned char* data, uint32_t size, SSCryptoContext** ctx);

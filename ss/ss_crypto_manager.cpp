// ss_crypto_manager: see ss_crypto_manager.h.
#include "ss_crypto_manager.h"

SSSharedContext shared_ctx = {{nullptr, 0}, PTHREAD_MUTEX_INITIALIZER};

// PENDING: the tool crypto context is not built yet. Until it is, opening one
// fails so every command that needs it ends with its failure line.
int SSCryptoInit(const unsigned char* data, uint32_t size, SSCryptoContext** ctx)
{
    (void)data;
    (void)size;
    (void)ctx;
    return -1;
}

// secure_storage_tool: see secure_storage_tool.h.
#include "secure_storage_tool.h"

// PENDING: the secure storage drivers are not built yet. Each fails with -1
// until it is, so the run ends with its failure line.
int CreateSS(char** inputBuffers)
{
    (void)inputBuffers;
    return -1;
}

int PropertyInsert(char** inputBuffers, SSCryptoContext* ssCryptoCtx)
{
    (void)inputBuffers;
    (void)ssCryptoCtx;
    return -1;
}

int PropertyDelete(char** inputBuffers, SSCryptoContext* ssCryptoCtx)
{
    (void)inputBuffers;
    (void)ssCryptoCtx;
    return -1;
}

int PropertyRead(char** inputBuffers, SSCryptoContext* ssCryptoCtx)
{
    (void)inputBuffers;
    (void)ssCryptoCtx;
    return -1;
}

// secure_storage_tool: drivers of the four secure storage sub-commands.
#pragma once

#include "ss_crypto_manager.h"

int CreateSS(char** inputBuffers);
int PropertyInsert(char** inputBuffers, SSCryptoContext* ssCryptoCtx);
int PropertyDelete(char** inputBuffers, SSCryptoContext* ssCryptoCtx);
int PropertyRead(char** inputBuffers, SSCryptoContext* ssCryptoCtx);

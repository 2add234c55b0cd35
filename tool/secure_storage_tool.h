// secure_storage_tool: drivers of the four secure storage sub-commands. A
// storage is owned by its session (ss_session): the property drivers get the
// open context, and the two that change the storage save it through it.
#pragma once

#include "ss_types.h"

int CreateSS(char** inputBuffers);
int PropertyInsert(char** inputBuffers, SSCryptoContext* ssCryptoCtx);
int PropertyDelete(char** inputBuffers, SSCryptoContext* ssCryptoCtx);
int PropertyRead(char** inputBuffers, SSCryptoContext* ssCryptoCtx);

// cryptoPrivateFunctions: the key table rules of the crypto manager, shared
// by its operation files: handing out, checking, erasing and freeing entries.
#pragma once

#include <stdint.h>

#include "cryptomanagerApi.h"

// Lowest free entry of algId, now in use; else the table grows by one entry.
// 0 when it cannot grow or the new entry's key record cannot be allocated;
// the table then keeps its entries and size.
uint32_t getNewHandle(CryptoManagerContext* cmCtx, int32_t algId);

// 0 when key names a live entry whose algorithm fits expectedAlgId
// (CM_NOALGID = any, CM_AES / CM_RSA = any of the class), else -3 or -3017.
int checkKey(CryptoManagerContext* cmCtx, uint32_t key, int32_t expectedAlgId);

// Gives the entry its algorithm and a free key record. QOR_ERROR_NULL_PARAMETER
// when the record cannot be allocated; an algorithm without a record kind
// gets none and is no failure (such an entry never holds a key).
int allocateVectorValue(CryptoManagerContext* cmCtx, KeyVectorEntry* entry, int32_t algId);
// Overwrites the entry's key material with random bytes and frees the entry.
void deleteVectorValue(CryptoManagerContext* cmCtx, KeyVectorEntry* entry);
void freeVectorValue(CryptoManagerContext* cmCtx, KeyVectorEntry* entry);

// Modulus bytes of an RSA algorithm id, 0 for any other id.
uint32_t rsaModulusBytesOf(int32_t algId);

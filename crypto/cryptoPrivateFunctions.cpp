// cryptoPrivateFunctions: see cryptoPrivateFunctions.h.
#include "cryptoPrivateFunctions.h"

#include <stdlib.h>

#include "qor_errors.h"
#include "qor_log.h"
#include "wrapperContext.h"

namespace {

// Manages the key table, in which a handle is an index into vector and 0 means no key. An entry
// keeps its algorithm and record between uses: releasing it overwrites the record and clears
// inUse, after which getNewHandle can hand it out again. The algId of an entry decides which
// member of value is used, so the functions branch on it first. Growing the table may move it, so
// a pointer to an entry must not be kept across getNewHandle.
bool isAesAlg(int32_t algId) { return algId >= CM_AES128 && algId <= CM_AES256; }
bool isRsaAlg(int32_t algId) { return algId >= CM_RSA512 && algId <= CM_RSA3072; }

// Every id but the two smaller ones yields 32, so isAesAlg has to be tested first.
uint32_t aesKeyBytesOf(int32_t algId)
{
    return algId == CM_AES128 ? 16 : algId == CM_AES192 ? 24 : 32;
}

}  // namespace

// The size is the modulus bits divided by 8, for example 3072 / 8 = 384.
uint32_t rsaModulusBytesOf(int32_t algId)
{
    switch (algId) {
        case CM_RSA512:
            return 64;
        case CM_RSA1024:
            return 128;
        case CM_RSA2048:
            return 256;
        case CM_RSA3072:
            return 384;
        default:
            return 0;
    }
}

int allocateVectorValue(CryptoManagerContext* cmCtx, KeyVectorEntry* entry, int32_t algId)
{
    entry->algId = algId;
    entry->inUse = 0;
    entry->value.aes = nullptr;
    // Stays true for an id without a record kind, so that case is logged and still returns 0.
    bool allocated = true;
    if (isAesAlg(algId)) {
        entry->value.aes = wrAllocateAesKey(aesKeyBytesOf(algId));
        allocated = entry->value.aes != nullptr;
    } else if (isRsaAlg(algId)) {
        entry->value.rsa = wrAllocateRsaKey(rsaModulusBytesOf(algId));
        allocated = entry->value.rsa != nullptr;
    } else if (algId == CM_DH) {
        entry->value.dh = wrAllocateDhKey();
        allocated = entry->value.dh != nullptr;
    } else {
        QOR_LOGE("Can't allocate key");
    }
    if (!allocated) {
        QOR_LOGD("[+] %s is NULL", "entry->value");
        return QOR_ERROR_NULL_PARAMETER;
    }
    // Puts the fresh record in the same state as a released one; the entry stays free until
    // getNewHandle marks it.
    deleteVectorValue(cmCtx, entry);
    return 0;
}

// Whether the entry owns a key record (entries of an algorithm without a
// record kind never do).
static bool hasRecord(const KeyVectorEntry* entry)
{
    if (isAesAlg(entry->algId)) return entry->value.aes != nullptr;
    if (isRsaAlg(entry->algId)) return entry->value.rsa != nullptr;
    if (entry->algId == CM_DH) return entry->value.dh != nullptr;
    return false;
}

void deleteVectorValue(CryptoManagerContext* cmCtx, KeyVectorEntry* entry)
{
    entry->inUse = 0;
    if (isAesAlg(entry->algId)) {
        wrFillAesKey(&cmCtx->wrapper, entry->value.aes);
        // Cleared after the fill, so a released AES record has tag 0 whatever the fill wrote.
        if (entry->value.aes != nullptr) entry->value.aes->aesKeyTag = 0;
    } else if (isRsaAlg(entry->algId)) {
        wrFillRsaKey(&cmCtx->wrapper, entry->value.rsa);
    } else if (entry->algId == CM_DH) {
        wrFillDhKey(&cmCtx->wrapper, entry->value.dh);
    } else {
        QOR_LOGE("Can't delete key");
    }
}

void freeVectorValue(CryptoManagerContext* cmCtx, KeyVectorEntry* entry)
{
    // The key material is overwritten before its memory goes back to the heap.
    deleteVectorValue(cmCtx, entry);
    if (isAesAlg(entry->algId)) {
        wrAesKeyFree(entry->value.aes);
    } else if (isRsaAlg(entry->algId)) {
        wrRsaKeyFree(entry->value.rsa);
    } else if (entry->algId == CM_DH) {
        wrDhKeyFree(entry->value.dh);
    } else {
        QOR_LOGE("Can't free key");
    }
    entry->value.aes = nullptr;
}

uint32_t getNewHandle(CryptoManagerContext* cmCtx, int32_t algId)
{
    // Starts at 1 because 0 is the failure result. The algorithm must match exactly, since records
    // are sized for it: if entry 1 is a used AES128 key and entries 2 and 3 are free AES192 and
    // AES128 ones, an AES128 request gets handle 3.
    for (uint32_t h = 1; h < cmCtx->vectorSize; h++) {
        KeyVectorEntry* entry = &cmCtx->vector[h];
        if (entry->algId == algId && entry->inUse == 0 && hasRecord(entry)) {
            entry->inUse = 1;
            return h;
        }
    }
    KeyVectorEntry* grown = nullptr;
    if (cmCtx->vectorSize < UINT32_MAX) {
        // The result goes to a separate variable because a failed realloc leaves the old table
        // valid and still owned by the context.
        grown = (KeyVectorEntry*)realloc(cmCtx->vector,
                                         ((size_t)cmCtx->vectorSize + 1) * sizeof(KeyVectorEntry));
    }
    if (grown == nullptr) {
        QOR_LOGE("Failed to reallocate memory\n");
        return 0;
    }
    // Stored at once, as the old block may be gone. If the record allocation below fails, the
    // extra slot lies beyond vectorSize and the next growth uses it again.
    cmCtx->vector = grown;
    uint32_t h = cmCtx->vectorSize;
    // The entry joins the table only with its record: a handle is never
    // handed out over a missing record.
    if (allocateVectorValue(cmCtx, &cmCtx->vector[h], algId) != 0 ||
        !hasRecord(&cmCtx->vector[h])) {
        QOR_LOGE("Failed to allocate a key record\n");
        return 0;
    }
    cmCtx->vectorSize++;
    cmCtx->vector[h].inUse = 1;
    QOR_LOGD("Created new key with algorithm(%d)", algId);
    return h;
}

int checkKey(CryptoManagerContext* cmCtx, uint32_t key, int32_t expectedAlgId)
{
    if (cmCtx == nullptr) {
        QOR_LOGD("[+] %s is NULL", "cmCtx");
        return QOR_ERROR_NULL_PARAMETER;
    }
    // The range tests must come before the inUse test, which would otherwise read beyond the
    // table.
    if (key == 0 || key >= cmCtx->vectorSize || cmCtx->vector[key].inUse == 0) {
        QOR_LOGE("Invalid key with %d handle", (int)key);
        return CM_ERROR_INVALID_KEY;
    }
    int32_t algId = cmCtx->vector[key].algId;
    // CM_AES and CM_RSA stand for a whole class, so CM_AES fits a key of any AES size, whereas
    // CM_AES128 fits only its own.
    bool fits = expectedAlgId == CM_NOALGID || expectedAlgId == algId ||
                (expectedAlgId == CM_AES && isAesAlg(algId)) ||
                (expectedAlgId == CM_RSA && isRsaAlg(algId));
    if (!fits) {
        QOR_LOGE("Invalid algId(%d) for key(%d). Wait for %d.", algId, (int)key, expectedAlgId);
        return CM_ERROR_INVALID_KEY;
    }
    return 0;
}

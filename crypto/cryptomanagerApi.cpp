// cryptomanagerApi: the crypto manager context, its key table, and the AES,
// CMAC, digest and random generator operations on it.
#include "cryptomanagerApi.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "qor_wipe.h"

#include "cryptoPrivateFunctions.h"
#include "wrapperCheck.h"
#include "wrapperContext.h"

namespace {

// Runs the crypto manager's operations: they check their arguments, turn a handle into a key
// record through checkKey and pass the work to the wrapper held in the context. CryptoManagerInit
// comes first, then AesSetKey or AesGenerateKey to get a handle, then the cipher and CMAC calls,
// and CryptoManagerFinalize last. Deleting a key frees its entry for reuse, so an old handle may
// later name another key. Wrapper errors are returned unchanged. The key table is changed without
// a lock, so threads that share a context must take turns.
bool inRange(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// The first unsupported id's message, or null when all are supported.
const char* firstWrongAlgorithm(int32_t aesAlgId, int32_t macAlgId, int32_t hashAlgId,
                                int32_t prngAlgId, int32_t rsaAlgId, int32_t dhAlgId)
{
    // The tests run in parameter order and the first failure decides the message. The range tests
    // rely on the ids of one family being consecutive.
    if (!inRange(aesAlgId, CM_AES128, CM_AES256)) return "[ERROR] Wrong AES algorithm\n";
    if (!inRange(macAlgId, CM_CMAC, CM_MAC_LAST)) return "[ERROR] Wrong MAC algorithm\n";
    if (!inRange(hashAlgId, CM_HASH1, CM_SHA256)) return "[ERROR] Wrong Hash algorithm\n";
    if (prngAlgId != CM_RNG) return "[ERROR] Wrong Prng algorithm\n";
    if (!inRange(rsaAlgId, CM_RSA512, CM_RSA3072)) return "[ERROR] Wrong RSA algorithm\n";
    // 0 is accepted beside CM_DH, so a context can be created without naming a DH algorithm.
    if (dhAlgId != CM_DH && dhAlgId != 0) return "[ERROR] Wrong DH algorithm\n";
    return nullptr;
}

// AES algorithm for a key of the given size; 0 above 32 bytes.
int32_t aesAlgForSize(uint32_t size)
{
    // Sizes in between round up: 20 bytes select CM_AES192, and anything up to 16 selects
    // CM_AES128. Callers still pass the unrounded size to the wrapper.
    if (size <= 16) return CM_AES128;
    if (size <= 24) return CM_AES192;
    if (size <= 32) return CM_AES256;
    return 0;
}

int aesCryptWithHandle(bool encrypt, CryptoManagerContext* cmCtx, uint32_t key, int32_t mode,
                       int32_t padding, const unsigned char* tv, const unsigned char* input,
                       uint32_t inputLength, unsigned char* output, uint32_t* outputLength)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    CM_CHECK_NULL(input, "input");
    CM_CHECK_NULL(tv, "tv");
    // Only keys of the context's own AES algorithm fit: in a context created with CM_AES128, a
    // 32-byte key from AesSetKey is refused here, though Cmac and the one-block calls take it.
    if (checkKey(cmCtx, key, cmCtx->m_AesAlgId) != 0) {
        QOR_LOGE("[ERROR] Failed check key\n");
        return CM_ERROR_INVALID_KEY;
    }
    // checkKey has confirmed an AES entry, so aes is the member of value in use.
    WrAesKey* aes = cmCtx->vector[key].value.aes;
    int rc = encrypt ? wrAesEncrypt(&cmCtx->wrapper, mode, padding, aes, tv, input, inputLength,
                                    output, outputLength)
                     : wrAesDecrypt(&cmCtx->wrapper, mode, padding, aes, tv, input, inputLength,
                                    output, outputLength);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL(encrypt ? "wrAesEncrypt" : "wrAesDecrypt",
                          "&cmCtx->wrapper, mode, padding, cmCtx->vector[key].value.aes, tv, "
                          "input, inputLength, output, outputLength",
                          rc);
    }
    return rc;
}

// Works on a single block, without mode, padding or output length. It fetches the key bytes from
// the record first and hands them to the wrapper's block routine, and it takes a key of any AES
// size.
int aesOneBlock(bool encrypt, CryptoManagerContext* cmCtx, unsigned char* output,
                const unsigned char* input, uint32_t key)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    CM_CHECK_NULL(input, "plainText");
    CM_CHECK_NULL(output, "cipherText");
    // The callers pass a key they have just made; a bad handle is still
    // refused rather than read.
    int rc = checkKey(cmCtx, key, CM_AES);
    if (rc != 0) return rc;
    unsigned char* aes_key = nullptr;
    uint32_t aes_key_size = 0;
    rc = wrAesGetKey(&cmCtx->wrapper, cmCtx->vector[key].value.aes, &aes_key, &aes_key_size);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrAesGetKey",
                          "&cmCtx->wrapper, cmCtx->vector[key].value.aes, &aes_key, &aes_key_size",
                          rc);
        return rc;
    }
    rc = encrypt ? wrAesEncryptOneBlock(&cmCtx->wrapper, output, input, aes_key)
                 : wrAesDecryptOneBlock(&cmCtx->wrapper, output, input, aes_key);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL(encrypt ? "wrAesEncryptOneBlock" : "wrAesDecryptOneBlock",
                          "&cmCtx->wrapper, cipherText, plainText, aes_key", rc);
    }
    return rc;
}

// Entries 1.. of a new table: the RSA, then the AES, then the DH entries,
// each free with its record. A record that cannot be allocated fails the
// creation like the table itself (-3); the caller releases the context.
int allocateKeyRecords(CryptoManagerContext* ctx, uint32_t rsaKeyCount, uint32_t aesKeyCount,
                       uint32_t dhKeyCount)
{
    // The order of this list fixes the handle numbers: with 2 RSA, 3 AES and 1 DH keys, RSA gets 1
    // and 2, AES gets 3 to 5 and DH gets 6.
    const struct {
        uint32_t count;
        int32_t algId;
    } groups[] = {{rsaKeyCount, ctx->m_RsaAlgId},
                  {aesKeyCount, ctx->m_AesAlgId},
                  {dhKeyCount, ctx->m_DhAlgId}};
    uint32_t h = 1;
    for (const auto& g : groups) {
        for (uint32_t i = 0; i < g.count; i++) {
            // h stays inside the table because the table was sized as the sum of the three counts
            // plus entry 0.
            int rc = allocateVectorValue(ctx, &ctx->vector[h++], g.algId);
            // Later entries keep the zeros from calloc, and CryptoManagerFinalize still walks over
            // them because vectorSize already counts them.
            if (rc != 0) return rc;
        }
    }
    return 0;
}

}  // namespace

// Builds the context, the wrapper, the table and the key records in that order. Once *cmCtx is
// set, a failure returns with the partly built context in the caller's hands, and the caller must
// pass it to CryptoManagerFinalize. Failures before that leave *cmCtx untouched.
int CryptoManagerInit(CryptoManagerContext** cmCtx, int32_t aesAlgId, int32_t macAlgId,
                      int32_t hashAlgId, int32_t prngAlgId, int32_t rsaAlgId, int32_t dhAlgId,
                      uint32_t aesKeyCount, uint32_t rsaKeyCount, uint32_t dhKeyCount)
{
    // The ids are judged before cmCtx, so a wrong id is what gets reported even when cmCtx is null
    // as well.
    const char* wrong =
        firstWrongAlgorithm(aesAlgId, macAlgId, hashAlgId, prngAlgId, rsaAlgId, dhAlgId);
    if (wrong != nullptr) {
        QOR_LOGE("%s", wrong);
        return CM_ERROR_NOT_SUPPORTED;
    }
    CM_CHECK_NULL(cmCtx, "cmCtx");
    // The zeroed memory matters: a null vector tells CryptoManagerFinalize that there is no table
    // when creation stops early.
    CryptoManagerContext* ctx = (CryptoManagerContext*)calloc(1, sizeof *ctx);
    CM_CHECK_NULL(ctx, "cmCtx");
    *cmCtx = ctx;
    ctx->m_AesAlgId = aesAlgId;
    ctx->m_MacAlgId = macAlgId;
    ctx->m_HashAlgId = hashAlgId;
    ctx->m_PrngAlgId = CM_RNG;
    ctx->m_RsaAlgId = rsaAlgId;
    ctx->m_DhAlgId = dhAlgId;

    // Must precede the table, because new key records are filled through this wrapper.
    int rc = wrInitWrapper(&ctx->wrapper, ctx->m_AesAlgId, ctx->m_MacAlgId, ctx->m_HashAlgId,
                           ctx->m_PrngAlgId, ctx->m_RsaAlgId, ctx->m_DhAlgId);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrInitWrapper",
                          "&cmCtx->wrapper, cmCtx->m_AesAlgId, cmCtx->m_MacAlgId, "
                          "cmCtx->m_HashAlgId, cmCtx->m_PrngAlgId, cmCtx->m_RsaAlgId, "
                          "cmCtx->m_DhAlgId",
                          rc);
        return rc;
    }

    // Added in 64 bits so that large counts cannot wrap into a small table. The extra 1 is entry
    // 0: 3 AES, 2 RSA and 1 DH keys need 7 entries, with handles 1 to 6.
    uint64_t entries = (uint64_t)aesKeyCount + rsaKeyCount + dhKeyCount + 1;
    // A sum that does not fit leaves vector null, and the check below reports it like a failed
    // allocation.
    if (entries <= UINT32_MAX) {
        ctx->vector = (KeyVectorEntry*)calloc((size_t)entries, sizeof(KeyVectorEntry));
    }
    CM_CHECK_NULL(ctx->vector, "cmCtx->vector");
    // Set only once the table exists, so it never counts entries that were not allocated.
    ctx->vectorSize = (uint32_t)entries;
    // Entry 0 is a placeholder that is never handed out, which lets handle 0 mean failure.
    ctx->vector[0].algId = CM_NOALGID;
    ctx->vector[0].inUse = 0;
    ctx->vector[0].value.aes = nullptr;
    return allocateKeyRecords(ctx, rsaKeyCount, aesKeyCount, dhKeyCount);
}

// Needs no context: the options go straight to the platform layer and its result comes back as it
// is.
int CryptoManagerStart(uint32_t options) { return wrStartPlatform(options); }

// Releases the records, the table, the wrapper and the context. The caller's own pointer is not
// cleared and must not be used afterwards.
int CryptoManagerFinalize(CryptoManagerContext* cmCtx)
{
    CM_CHECK_NULL(cmCtx, "cmCtx");
    // Also accepts a context whose creation stopped part-way.
    if (cmCtx->vector != nullptr) {
        for (uint32_t h = 1; h < cmCtx->vectorSize; h++) freeVectorValue(cmCtx, &cmCtx->vector[h]);
        free(cmCtx->vector);
    }
    // Has to follow the loop above, since freeing an entry overwrites its key material through the
    // wrapper.
    wrFinalizeWrapper(&cmCtx->wrapper);
    free(cmCtx);
    return 0;
}

int CryptoManagerDeleteKey(CryptoManagerContext* cmCtx, uint32_t key)
{
    CM_CHECK_NULL(cmCtx, "cmCtx");
    // A handle that is 0, out of range or already deleted is ignored and the result is still 0, so
    // cleanup code may pass a handle that was never filled in.
    if (key >= 1 && key < cmCtx->vectorSize && cmCtx->vector[key].inUse == 1) {
        // The record stays allocated and waits for the next request for the same algorithm.
        deleteVectorValue(cmCtx, &cmCtx->vector[key]);
    }
    return 0;
}

int AesSetKey(CryptoManagerContext* cmCtx, uint32_t* key, const unsigned char* AESKey,
              uint32_t AESKeySize)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    CM_CHECK_NULL(key, "key");
    CM_CHECK_NULL(AESKey, "AESKey");
    *key = 0;
    int32_t algId = aesAlgForSize(AESKeySize);
    if (algId == 0) {
        QOR_LOGE("[ERROR] Wrong AES key length\n");
        return CM_ERROR_NOT_SUPPORTED;
    }
    *key = getNewHandle(cmCtx, algId);
    // Covers both a table that cannot grow and a key record that cannot be allocated.
    if (*key == 0) return QOR_ERROR_MEMORY_ALLOCATION_FAILED;
    // The table is indexed only after getNewHandle, which may have moved it.
    int rc = wrAesSetKey(&cmCtx->wrapper, cmCtx->vector[*key].value.aes, AESKey, AESKeySize);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrAesSetKey",
                          "&cmCtx->wrapper, cmCtx->vector[*key].value.aes, AESKey, AESKeySize", rc);
        // Frees the entry, but *key keeps its number, so callers must go by the return code and
        // not by a nonzero handle.
        deleteVectorValue(cmCtx, &cmCtx->vector[*key]);
    }
    return rc;
}

// Takes the same path as AesSetKey, with the wrapper producing the key bytes. An unsupported size
// leaves *key untouched here, whereas AesSetKey sets it to 0.
int AesGenerateKey(CryptoManagerContext* cmCtx, uint32_t* key, uint32_t AESKeySize)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    CM_CHECK_NULL(key, "key");
    int32_t algId = aesAlgForSize(AESKeySize);
    if (algId == 0) {
        QOR_LOGE("[ERROR] Wrong AES key length\n");
        return CM_ERROR_NOT_SUPPORTED;
    }
    *key = getNewHandle(cmCtx, algId);
    if (*key == 0) return QOR_ERROR_MEMORY_ALLOCATION_FAILED;
    int rc = wrAesGenerateKey(&cmCtx->wrapper, cmCtx->vector[*key].value.aes, AESKeySize);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrAesGenerateKey",
                          "&cmCtx->wrapper, cmCtx->vector[*key].value.aes, AESKeySize", rc);
        deleteVectorValue(cmCtx, &cmCtx->vector[*key]);
    }
    return rc;
}

int AesEncrypt(CryptoManagerContext* cmCtx, uint32_t key, int32_t mode, int32_t padding,
               const unsigned char* tv, const unsigned char* input, uint32_t inputLength,
               unsigned char* output, uint32_t* outputLength)
{
    // tv must not be null whatever the mode, because the shared helper refuses null without
    // looking at mode.
    return aesCryptWithHandle(true, cmCtx, key, mode, padding, tv, input, inputLength, output,
                              outputLength);
}

int AesDecrypt(CryptoManagerContext* cmCtx, uint32_t key, int32_t mode, int32_t padding,
               const unsigned char* tv, const unsigned char* input, uint32_t inputLength,
               unsigned char* output, uint32_t* outputLength)
{
    return aesCryptWithHandle(false, cmCtx, key, mode, padding, tv, input, inputLength, output,
                              outputLength);
}

int AesEncryptOneBlock(CryptoManagerContext* cmCtx, int32_t algId, unsigned char* output,
                       const unsigned char* input, uint32_t key)
{
    (void)algId;
    // algId plays no part: the record behind the handle decides which key is used.
    return aesOneBlock(true, cmCtx, output, input, key);
}

int AesDecryptOneBlock(CryptoManagerContext* cmCtx, int32_t algId, unsigned char* output,
                       const unsigned char* input, uint32_t key)
{
    (void)algId;
    return aesOneBlock(false, cmCtx, output, input, key);
}

int Cmac(CryptoManagerContext* cmCtx, uint32_t key, const unsigned char* msg, uint32_t msgLength,
         unsigned char* output, uint32_t* outputLength)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    CM_CHECK_NULL(msg, "msg");
    if (checkKey(cmCtx, key, CM_AES) != 0) {
        QOR_LOGE("[ERROR] Failed check key\n");
        return CM_ERROR_INVALID_KEY;
    }
    // Creation accepts any id in the MAC range, so a context can exist for which this call is
    // refused. The code is the same as for a bad key, and only the log line tells them apart.
    if (cmCtx->m_MacAlgId != CM_CMAC) {
        QOR_LOGE("[ERROR] Not CMAC container");
        return CM_ERROR_INVALID_KEY;
    }
    int rc =
        wrMac(&cmCtx->wrapper, cmCtx->vector[key].value.aes, msg, msgLength, output, outputLength);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrMac",
                          "&cmCtx->wrapper, cmCtx->vector[key].value.aes, msg, msgLength, output, "
                          "outputLength",
                          rc);
    }
    return rc;
}

// Uses the algorithm given to the wrapper at creation; HashWithAlg takes one per call. output
// comes without a size, so the caller must provide room for the whole digest.
int Hash(CryptoManagerContext* cmCtx, const unsigned char* msg, uint32_t msgLength,
         unsigned char* output)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    CM_CHECK_NULL(msg, "msg");
    int rc = wrHash(&cmCtx->wrapper, msg, msgLength, output);
    if (rc != 0) QOR_LOG_CALL_FAIL("wrHash", "&cmCtx->wrapper, msg, msgLength, output", rc);
    return rc;
}

int HashWithAlg(CryptoManagerContext* cmCtx, int32_t HashAlgId, const unsigned char* msg,
                uint32_t msgLength, unsigned char* output)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    CM_CHECK_NULL(msg, "msg");
    // Checked on each call because this id comes from the caller and not from the set accepted at
    // creation.
    if (!inRange(HashAlgId, CM_HASH1, CM_SHA256)) {
        QOR_LOGE("[ERROR] Hash algorithm(%d) not supported", HashAlgId);
        return CM_ERROR_NOT_SUPPORTED;
    }
    int rc = wrHashWithAlg(&cmCtx->wrapper, HashAlgId, msg, msgLength, output);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrHashWithAlg", "&cmCtx->wrapper, HashAlgId, msg, msgLength, output",
                          rc);
    }
    return rc;
}

int HashPartial(CryptoManagerContext* cmCtx, const unsigned char* msg, uint32_t msgLength,
                unsigned char* output, uint32_t rangeCount, ...)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    CM_CHECK_NULL(msg, "msg");
    unsigned char* partialMsg = (unsigned char*)calloc(msgLength > 0 ? msgLength : 1, 1);
    if (partialMsg == nullptr) return CM_ERROR_FAILED;

    // Kept bytes are copied in order; the left-out ranges become zeros at
    // the end. Ranges must be increasing, must not overlap and must end
    // before the last byte.
    uint32_t p = 0;
    uint32_t w = 0;
    int rc = 0;
    va_list ap;
    va_start(ap, rangeCount);
    for (uint32_t i = 0; i < rangeCount; i++) {
        uint32_t start = va_arg(ap, uint32_t);
        uint32_t length = va_arg(ap, uint32_t);
        if (start >= msgLength || start < p || length > msgLength - start - 1) {
            rc = CM_ERROR_FAILED;
            break;
        }
        memcpy(partialMsg + w, msg + p, start - p);
        w += start - p;
        p = start + length;
    }
    va_end(ap);
    if (rc == 0) {
        memcpy(partialMsg + w, msg + p, msgLength - p);
        rc = wrHash(&cmCtx->wrapper, partialMsg, msgLength, output);
        if (rc != 0) {
            QOR_LOG_CALL_FAIL("wrHash", "&cmCtx->wrapper, partialMsg, msgLength, output", rc);
        }
    }
    QorWipeAndFree(partialMsg, msgLength);
    return rc;
}

int PrngSeed(CryptoManagerContext* cmCtx, const unsigned char* seed)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    CM_CHECK_NULL(seed, "seed");
    // No length goes along, so seed must hold as many bytes as the wrapper's generator reads.
    int rc = wrPrngSeed(&cmCtx->wrapper, seed);
    if (rc != 0) QOR_LOG_CALL_FAIL("wrPrngSeed", "&cmCtx->wrapper, seed", rc);
    return rc;
}

int Prng(CryptoManagerContext* cmCtx, uint32_t bitLength, unsigned char* data)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    // The length counts bits: 16 random bytes need a bitLength of 128.
    int rc = wrPrng(&cmCtx->wrapper, bitLength, data);
    if (rc != 0) QOR_LOG_CALL_FAIL("wrPrng", "&cmCtx->wrapper, bitLength, data", rc);
    return rc;
}

// Kept for callers of an older interface that loaded keys from a storage.
int FinalSeed(CryptoManagerContext* cmCtx)
{
    (void)cmCtx;
    return 0;
}

// Does nothing, like FinalSeed, so a result of 0 does not mean that a key was loaded.
int AesGetFromSS(CryptoManagerContext* cmCtx)
{
    (void)cmCtx;
    return 0;
}

// Stores nothing either; 0 is returned whatever the context holds.
int AesSetToSS(CryptoManagerContext* cmCtx)
{
    (void)cmCtx;
    return 0;
}

// ss_crypto_manager: see ss_crypto_manager.h.
#include "ss_crypto_manager.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "cryptomanagerApi.h"
#include "provisioned_set.h"
#include "qor_log.h"
#include "qor_scope.h"
#include "qor_wipe.h"
#include "ssAPI.h"
#include "ssUtilWB.h"
#include "ss_capacity.h"
#include "ss_shared.h"
#include "ss_verified.h"

// Opens, uses and closes the tool crypto context. openToolContext runs its steps in a fixed order:
// crypto manager, storage buffer, header check, clearing of the unused tail, master key and, for
// SSCryptoInit, the reseed; the first failure skips the rest and releases the context. The image
// lives in one process-wide buffer, shared_ctx.SS, which a new open replaces, so one context at a
// time can work on it. SSCryptoReadPropertyFromSS and SSCryptoClose take shared_ctx.lock around
// their use of that buffer.
SSSharedContext shared_ctx = {{nullptr, 0}, PTHREAD_MUTEX_INITIALIZER};

// PrngSeed is called without a length, so a seed of another size would go unnoticed at run time;
// this check and the next stop the build instead.
static_assert(static_cast<int>(BASE_SEED_SIZE) == static_cast<int>(CM_PRNG_SEED_LEN),
              "the base seed is one generator seed");
static_assert(static_cast<int>(SS_SEED_VALUE_LEN) == static_cast<int>(CM_PRNG_SEED_LEN),
              "the stored seed is one generator seed");

namespace {

// Log text shared by the hash steps of SSCryptoRsaSign and SSCryptoRsaVerify.
const char kHashArgs[] =
    "ssCryptoCtx->cryptoContext, (const unsigned char* const)message, messageLen, hashBuf";

int openCryptoManager(SSCryptoContext* ssCryptoCtx)
{
    int rc = CryptoManagerInit(&ssCryptoCtx->cryptoContext, CM_AES128, CM_CMAC, CM_SHA256, CM_RNG,
                               CM_RSA2048, 0, CRYPTO_KEYS_COUNT, CRYPTO_KEYS_COUNT, 0);
    if (rc != 0)
        QOR_LOG_CALL_FAIL("CryptoManagerInit",
                          "&(ssCryptoCtx->cryptoContext),CM_AES128, CM_CMAC, CM_SHA256, CM_RNG, "
                          "CM_RSA2048, 0, CRYPTO_KEYS_COUNT, CRYPTO_KEYS_COUNT, 0",
                          rc);
    return rc;
}

// A fresh storage buffer of the capacity in shared_ctx, holding the file's
// bytes. A buffer left from an earlier open is wiped and released first.
int loadSharedBuffer(const unsigned char* data, uint32_t size)
{
    if (shared_ctx.SS.data != nullptr) ByteBufWipe(&shared_ctx.SS);
    // Reset before the checks, so that a refusal below leaves shared_ctx.SS empty.
    shared_ctx.SS = ByteBuf{nullptr, 0};
    if (ssMaxSize == 0) return SS_CRYPTO_ERROR_CAPACITY;
    // Keeps the memcpy below inside the buffer: with a capacity of 4096, a file of 4096 bytes
    // passes and one of 4097 is refused.
    if (size > ssMaxSize) {
        QOR_LOGE("Storage file of %u bytes is larger than the capacity of %u bytes", size,
                 ssMaxSize);
        return SS_CRYPTO_ERROR_CAPACITY;
    }
    unsigned char* buf = static_cast<unsigned char*>(calloc(ssMaxSize, 1));
    if (buf == nullptr) return SS_CRYPTO_ERROR_CAPACITY;
    memcpy(buf, data, size);
    // sz is the capacity, not the file's size: a 1000-byte file under a capacity of 4096 gives sz
    // 4096, with 3096 zero bytes from calloc behind the data.
    shared_ctx.SS = ByteBuf{buf, ssMaxSize};
    return 0;
}

// Releases the storage context record of a context whose open failed (the
// buffer under it stays in shared_ctx).
void dropStorageContext(SSCryptoContext* ssCryptoCtx)
{
    if (ssCryptoCtx->ssHandle == nullptr) return;
    QorWipe(ssCryptoCtx->ssHandle, sizeof *ssCryptoCtx->ssHandle);
    free(ssCryptoCtx->ssHandle);
    // Cleared so that a second call returns at once instead of freeing the record twice.
    ssCryptoCtx->ssHandle = nullptr;
}

// The generator's seed for this open: the stored seed property, or when the
// storage has none yet, 16 bytes drawn after seeding with the base seed.
int currentSeed(SSCryptoContext* ssCryptoCtx, const SSVerifiedHeader* hdr,
                unsigned char seed[SS_SEED_VALUE_LEN])
{
    unsigned char* stored = nullptr;
    uint32_t storedLen = 0;
    QorScopeExit wipeStored([&] {
        QorWipe(stored, storedLen);
        free(stored);
    });
    int rc = ssReadVerified(ssCryptoCtx, hdr, reinterpret_cast<const unsigned char*>(SS_SEED_FIELD),
                            SS_SEED_FIELD_LEN, &stored, &storedLen);
    if (rc == 0) {
        const bool fits = storedLen == SS_SEED_VALUE_LEN;
        if (fits) memcpy(seed, stored, SS_SEED_VALUE_LEN);
        if (!fits) {
            QOR_LOGE("[ERROR] Seed property holds %u bytes, not %d", storedLen,
                     static_cast<int>(SS_SEED_VALUE_LEN));
            return SS_ERROR_INVALID_PARAMETER;
        }
        return 0;
    }
    if (rc != SS_ERROR_NOT_FOUND) {
        QOR_LOGE("[ERROR] Read property problem");
        return rc;
    }
    rc = PrngSeed(ssCryptoCtx->cryptoContext, baseSeed);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("PrngSeed", "ssCryptoCtx->cryptoContext, baseSeed", rc);
        return rc;
    }
    rc = Prng(ssCryptoCtx->cryptoContext, SS_SEED_VALUE_LEN * 8, seed);
    if (rc != 0) QOR_LOG_CALL_FAIL("Prng", "ssCryptoCtx->cryptoContext, 128, seed", rc);
    return rc;
}

// Bytes after the used area are covered by no MAC, so nothing in them is
// trusted or kept: they are cleared once the header has been verified, and
// every image written back then carries zeros there, as the format says.
void clearUnusedSpace(SSContext* ctx)
{
    // The comparison also keeps the unsigned subtraction from wrapping. With usedSize 300 and
    // maxSize 4096, 3796 bytes from offset 300 are cleared; when the two are equal there is
    // nothing to clear.
    if (ctx != nullptr && ctx->ssBuf != nullptr && ctx->usedSize < ctx->maxSize)
        memset(ctx->ssBuf + ctx->usedSize, 0, ctx->maxSize - ctx->usedSize);
}

// Reseeds the generator from the stored seed (or the base seed) and stores
// its next 16 bytes as the new seed property, on a header just verified.
int reseed(SSCryptoContext* ssCryptoCtx, SSVerifiedHeader* hdr)
{
    unsigned char seed[SS_SEED_VALUE_LEN];
    unsigned char finalSeed[SS_SEED_VALUE_LEN];
    QorScopeExit wipeSeeds([&] {
        QorWipe(seed, sizeof seed);
        QorWipe(finalSeed, sizeof finalSeed);
    });
    int rc = currentSeed(ssCryptoCtx, hdr, seed);
    if (rc == 0 && (rc = PrngSeed(ssCryptoCtx->cryptoContext, seed)) != 0)
        QOR_LOG_CALL_FAIL("PrngSeed", "ssCryptoCtx->cryptoContext, seed", rc);
    if (rc == 0 && (rc = Prng(ssCryptoCtx->cryptoContext, SS_SEED_VALUE_LEN * 8, finalSeed)) != 0)
        QOR_LOG_CALL_FAIL("Prng", "ssCryptoCtx->cryptoContext, 128, finalSeed", rc);
    if (rc == 0) {
        rc =
            ssWriteVerified(ssCryptoCtx, hdr, reinterpret_cast<const unsigned char*>(SS_SEED_FIELD),
                            SS_SEED_FIELD_LEN, finalSeed, SS_SEED_VALUE_LEN);
        if (rc != 0)
            QOR_LOG_CALL_FAIL("ssWriteProperty",
                              "ssCryptoCtx, SS_SEED_FIELD, SS_SEED_FIELD_LEN, finalSeed, 16", rc);
    }
    return rc;
}

}  // namespace

namespace {

// The open of SSCryptoInit; withReseed says whether the random generator is
// reseeded from the stored seed (which rewrites the seed record).
int openToolContext(const unsigned char* data, uint32_t size, bool withReseed,
                    SSCryptoContext** ctx)
{
    if (data == nullptr || size == 0 || ctx == nullptr) {
        QOR_LOGE("FileData is null");
        return SS_CRYPTO_ERROR_ARGUMENT;
    }
    SSCryptoContext* ssCryptoCtx =
        static_cast<SSCryptoContext*>(calloc(1, sizeof(SSCryptoContext)));
    if (ssCryptoCtx == nullptr) {
        QOR_LOGE("[ssCryptoCtx malloc] is failed");
        return SS_CRYPTO_ERROR_ARGUMENT;
    }
    QorScopeExit closeUnopened([&] {
        dropStorageContext(ssCryptoCtx);
        SSCryptoFinalize(ssCryptoCtx);
    });
    SSVerifiedHeader hdr = {0, 0};
    int rc = openCryptoManager(ssCryptoCtx);
    if (rc == 0) rc = loadSharedBuffer(data, size);
    if (rc == 0) {
        // The one header check of the open; the reseeding below works on it.
        rc = ssOpenVerified(ssCryptoCtx, shared_ctx.SS.data, shared_ctx.SS.sz, ssMaxSize, &hdr);
        if (rc != 0)
            QOR_LOG_CALL_FAIL("ssInitSecureStorage",
                              "ssCryptoCtx, shared_ctx.SS.data, shared_ctx.SS.sz, ssMaxSize", rc);
    }
    if (rc == 0) clearUnusedSpace(ssCryptoCtx->ssHandle);
    if (rc == 0 && (rc = SSCryptoKeyInit(ssCryptoCtx)) != 0)
        QOR_LOG_CALL_FAIL("SSCryptoKeyInit", "ssCryptoCtx", rc);
    if (withReseed && rc == 0 && (rc = reseed(ssCryptoCtx, &hdr)) != 0)
        QOR_LOG_CALL_FAIL("InitSeed", "ssCryptoCtx", rc);
    if (rc != 0) return rc;
    closeUnopened.release();
    *ctx = ssCryptoCtx;
    return 0;
}

}  // namespace

// The reseed writes a new seed record, so the image in memory differs from the file's bytes even
// when the caller changes nothing.
int SSCryptoInit(const unsigned char* data, uint32_t size, SSCryptoContext** ctx)
{
    return openToolContext(data, size, true, ctx);
}

// Only the reseed is left out; the header check, the clearing of the unused tail and the key load
// run as in SSCryptoInit.
int SSCryptoOpenForReading(const unsigned char* data, uint32_t size, SSCryptoContext** ctx)
{
    return openToolContext(data, size, false, ctx);
}

// Safe to repeat, as ssLoadMasterKey returns 0 at once for a loaded key. The two strings are used
// for its failure log lines only.
int SSCryptoKeyInit(SSCryptoContext* ssCryptoCtx)
{
    if (ssCryptoCtx == nullptr || ssCryptoCtx->cryptoContext == nullptr ||
        ssCryptoCtx->ssHandle == nullptr) {
        QOR_LOGE("[ERROR] Input Context is NULL");
        return SS_CRYPTO_ERROR_MISSING;
    }
    return ssLoadMasterKey(ssCryptoCtx, ssCryptoCtx->ssHandle,
                           "ssCryptoCtx, ctx, ssMasterKey, &ssMasterKeyLen",
                           "ssCryptoCtx->cryptoContext, &(ssCryptoCtx->masterKey), ssMasterKey, "
                           "AES128_LEN");
}

// Reseeds a context that is already open. openToolContext has a verified header at hand and calls
// reseed directly; here the header must be verified first, because reseed relies on it.
int InitSeed(SSCryptoContext* ssCryptoCtx)
{
    // The tests run in order and stop at the first match, so a null context is never dereferenced
    // and missing names the first absent part.
    const char* missing = ssCryptoCtx == nullptr                  ? "ssCryptoCtx"
                          : ssCryptoCtx->cryptoContext == nullptr ? "ssCryptoCtx->cryptoContext"
                          : ssCryptoCtx->ssHandle == nullptr      ? "ssCryptoCtx->ssHandle"
                                                                  : nullptr;
    if (missing != nullptr) {
        QOR_LOGD("[+] %s is NULL", missing);
        return SS_CRYPTO_ERROR_MISSING;
    }
    SSVerifiedHeader hdr;
    int rc = ssVerifyHeader(ssCryptoCtx, &hdr);
    if (rc != 0) {
        QOR_LOGE("[ERROR] Read property problem");
        return rc;
    }
    return reseed(ssCryptoCtx, &hdr);
}

int SSCryptoReadPropertyFromSS(SSCryptoContext* ssCryptoCtx, const char* propertyName,
                               int32_t propertyLen, char** pBuf, uint32_t* pBufLen)
{
    // Taken before the arguments are checked and released at one place below, so neither branch
    // may return on its own: that would leave the mutex locked.
    pthread_mutex_lock(&shared_ctx.lock);
    int rc;
    // propertyLen is signed, and the cast below would turn -1 into 4294967295; zero and negative
    // lengths are therefore refused here.
    if (ssCryptoCtx == nullptr || pBuf == nullptr || propertyName == nullptr || propertyLen <= 0) {
        QOR_LOGE("[ERROR] Input is null");
        rc = SS_ERROR_INVALID_PARAMETER;
    } else {
        rc = ssReadProperty(ssCryptoCtx, reinterpret_cast<const unsigned char*>(propertyName),
                            static_cast<uint32_t>(propertyLen),
                            reinterpret_cast<unsigned char**>(pBuf), pBufLen);
        if (rc != 0)
            QOR_LOG_CALL_FAIL("ssReadProperty",
                              "ssCryptoCtx, (unsigned char*) propertyName, propertyLen, "
                              "(unsigned char**)pBuf, pBufLen",
                              rc);
    }
    pthread_mutex_unlock(&shared_ctx.lock);
    return rc;
}

int SSCryptoHash(SSCryptoContext* ssCryptoCtx, const unsigned char* message, uint32_t messageLen,
                 unsigned char* outHash)
{
    if (ssCryptoCtx == nullptr || message == nullptr) {
        QOR_LOGE("[ERROR] Null parameter : %d", SS_ERROR_INVALID_PARAMETER);
        return SS_ERROR_INVALID_PARAMETER;
    }
    // A null outHash gets the allocation error code, apart from the other null arguments. A
    // messageLen of 0 is not refused here but passed on to Hash, unlike in signing and verifying.
    if (outHash == nullptr) {
        QOR_LOGE("[ERROR] Memory allocate error : %d", SS_CRYPTO_ERROR_ALLOC);
        return SS_CRYPTO_ERROR_ALLOC;
    }
    int rc = Hash(ssCryptoCtx->cryptoContext, message, messageLen, outHash);
    if (rc != 0)
        QOR_LOG_CALL_FAIL(
            "Hash", "ssCryptoCtx->cryptoContext, message, messageLen, (unsigned char*)outHash", rc);
    return rc;
}

int SSCryptoRsaSign(SSCryptoContext* ssCryptoCtx, uint32_t policyPrvKey, const char* message,
                    uint32_t messageLen, unsigned char** pBuf, uint32_t* pBufLen)
{
    unsigned char hashBuf[SHA256_HASH_LEN] = {0};
    // These refusals return before *pBuf is set, so a caller that frees it on every outcome must
    // start it at null.
    if (ssCryptoCtx == nullptr || message == nullptr || pBuf == nullptr || pBufLen == nullptr ||
        messageLen == 0) {
        QOR_LOGE("[ERROR] Null parameter : %d", SS_ERROR_INVALID_PARAMETER);
        return SS_ERROR_INVALID_PARAMETER;
    }
    *pBuf = static_cast<unsigned char*>(calloc(SS_RSA_SIGNATURE_LEN, 1));
    if (*pBuf == nullptr) {
        QOR_LOGE("[ERROR] Memory allocate error : %d", SS_CRYPTO_ERROR_ALLOC);
        return SS_CRYPTO_ERROR_ALLOC;
    }
    *pBufLen = SS_RSA_SIGNATURE_LEN;
    int rc = Hash(ssCryptoCtx->cryptoContext, reinterpret_cast<const unsigned char*>(message),
                  messageLen, hashBuf);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("Hash", kHashArgs, rc);
        return rc;
    }
    // What is signed is the 32-byte digest, not the message. *pBufLen goes in as 256, the room in
    // *pBuf. A failure here or in Hash above does not free the buffer.
    rc = RsaSign(ssCryptoCtx->cryptoContext, policyPrvKey, CM_RSASSA_PSS_SHA256, hashBuf,
                 SHA256_HASH_LEN, *pBuf, pBufLen);
    if (rc != 0)
        QOR_LOG_CALL_FAIL("RsaSign",
                          "ssCryptoCtx->cryptoContext, policyPrvKey, CM_RSASSA_PSS_SHA256, (const "
                          "unsigned char* const)hashBuf, SHA256_HASH_LEN, (unsigned char*)*pBuf, "
                          "pBufLen",
                          rc);
    return rc;
}

int SSCryptoRsaVerify(SSCryptoContext* ssCryptoCtx, uint32_t verifyPubKey, const char* message,
                      uint32_t messageLen, const unsigned char* sign, uint32_t signLen)
{
    if (ssCryptoCtx == nullptr || message == nullptr || sign == nullptr || messageLen == 0 ||
        signLen == 0) {
        QOR_LOGE("[ERROR] SSCryptoRsaSignVerify have a NULL parameter");
        return SS_ERROR_INVALID_PARAMETER;
    }
    unsigned char hashBuf[SHA256_HASH_LEN] = {0};
    int rc = Hash(ssCryptoCtx->cryptoContext, reinterpret_cast<const unsigned char*>(message),
                  messageLen, hashBuf);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("Hash", kHashArgs, rc);
        return rc;
    }
    // The hash and the padding scheme must stay the same as in SSCryptoRsaSign, or its signatures
    // no longer verify. Only 0 means the signature was accepted.
    rc = RsaVerify(ssCryptoCtx->cryptoContext, verifyPubKey, CM_RSASSA_PSS_SHA256, hashBuf,
                   SHA256_HASH_LEN, sign, signLen);
    if (rc != 0)
        QOR_LOG_CALL_FAIL("RsaVerify",
                          "ssCryptoCtx->cryptoContext, verifyPubKey, CM_RSASSA_PSS_SHA256, "
                          "hashBuf, SHA256_HASH_LEN, (unsigned char*)sign, signLen",
                          rc);
    return rc;
}

// Frees the context itself, so the caller's pointer is dead afterwards. An ssHandle still set at
// this point would be lost, which is why both callers in the open and close paths run
// dropStorageContext first.
int SSCryptoFinalize(SSCryptoContext* ssCryptoCtx)
{
    if (ssCryptoCtx == nullptr) {
        QOR_LOGE("Input Context is NULL");
        return SS_ERROR_INVALID_PARAMETER;
    }
    if (ssCryptoCtx->cryptoContext != nullptr) CryptoManagerFinalize(ssCryptoCtx->cryptoContext);
    free(ssCryptoCtx);
    return 0;
}

void SSCryptoClose(SSCryptoContext* ssCryptoCtx)
{
    if (ssCryptoCtx != nullptr) {
        dropStorageContext(ssCryptoCtx);
        SSCryptoFinalize(ssCryptoCtx);
    }
    // Runs for a null context too, which clears the image that a failed open left in shared_ctx.
    // The buffer goes last, after the record that refers to it.
    pthread_mutex_lock(&shared_ctx.lock);
    ByteBufWipe(&shared_ctx.SS);
    pthread_mutex_unlock(&shared_ctx.lock);
}

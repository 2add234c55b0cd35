// secure_storage_tool: see secure_storage_tool.h.
#include "secure_storage_tool.h"

#include <stdlib.h>
#include <string.h>

#include "atomic_file.h"
#include "cryptomanagerApi.h"
#include "file_read.h"
#include "qor_errors.h"
#include "qor_log.h"
#include "qor_settings.h"
#include "qor_wipe.h"
#include "ssAPI.h"
#include "ssLock.h"

namespace {

enum { STORAGE_FILE_MODE = 0600 };  // a new storage or value file holds secrets

// Builds a new empty storage with its first seed property in SSbuf.
int buildNewStorage(SSCryptoContext* ssCryptoCtx, ByteBuf* SSbuf)
{
    int rc = CryptoManagerInit(&ssCryptoCtx->cryptoContext, CM_AES128, CM_CMAC, CM_SHA256, CM_RNG,
                               CM_RSA2048, 0, CRYPTO_KEYS_COUNT, CRYPTO_KEYS_COUNT, 0);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("CryptoManagerInit",
                          "&(ssCryptoCtx.cryptoContext), CM_AES128, CM_CMAC, CM_SHA256, CM_RNG, "
                          "CM_RSA2048, 0, CRYPTO_KEYS_COUNT, CRYPTO_KEYS_COUNT, 0",
                          rc);
        return rc;
    }
    rc = ssInitSecureStorage(ssCryptoCtx, SSbuf->data, 0, ssMaxSize);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("ssInitSecureStorage", "&ssCryptoCtx, SSbuf.data, SSbuf.sz, ssMaxSize",
                          rc);
        return rc;
    }
    rc = InitSeed(ssCryptoCtx);
    if (rc != 0) QOR_LOG_CALL_FAIL("InitSeed", "&ssCryptoCtx", rc);
    return rc;
}

void releaseLocalContext(SSCryptoContext* ssCryptoCtx)
{
    if (ssCryptoCtx->ssHandle != nullptr) {
        QorWipe(ssCryptoCtx->ssHandle, sizeof *ssCryptoCtx->ssHandle);
        free(ssCryptoCtx->ssHandle);
    }
    if (ssCryptoCtx->cryptoContext != nullptr) CryptoManagerFinalize(ssCryptoCtx->cryptoContext);
    *ssCryptoCtx = SSCryptoContext{nullptr, nullptr, 0, 0};
}

// Replaces path with the bytes under the storage lock of path.
int replaceLocked(const char* path, const unsigned char* data, uint32_t len)
{
    int rc = SSLockStorage(path);
    if (rc != 0) return rc;
    rc = QorReplaceFileAtomically(path, data, len, STORAGE_FILE_MODE);
    SSUnlockStorage(path);
    return rc;
}

uint32_t nameLength(const char* name) { return static_cast<uint32_t>(strlen(name)); }

}  // namespace

int CreateSS(char** inputBuffers)
{
    if (inputBuffers == nullptr || inputBuffers['o'][0] == '\0') {
        QOR_LOGE("Input is NULL");
        return -1;
    }
    ByteBuf SSbuf = {static_cast<unsigned char*>(calloc(ssMaxSize, 1)), ssMaxSize};
    if (SSbuf.data == nullptr) {
        QOR_LOGE("[ERROR] Failed to allocate memory for SSbuf");
        return QOR_TOOL_ERROR_ALLOC;
    }
    SSCryptoContext ssCryptoCtx = {nullptr, nullptr, 0, 0};
    int rc = buildNewStorage(&ssCryptoCtx, &SSbuf);
    if (rc == 0) {
        int saved = replaceLocked(inputBuffers['o'], SSbuf.data, SSbuf.sz);
        if (saved == SS_ERROR_LOCK_TIMEOUT) {
            rc = saved;
        } else if (saved != QOR_ATOMIC_OK) {
            // A folder where the lock file cannot be made cannot take the
            // storage either: both are reported as the file's open error.
            QOR_LOGE("[ERROR] %s open error", inputBuffers['o']);
            rc = -1;
        }
    }
    releaseLocalContext(&ssCryptoCtx);
    ByteBufWipe(&SSbuf);
    return rc;
}

int PropertyInsert(char** inputBuffers, SSCryptoContext* ssCryptoCtx)
{
    if (inputBuffers == nullptr || ssCryptoCtx == nullptr) return -1;
    ByteBuf qorBuf = {nullptr, 0};
    int rc = ReadFileToBuff(inputBuffers['i'], &qorBuf);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("ReadFileToBuff", "inputBuffers['i'], &qorBuf", rc);
        ByteBufWipe(&qorBuf);
        return rc;
    }
    uint32_t nPropertyLen = nameLength(inputBuffers['r']);
    rc = SSCryptoWritePropertyToSS(ssCryptoCtx, inputBuffers['p'], inputBuffers['r'], nPropertyLen,
                                   reinterpret_cast<char*>(qorBuf.data), qorBuf.sz);
    if (rc != 0)
        QOR_LOG_CALL_FAIL("SSCryptoWritePropertyToSS",
                          "ssCryptoCtx, inputBuffers['p'], inputBuffers['r'], nPropertyLen, "
                          "(char*)qorBuf.data, qorBuf.sz",
                          rc);
    ByteBufWipe(&qorBuf);
    return rc;
}

int PropertyRead(char** inputBuffers, SSCryptoContext* ssCryptoCtx)
{
    if (inputBuffers == nullptr || ssCryptoCtx == nullptr) {
        QOR_LOGE("[ERROR] NULL parameter");
        return -5;
    }
    char* propertyBuf = nullptr;
    uint32_t proBufLen = 0;
    int32_t propertyLen = static_cast<int32_t>(nameLength(inputBuffers['r']));
    int rc = SSCryptoReadPropertyFromSS(ssCryptoCtx, inputBuffers['r'], propertyLen, &propertyBuf,
                                        &proBufLen);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("SSCryptoReadPropertyFromSS",
                          "ssCryptoCtx, inputBuffers['r'], propertyLen, (char**)&propertyBuf, "
                          "&(proBufLen)",
                          rc);
        return rc;
    }
    const char* out = inputBuffers['o'];
    if (out[0] != '\0' &&
        QorReplaceSecretFileAtomically(out, propertyBuf, proBufLen) != QOR_ATOMIC_OK) {
        QOR_LOGE("[ERROR] %s open error", out);
        rc = -1;
    }
    QorWipe(propertyBuf, proBufLen);
    free(propertyBuf);
    return rc;
}

int PropertyDelete(char** inputBuffers, SSCryptoContext* ssCryptoCtx)
{
    if (inputBuffers == nullptr || ssCryptoCtx == nullptr) return -5;
    const unsigned char* name = reinterpret_cast<const unsigned char*>(inputBuffers['r']);
    uint32_t propertyLen = nameLength(inputBuffers['r']);
    const char* path = inputBuffers['p'];

    int rc = SSLockStorage(path);
    if (rc != 0) return rc;
    pthread_mutex_lock(&shared_ctx.lock);
    rc = ssDeleteProperty(ssCryptoCtx, name, propertyLen);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("ssDeleteProperty",
                          "ssCryptoCtx, (unsigned char*)inputBuffers['r'], propertyLen", rc);
    } else {
        int exist = ssIsExistProperty(ssCryptoCtx, name, propertyLen);
        if (exist != SS_ERROR_NOT_EXIST) {
            QOR_LOG_CALL_FAIL("ssIsExistProperty",
                              "ssCryptoCtx, (unsigned char*)inputBuffers['r'], propertyLen", exist);
            rc = exist != 0 ? exist : -1;
        }
    }
    if (rc == 0) {
        int saved = SSReplaceLockedStorage(path, shared_ctx.SS.data, shared_ctx.SS.sz);
        if (saved == SS_ERROR_LOCK_FAILED) {
            rc = saved;
        } else if (saved == QOR_ATOMIC_ERR_OPEN) {
            QOR_LOGE("[ERROR] File open ERROR : %d", QOR_TOOL_ERROR_FILE_OPEN);
            rc = QOR_TOOL_ERROR_FILE_OPEN;
        } else if (saved != QOR_ATOMIC_OK) {
            QOR_LOGE("[ERROR] SS fwrite : writeBytes %d", 0);
            rc = -1;
        }
    }
    pthread_mutex_unlock(&shared_ctx.lock);
    SSUnlockStorage(path);
    return rc;
}

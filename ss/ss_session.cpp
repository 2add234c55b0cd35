// ss_session: see ss_session.h.
#include "ss_session.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "atomic_file.h"
#include "cryptomanagerApi.h"
#include "qor_log.h"
#include "qor_settings.h"
#include "qor_wipe.h"
#include "ssAPI.h"
#include "ssLock.h"
#include "ss_counters.h"
#include "ss_shared.h"

namespace {

// The session that holds a storage lock, if any: a save of the same storage
// through it takes no second lock. One storage is open per process at a
// time (the storage buffer is process-wide).
const SSSession* lockingSession = nullptr;

bool holdsLockFor(SSCryptoContext* ctx, const char* path)
{
    const SSSession* s = lockingSession;
    return s != nullptr && s->locked && s->ctx == ctx && s->path != nullptr &&
           strcmp(s->path, path) == 0;
}

void clearSession(SSSession* session, const char* path, SSSessionMode mode)
{
    *session =
        SSSession{path, nullptr, mode, false, false, ByteBuf{nullptr, 0}, SS_STEP_NONE, 0, 0};
}

// Ends a failed open or build: nothing stays held, the step is kept.
int failAt(SSSession* session, SSSessionStep step, int rc)
{
    SSSessionClose(session);
    session->failedStep = step;
    return rc;
}

// A storage holds a model key that nothing else keeps: a new one never
// replaces a file (or a link, even a dangling one) that is already there.
bool pathExists(const char* path)
{
    struct stat st;
    return !(lstat(path, &st) != 0 && errno == ENOENT);
}

// The one mapping of a failed replacement.
int commitFailure(int atomicRc, SSCommitFailure* why)
{
    if (atomicRc == SS_ERROR_LOCK_FAILED) {
        *why = SS_COMMIT_LOCK;
        return SS_ERROR_LOCK_FAILED;
    }
    QOR_LOGE("Replacing the storage file failed (%d): %s", atomicRc, strerror(errno));
    if (atomicRc == QOR_ATOMIC_ERR_OPEN) {
        *why = SS_COMMIT_NOT_CREATED;
        return SS_ERROR_OUT_OF_MEMORY;
    }
    *why = SS_COMMIT_NOT_WRITTEN;
    return SS_CRYPTO_ERROR_ARGUMENT;
}

// Writes the image of ctx's storage to path under a lock that is held.
int replaceLocked(SSCryptoContext* ctx, const char* path, bool mustBeNew, SSCommitFailure* why)
{
    if (mustBeNew && pathExists(path)) {
        *why = SS_COMMIT_EXISTS;
        return SS_CRYPTO_ERROR_ARGUMENT;
    }
    const SSContext* storage = ctx->ssHandle;
    pthread_mutex_lock(&shared_ctx.lock);
    int rc = SSReplaceLockedStorage(path, storage->ssBuf, storage->maxSize);
    pthread_mutex_unlock(&shared_ctx.lock);
    if (rc == QOR_ATOMIC_OK) return 0;
    return commitFailure(rc, why);
}

int commit(SSCryptoContext* ctx, const char* path, bool mustBeNew, SSCommitFailure* why)
{
    SSCommitFailure ignored = SS_COMMIT_OK;
    if (why == nullptr) why = &ignored;
    *why = SS_COMMIT_OK;
    if (ctx == nullptr || ctx->ssHandle == nullptr || ctx->ssHandle->ssBuf == nullptr ||
        path == nullptr) {
        *why = SS_COMMIT_NOT_WRITTEN;
        return SS_ERROR_INVALID_PARAMETER;
    }
    if (holdsLockFor(ctx, path)) return replaceLocked(ctx, path, mustBeNew, why);
    int rc = SSLockStorage(path);
    if (rc != 0) {
        *why = SS_COMMIT_LOCK;
        return rc;
    }
    rc = replaceLocked(ctx, path, mustBeNew, why);
    SSUnlockStorage(path);
    return rc;
}

int readFile(SSSession* session, const SSSessionReader* reader, ByteBuf* file)
{
    ssCounters.storageReads++;
    int rc = reader->read(session->path, reader->maxBytes, file, reader->arg);
    session->fileSize = file->sz;
    return rc;
}

int openContext(SSSession* session, const ByteBuf& file)
{
    return session->mode == SS_SESSION_LIST
               ? SSCryptoOpenForReading(file.data, file.sz, &session->ctx)
               : SSCryptoInit(file.data, file.sz, &session->ctx);
}

// The crypto manager context, the storage and its first seed of a new
// storage, with CreateSS's call-failure lines.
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

void releaseCreated(SSSession* session)
{
    SSCryptoContext* ctx = session->ctx;
    if (ctx != nullptr) {
        if (ctx->ssHandle != nullptr) {
            QorWipe(ctx->ssHandle, sizeof *ctx->ssHandle);
            free(ctx->ssHandle);
        }
        if (ctx->cryptoContext != nullptr) CryptoManagerFinalize(ctx->cryptoContext);
        free(ctx);
    }
    ByteBufWipe(&session->image);
}

}  // namespace

int SSSessionOpen(SSSession* session, const char* path, SSSessionMode mode,
                  const SSSessionReader* reader)
{
    clearSession(session, path, mode);
    if (path == nullptr || reader == nullptr || reader->read == nullptr)
        return failAt(session, SS_STEP_READ, SS_ERROR_INVALID_PARAMETER);
    if (mode == SS_SESSION_CHANGE) {
        int rc = SSLockStorage(path);
        if (rc != 0) {
            session->lockErrno = errno;
            return failAt(session, SS_STEP_LOCK, rc);
        }
        session->locked = true;
        lockingSession = session;
    }
    ByteBuf file = {nullptr, 0};
    int rc = readFile(session, reader, &file);
    if (rc != 0) {
        ByteBufWipe(&file);
        return failAt(session, SS_STEP_READ, rc);
    }
    rc = SetSSMaxSizeForFile(path);
    if (rc != 0) {
        ByteBufWipe(&file);
        return failAt(session, SS_STEP_CAPACITY, rc);
    }
    rc = openContext(session, file);
    ByteBufWipe(&file);
    if (rc != 0) {
        session->ctx = nullptr;
        return failAt(session, SS_STEP_OPEN, rc);
    }
    return 0;
}

int SSSessionCreate(SSSession* session, const char* path)
{
    clearSession(session, path, SS_SESSION_CHANGE);
    session->created = true;
    session->image = ByteBuf{static_cast<unsigned char*>(calloc(ssMaxSize, 1)), ssMaxSize};
    session->ctx = static_cast<SSCryptoContext*>(calloc(1, sizeof(SSCryptoContext)));
    if (session->image.data == nullptr || session->ctx == nullptr) {
        QOR_LOGE("[ERROR] Failed to allocate memory for SSbuf");
        return failAt(session, SS_STEP_ALLOC, SS_ERROR_OUT_OF_MEMORY);
    }
    int rc = buildNewStorage(session->ctx, &session->image);
    return rc == 0 ? 0 : failAt(session, SS_STEP_OPEN, rc);
}

int SSSessionCommit(SSSession* session, SSCommitFailure* why)
{
    if (session == nullptr) return SS_ERROR_INVALID_PARAMETER;
    return commit(session->ctx, session->path, session->created, why);
}

int SSCommitStorage(SSCryptoContext* ctx, const char* path, SSCommitFailure* why)
{
    return commit(ctx, path, false, why);
}

void SSSessionClose(SSSession* session)
{
    if (session == nullptr) return;
    if (session->created) {
        releaseCreated(session);
    } else {
        // Also after a failed open, which leaves the storage buffer behind.
        SSCryptoClose(session->ctx);
    }
    session->ctx = nullptr;
    session->created = false;
    if (session->locked) SSUnlockStorage(session->path);
    session->locked = false;
    if (lockingSession == session) lockingSession = nullptr;
}

int SSCryptoWritePropertyToSS(SSCryptoContext* ssCryptoCtx, const char* path,
                              const char* propertyName, uint32_t propertyLen, const char* pBuf,
                              uint32_t pBufLen)
{
    if (ssCryptoCtx == nullptr || pBuf == nullptr || propertyName == nullptr || path == nullptr ||
        propertyLen == 0 || pBufLen == 0) {
        QOR_LOGE("[ERROR] Input is null");
        return SS_CRYPTO_ERROR_MISSING;
    }
    pthread_mutex_lock(&shared_ctx.lock);
    int rc = ssWriteProperty(ssCryptoCtx, reinterpret_cast<const unsigned char*>(propertyName),
                             propertyLen, reinterpret_cast<const unsigned char*>(pBuf), pBufLen);
    pthread_mutex_unlock(&shared_ctx.lock);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("ssWriteProperty",
                          "ssCryptoCtx, (unsigned char*)propertyName, propertyLen, (unsigned "
                          "char*)pBuf, pBufLen",
                          rc);
        return rc;
    }
    SSCommitFailure why = SS_COMMIT_OK;
    rc = SSCommitStorage(ssCryptoCtx, path, &why);
    if (why == SS_COMMIT_NOT_CREATED) QOR_LOGE("[ERROR] policy file pointer is NULL");
    if (why == SS_COMMIT_NOT_WRITTEN) QOR_LOGE("[ERROR] SS fwrite : writeBytes %d", 0);
    return rc;
}

// ss_session: see ss_session.h.
#include "ss_session.h"

#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "atomic_file.h"
#include "cryptomanagerApi.h"
#include "qor_log.h"
#include "qor_scope.h"
#include "qor_wipe.h"
#include "ssAPI.h"
#include "ssLock.h"
#include "ss_counters.h"
#include "ss_shared.h"

namespace {

void clearSession(SSSession* session, const char* path, SSSessionMode mode)
{
    *session = SSSession{};
    session->path = path;
    session->mode = mode;
    session->lock.fd = -1;
}

// The name of user uid, or its number when it has none.
void userName(uid_t uid, char* out, size_t outSize)
{
    struct passwd pw;
    struct passwd* found = nullptr;
    char text[1024];
    if (getpwuid_r(uid, &pw, text, sizeof text, &found) == 0 && found != nullptr)
        snprintf(out, outSize, "%s", found->pw_name);
    else
        snprintf(out, outSize, "%lu", static_cast<unsigned long>(uid));
}

// A storage file (the one a replacement changes, at the end of its links)
// that another user owns may be a trap: another member of a group-writable
// folder can put a file of their own in the storage's place. A file that
// is not there yet, or not a file, is left to the read to report.
int refuseForeignOwner(SSSession* session)
{
    struct stat st;
    if (lstat(session->lock.target, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid == geteuid())
        return 0;
    userName(st.st_uid, session->ownerName, sizeof session->ownerName);
    QOR_LOGE("%s is owned by user %s; only its owner may change it", session->path,
             session->ownerName);
    return SS_ERROR_NOT_OWNER;
}

// Records the step a failed open or build stopped at; the caller's guard
// then closes the session, so that nothing stays held.
int failAt(SSSession* session, SSSessionStep step, int rc)
{
    session->failedStep = step;
    return rc;
}

// A storage holds a model key that nothing else keeps: a new one never
// replaces a file (or a link, even a dangling one) that is already there.
bool pathExists(const char* path)
{
    struct stat st;
    // Only ENOENT counts as absent. Any other lstat error, such as EACCES on a directory of the
    // path, reports the file as present, so a new storage is refused when in doubt.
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

// Writes the session's image to its file under the lock it holds.
int replaceLocked(SSSession* session, SSCommitFailure* why)
{
    if (session->created && pathExists(session->path)) {
        *why = SS_COMMIT_EXISTS;
        return SS_CRYPTO_ERROR_ARGUMENT;
    }
    const SSContext* storage = session->ctx->ssHandle;
    pthread_mutex_lock(&shared_ctx.lock);
    int rc = SSLockReplace(&session->lock, storage->ssBuf, storage->maxSize);
    pthread_mutex_unlock(&shared_ctx.lock);
    if (rc == QOR_ATOMIC_OK) return 0;
    return commitFailure(rc, why);
}

// The lock of a change is held since the open; a new storage takes its own
// for the save alone.
int commit(SSSession* session, SSCommitFailure* why)
{
    const bool saveOnly = session->created && !SSLockHeld(&session->lock);
    if (saveOnly) {
        int rc = SSLockTake(&session->lock, SS_LOCK_WAIT_MS);
        if (rc != 0) {
            *why = SS_COMMIT_LOCK;
            return rc;
        }
    }
    QorScopeExit releaseSaveLock([&] {
        if (saveOnly) SSLockRelease(&session->lock);
    });
    return replaceLocked(session, why);
}

int readFile(SSSession* session, const SSSessionReader* reader, ByteBuf* file)
{
    ssCounters.storageReads++;
    int rc = reader->read(session->path, reader->maxBytes, file, reader->arg);
    // Recorded before the result is looked at, so a failed read also leaves its size in the
    // session.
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
    // The order matters: the storage needs the crypto manager context, and the seed is a property
    // of the storage. A failing step returns with the earlier parts still in ssCryptoCtx, and the
    // caller's failAt releases them.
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

// Copes with a half-built storage, hence the null checks: after a failed CryptoManagerInit, for
// example, there is no ssHandle yet. The image buffer belongs to the session, so it is released
// through image and not through ssHandle.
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
    QorScopeExit closeUnopened([&] { SSSessionClose(session); });
    if (path == nullptr || reader == nullptr || reader->read == nullptr)
        return failAt(session, SS_STEP_READ, SS_ERROR_INVALID_PARAMETER);
    // The one resolution of the path: the lock, the owner check and the
    // capacity all follow the file it names. A path whose links cannot be
    // followed is taken as it is by a reading command, and fails a change's
    // lock.
    const bool resolved = SSLockResolve(&session->lock, path);
    const int resolveErrno = errno;
    if (mode == SS_SESSION_CHANGE) {
        if (!resolved) {
            QOR_LOGE("No storage lock can be named for %s", path);
            session->lockErrno = resolveErrno;
            return failAt(session, SS_STEP_LOCK, SS_ERROR_LOCK_FAILED);
        }
        int rc = refuseForeignOwner(session);
        if (rc != 0) return failAt(session, SS_STEP_OWNER, rc);
        rc = SSLockTake(&session->lock, SS_LOCK_WAIT_MS);
        if (rc != 0) {
            session->lockErrno = errno;
            return failAt(session, SS_STEP_LOCK, rc);
        }
    }
    ByteBuf file = {nullptr, 0};
    QorScopeExit wipeFile([&] { ByteBufWipe(&file); });
    int rc = readFile(session, reader, &file);
    if (rc != 0) return failAt(session, SS_STEP_READ, rc);
    rc = SetSSMaxSize(session->lock.target[0] != '\0' ? session->lock.target : path);
    if (rc != 0) return failAt(session, SS_STEP_CAPACITY, rc);
    rc = openContext(session, file);
    if (rc != 0) {
        session->ctx = nullptr;
        return failAt(session, SS_STEP_OPEN, rc);
    }
    closeUnopened.release();
    return 0;
}

int SSSessionCreate(SSSession* session, const char* path)
{
    clearSession(session, path, SS_SESSION_CHANGE);
    session->created = true;
    QorScopeExit closeUnbuilt([&] { SSSessionClose(session); });
    if (path == nullptr) return failAt(session, SS_STEP_OPEN, SS_ERROR_INVALID_PARAMETER);
    if (pathExists(path)) return failAt(session, SS_STEP_EXISTS, SS_CRYPTO_ERROR_ARGUMENT);
    // A path that cannot be resolved is sized as it is spelt; its lock, and
    // so its commit, then fails.
    (void)SSLockResolve(&session->lock, path);
    SetSSMaxSize(session->lock.target[0] != '\0' ? session->lock.target : path);
    session->image = ByteBuf{static_cast<unsigned char*>(calloc(ssMaxSize, 1)), ssMaxSize};
    session->ctx = static_cast<SSCryptoContext*>(calloc(1, sizeof(SSCryptoContext)));
    if (session->image.data == nullptr || session->ctx == nullptr) {
        QOR_LOGE("[ERROR] Failed to allocate memory for SSbuf");
        return failAt(session, SS_STEP_ALLOC, SS_ERROR_OUT_OF_MEMORY);
    }
    int rc = buildNewStorage(session->ctx, &session->image);
    if (rc != 0) return failAt(session, SS_STEP_OPEN, rc);
    closeUnbuilt.release();
    return 0;
}

int SSSessionCommit(SSSession* session, SSCommitFailure* why)
{
    SSCommitFailure ignored = SS_COMMIT_OK;
    if (why == nullptr) why = &ignored;
    *why = SS_COMMIT_OK;
    const bool canSave = session != nullptr && session->mode == SS_SESSION_CHANGE &&
                         session->ctx != nullptr && session->ctx->ssHandle != nullptr &&
                         session->ctx->ssHandle->ssBuf != nullptr;
    if (!canSave) {
        *why = SS_COMMIT_NOT_WRITTEN;
        return SS_ERROR_INVALID_PARAMETER;
    }
    return commit(session, why);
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
    SSLockRelease(&session->lock);
}

int SSCryptoWritePropertyToSS(SSSession* session, const char* propertyName, uint32_t propertyLen,
                              const char* pBuf, uint32_t pBufLen)
{
    SSCryptoContext* ssCryptoCtx = session != nullptr ? session->ctx : nullptr;
    if (ssCryptoCtx == nullptr || pBuf == nullptr || propertyName == nullptr || propertyLen == 0 ||
        pBufLen == 0) {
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
    rc = SSSessionCommit(session, &why);
    if (why == SS_COMMIT_NOT_CREATED) QOR_LOGE("[ERROR] policy file pointer is NULL");
    if (why == SS_COMMIT_NOT_WRITTEN) QOR_LOGE("[ERROR] SS fwrite : writeBytes %d", 0);
    return rc;
}

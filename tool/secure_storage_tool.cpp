// secure_storage_tool: see secure_storage_tool.h.
#include "secure_storage_tool.h"

#include <stdlib.h>
#include <string.h>

#include "atomic_file.h"
#include "file_read.h"
#include "qor_console.h"
#include "qor_errors.h"
#include "qor_log.h"
#include "qor_scope.h"
#include "qor_wipe.h"
#include "ssAPI.h"

namespace {

// A new storage never replaces what is there (SSSessionCreate and its
// commit refuse it); this is the console line for that refusal.
void sayExists(const char* path)
{
    QorConsole("[ERROR] %s already exists; remove it first to create a new secure storage", path);
}

// CreateSS's codes for a failed write of the new storage: the file exists by
// now (another run made it), the lock timed out, or any other failure,
// reported as the file's open error (a folder where the lock file cannot be
// made cannot take the storage either).
int createFailure(const char* path, int rc, SSCommitFailure why)
{
    if (why == SS_COMMIT_EXISTS) {
        sayExists(path);
        return QOR_ERROR;
    }
    if (rc == SS_ERROR_LOCK_TIMEOUT) return rc;
    QOR_LOGE("[ERROR] %s open error", path);
    return QOR_ERROR;
}

// Names come from option entries of 2048 bytes, terminator included, so a length is at most 2047
// and fits both this type and the signed one PropertyRead casts it to.
uint32_t nameLength(const char* name) { return static_cast<uint32_t>(strlen(name)); }

}  // namespace

int CreateSS(char** inputBuffers)
{
    if (inputBuffers == nullptr || inputBuffers['o'][0] == '\0') {
        QOR_LOGE("Input is NULL");
        return QOR_ERROR;
    }
    const char* path = inputBuffers['o'];
    SSSession session;
    int rc = SSSessionCreate(&session, path);
    if (session.failedStep == SS_STEP_EXISTS) {
        sayExists(path);
        return QOR_ERROR;
    }
    if (rc != 0) return session.failedStep == SS_STEP_ALLOC ? QOR_TOOL_ERROR_ALLOC : rc;
    QorScopeExit closeSession([&] { SSSessionClose(&session); });
    SSCommitFailure why = SS_COMMIT_OK;
    rc = SSSessionCommit(&session, &why);
    return rc != 0 ? createFailure(path, rc, why) : 0;
}

int PropertyInsert(char** inputBuffers, SSSession* session)
{
    if (inputBuffers == nullptr || session == nullptr || session->ctx == nullptr) return QOR_ERROR;
    ByteBuf qorBuf = {nullptr, 0};
    QorScopeExit wipeInput([&] { ByteBufWipe(&qorBuf); });
    int rc = ReadFileToBuff(inputBuffers['i'], &qorBuf);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("ReadFileToBuff", "inputBuffers['i'], &qorBuf", rc);
        return rc;
    }
    uint32_t nPropertyLen = nameLength(inputBuffers['r']);
    rc = SSCryptoWritePropertyToSS(session, inputBuffers['r'], nPropertyLen,
                                   reinterpret_cast<char*>(qorBuf.data), qorBuf.sz);
    if (rc != 0)
        QOR_LOG_CALL_FAIL("SSCryptoWritePropertyToSS",
                          "ssCryptoCtx, inputBuffers['p'], inputBuffers['r'], nPropertyLen, "
                          "(char*)qorBuf.data, qorBuf.sz",
                          rc);
    return rc;
}

int PropertyRead(char** inputBuffers, SSSession* session)
{
    if (inputBuffers == nullptr || session == nullptr || session->ctx == nullptr) {
        QOR_LOGE("[ERROR] NULL parameter");
        return QOR_ERROR_INVALID_ARGUMENT;
    }
    SSCryptoContext* ssCryptoCtx = session->ctx;
    char* propertyBuf = nullptr;
    uint32_t proBufLen = 0;
    QorScopeExit wipeProperty([&] {
        QorWipe(propertyBuf, proBufLen);
        free(propertyBuf);
    });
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
        rc = QOR_ERROR;
    }
    return rc;
}

int PropertyDelete(char** inputBuffers, SSSession* session)
{
    if (inputBuffers == nullptr || session == nullptr || session->ctx == nullptr)
        return QOR_ERROR_INVALID_ARGUMENT;
    SSCryptoContext* ssCryptoCtx = session->ctx;
    const unsigned char* name = reinterpret_cast<const unsigned char*>(inputBuffers['r']);
    uint32_t propertyLen = nameLength(inputBuffers['r']);

    int rc = ssDeleteProperty(ssCryptoCtx, name, propertyLen);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("ssDeleteProperty",
                          "ssCryptoCtx, (unsigned char*)inputBuffers['r'], propertyLen", rc);
        return rc;
    }
    int exist = ssIsExistProperty(ssCryptoCtx, name, propertyLen);
    if (exist != SS_ERROR_NOT_EXIST) {
        QOR_LOG_CALL_FAIL("ssIsExistProperty",
                          "ssCryptoCtx, (unsigned char*)inputBuffers['r'], propertyLen", exist);
        return exist != 0 ? exist : QOR_ERROR;
    }
    SSCommitFailure why = SS_COMMIT_OK;
    rc = SSSessionCommit(session, &why);
    if (why == SS_COMMIT_NOT_CREATED) {
        QOR_LOGE("[ERROR] File open ERROR : %d", QOR_TOOL_ERROR_FILE_OPEN);
        return QOR_TOOL_ERROR_FILE_OPEN;
    }
    if (why == SS_COMMIT_NOT_WRITTEN) {
        QOR_LOGE("[ERROR] SS fwrite : writeBytes %d", 0);
        return QOR_ERROR;
    }
    return rc;
}

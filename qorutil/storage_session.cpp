// storage_session: see storage_session.h.
#include "storage_session.h"

#include <stdlib.h>
#include <string.h>

#include "cryptomanagerApi.h"
#include "input_files.h"
#include "qor_settings.h"
#include "qorutil.h"
#include "ssAPI.h"
#include "ssLock.h"

namespace {

// A storage file is exactly its capacity; anything longer is refused by the
// open, so reading a little more lets that refusal name the real size.
constexpr size_t kMaxStorageFile = 1u << 20;

bool readStorageFile(const char* command, const char* path, ByteBuf* file)
{
    if (!QuReadFile(command, "storage", path, kMaxStorageFile, file)) return false;
    if (SetSSMaxSize(path) != 0) {
        QuError("%s: no storage capacity for '%s'", command, path);
        ByteBufWipe(file);
        return false;
    }
    if (file->sz == 0 || file->sz > ssMaxSize) {
        QuError("%s: '%s' is not a storage file (%u bytes; its capacity is %u)", command, path,
                file->sz, ssMaxSize);
        ByteBufWipe(file);
        return false;
    }
    return true;
}

// The tool crypto context without InitSeed: the crypto manager context and
// the storage over a buffer of the capacity holding the file's bytes.
int openWithoutReseeding(const ByteBuf& file, SSCryptoContext** out)
{
    SSCryptoContext* ctx = static_cast<SSCryptoContext*>(calloc(1, sizeof(SSCryptoContext)));
    unsigned char* image = static_cast<unsigned char*>(calloc(ssMaxSize, 1));
    int rc = ctx != nullptr && image != nullptr ? 0 : SS_ERROR_OUT_OF_MEMORY;
    if (rc == 0) {
        rc = CryptoManagerInit(&ctx->cryptoContext, CM_AES128, CM_CMAC, CM_SHA256, CM_RNG,
                               CM_RSA2048, 0, CRYPTO_KEYS_COUNT, CRYPTO_KEYS_COUNT, 0);
    }
    if (rc == 0) {
        memcpy(image, file.data, file.sz);
        rc = ssInitSecureStorage(ctx, image, ssMaxSize, ssMaxSize);
    }
    if (rc != 0) {
        free(image);
        if (ctx != nullptr && ctx->cryptoContext != nullptr)
            SSCryptoFinalize(ctx);
        else
            free(ctx);
        return rc;
    }
    *out = ctx;
    return 0;
}

}  // namespace

bool QuOpenStorageForChange(const char* command, const char* path, QuStorage* storage)
{
    *storage = QuStorage{path, nullptr, false};
    int rc = SSLockStorage(path);
    if (rc != 0) {
        QuError("%s: cannot lock storage '%s' (%d): another run may hold it", command, path, rc);
        return false;
    }
    storage->locked = true;
    ByteBuf file = {nullptr, 0};
    if (!readStorageFile(command, path, &file)) {
        QuCloseStorage(storage);
        return false;
    }
    rc = SSCryptoInit(file.data, file.sz, &storage->ctx);
    ByteBufWipe(&file);
    if (rc != 0) {
        QuError("%s: cannot open storage '%s' (%d): not a storage of this product, or damaged",
                command, path, rc);
        storage->ctx = nullptr;
        QuCloseStorage(storage);
        return false;
    }
    return true;
}

bool QuOpenStorageForReading(const char* command, const char* path, QuStorage* storage)
{
    *storage = QuStorage{path, nullptr, false};
    ByteBuf file = {nullptr, 0};
    if (!readStorageFile(command, path, &file)) return false;
    int rc = openWithoutReseeding(file, &storage->ctx);
    ByteBufWipe(&file);
    if (rc != 0) {
        QuError("%s: cannot open storage '%s' (%d): not a storage of this product, or damaged",
                command, path, rc);
        storage->ctx = nullptr;
        return false;
    }
    return true;
}

void QuCloseStorage(QuStorage* storage)
{
    SSCryptoContext* ctx = storage->ctx;
    if (ctx != nullptr) {
        SSContext* opened = ctx->ssHandle;
        if (opened != nullptr) {
            if (opened->ssBuf == shared_ctx.SS.data) shared_ctx.SS = ByteBuf{nullptr, 0};
            ssFreeContext(opened);
            free(opened);
        }
        SSCryptoFinalize(ctx);
        storage->ctx = nullptr;
    }
    if (storage->locked) SSUnlockStorage(storage->path);
    storage->locked = false;
}

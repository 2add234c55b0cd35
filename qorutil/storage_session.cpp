// storage_session: see storage_session.h.
#include "storage_session.h"

#include "input_files.h"
#include "qor_settings.h"
#include "qorutil.h"
#include "ssLock.h"
#include "ss_types.h"

namespace {

// A storage file is exactly its capacity; anything longer is refused by the
// open, so reading a little more lets that refusal name the real size.
constexpr size_t kMaxStorageFile = 1u << 20;

bool readStorageFile(const char* command, const char* path, ByteBuf* file)
{
    if (!QuReadFile(command, "storage", path, kMaxStorageFile, file)) return false;
    if (SetSSMaxSizeForFile(path) != 0) {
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

}  // namespace

bool QuOpenStorageForChange(const char* command, const char* path, QuStorage* storage)
{
    *storage = QuStorage{path, nullptr, false};
    int rc = SSLockStorage(path);
    if (rc != 0) {
        QuError("%s: cannot lock storage '%s' (%d): %s", command, path, rc,
                rc == SS_ERROR_LOCK_TIMEOUT
                    ? "another run held its lock for 10 s"
                    : "its lock file cannot be made or used (a link, a FIFO or another "
                      "non-regular file in its place?)");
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
    int rc = SSCryptoOpenForReading(file.data, file.sz, &storage->ctx);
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
    SSCryptoClose(storage->ctx);
    storage->ctx = nullptr;
    if (storage->locked) SSUnlockStorage(storage->path);
    storage->locked = false;
}

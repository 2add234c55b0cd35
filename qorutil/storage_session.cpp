// storage_session: see storage_session.h.
#include "storage_session.h"

#include <errno.h>
#include <string.h>

#include "input_files.h"
#include "qor_errors.h"
#include "qorutil.h"
#include "ss_types.h"

namespace {

// A storage file is exactly its capacity; anything longer is refused by the
// open, so reading a little more lets that refusal name the real size.
constexpr uint32_t kMaxStorageFile = 1u << 20;

// Carries the sub-command's name through the reader's untyped argument, so that the callback can
// name it in its messages.
struct ReadArgs {
    const char* command;
};

// Adapts QuReadFile to the callback form the session expects: true becomes 0 and false becomes
// QOR_ERROR. arg must point to a ReadArgs.
int readStorageFile(const char* path, uint32_t maxBytes, ByteBuf* out, void* arg)
{
    const ReadArgs* a = static_cast<const ReadArgs*>(arg);
    return QuReadFile(a->command, "storage", path, maxBytes, out) ? 0 : QOR_ERROR;
}

// An empty file or one longer than its capacity (what SSCryptoInit refuses
// from the size alone).
bool wrongSize(const SSSession& s)
{
    // The size explains the failure only when it is zero or above ssMaxSize. A file of 1 to
    // ssMaxSize bytes that fails at the same step gets openStorage's general message instead.
    return s.failedStep == SS_STEP_OPEN && (s.fileSize == 0 || s.fileSize > ssMaxSize);
}

// Why a lock could not be taken, in the words of its cause.
const char* lockFailureCause(int rc, int lockErrno)
{
    // The timeout is recognised by the return code and is tested first; the other causes are told
    // apart by the saved errno.
    if (rc == SS_ERROR_LOCK_TIMEOUT) return "another run held it for 10 s";
    switch (lockErrno) {
        case EACCES:
        case EPERM:
            return "permission denied (another user made it and it is not readable; they or "
                   "root may remove it)";
        case ELOOP:
            return "a symbolic link is in its place";
        case EINVAL:
            return "it is not a regular file (a FIFO, a device or a folder is in its place)";
        case ENOLCK:
            return "it was removed while held";
        default:
            return strerror(lockErrno);
    }
}

void reportLockFailure(const char* command, const SSSession& s, int rc)
{
    // An empty lock path means there is no lock file to name, so the message speaks of the
    // storage's own links instead.
    if (s.lock.lockPath[0] == '\0') {
        QuError("%s: cannot lock storage '%s' (%d): its links cannot be followed: %s", command,
                s.path, rc, strerror(s.lockErrno));
        return;
    }
    QuError("%s: cannot lock storage '%s' (%d): its lock file '%s': %s", command, s.path, rc,
            s.lock.lockPath, lockFailureCause(rc, s.lockErrno));
}

bool openStorage(const char* command, const char* path, SSSessionMode mode, QuStorage* storage)
{
    ReadArgs args = {command};
    // The reader points at args, a local variable, so it is usable only while this function runs.
    const SSSessionReader reader = {readStorageFile, &args, kMaxStorageFile};
    SSSession& s = storage->session;
    int rc = SSSessionOpen(&s, path, mode, &reader);
    if (rc == 0) return true;
    // Each failed step gets its own message, since the return code alone would not tell the user
    // what to do. Nothing is released here after a failure; the promise that nothing is held then
    // rests on SSSessionOpen.
    switch (s.failedStep) {
        case SS_STEP_OWNER:
            QuError("%s: '%s' is owned by user %s; only its owner may change it", command, path,
                    s.ownerName);
            break;
        case SS_STEP_LOCK:
            reportLockFailure(command, s, rc);
            break;
        case SS_STEP_READ:
            break;  // the reader said why
        case SS_STEP_CAPACITY:
            QuError("%s: no storage capacity for '%s'", command, path);
            break;
        default:
            if (wrongSize(s))
                QuError("%s: '%s' is not a storage file (%u bytes; its capacity is %u)", command,
                        path, s.fileSize, ssMaxSize);
            else
                QuError(
                    "%s: cannot open storage '%s' (%d): not a storage of this product, or "
                    "damaged",
                    command, path, rc);
            break;
    }
    return false;
}

}  // namespace

bool QuOpenStorageForChange(const char* command, const char* path, QuStorage* storage)
{
    return openStorage(command, path, SS_SESSION_CHANGE, storage);
}

bool QuOpenStorageForReading(const char* command, const char* path, QuStorage* storage)
{
    return openStorage(command, path, SS_SESSION_LIST, storage);
}

// Committing does not close the session, so QuCloseStorage is still needed afterwards, whether or
// not the commit succeeded.
int QuCommitStorage(QuStorage* storage) { return SSSessionCommit(&storage->session, nullptr); }

void QuCloseStorage(QuStorage* storage) { SSSessionClose(&storage->session); }

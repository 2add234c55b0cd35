// ssLock: see ssLock.h.
#include "ssLock.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "atomic_file.h"
#include "qor_log.h"
#include "ss_counters.h"

namespace {

enum { MAX_HELD = 8, POLL_MS = 5, LOCK_PATH_MAX = 4096 };
constexpr mode_t kLockFileMode = 0644;

// One lock file this process holds, identified by its inode so that two
// spellings of one path share the hold, and by its name so that it can be
// released even when the file was removed meanwhile.
struct HeldLock {
    int fd;
    int depth;
    dev_t dev;
    ino_t ino;
    std::string path;
};

HeldLock held[MAX_HELD];
pthread_mutex_t heldGuard = PTHREAD_MUTEX_INITIALIZER;

HeldLock* findHeld(dev_t dev, ino_t ino)
{
    for (HeldLock& h : held)
        if (h.depth > 0 && h.dev == dev && h.ino == ino) return &h;
    return nullptr;
}

HeldLock* findHeldByName(const char* lockPath)
{
    for (HeldLock& h : held)
        if (h.depth > 0 && h.path == lockPath) return &h;
    return nullptr;
}

HeldLock* freeSlot()
{
    for (HeldLock& h : held)
        if (h.depth == 0) return &h;
    return nullptr;
}

long long nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// O_NOFOLLOW: a link planted in a shared folder under the lock's name must
// not make the tool create or open a file somewhere else. O_NONBLOCK: a FIFO
// planted there must not block the open forever (it is refused below).
// A new lock file is 0644 whatever the umask: flock works on a read-only
// descriptor, so whoever runs first (root, say) leaves a lock that the
// storage's owner can still take.
int openLockFile(const char* lockPath)
{
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = -1;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        fd = open(lockPath, O_RDWR | O_CREAT | O_EXCL | flags, kLockFileMode);
        if (fd >= 0) {
            if (fchmod(fd, kLockFileMode) != 0) {
                close(fd);
                return -1;
            }
            return fd;
        }
        if (errno == EEXIST) fd = open(lockPath, O_RDWR | flags);
        if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = open(lockPath, O_RDONLY | flags);
        if (fd < 0 && errno != ENOENT) break;  // ENOENT: removed since; make it again
    }
    return fd;
}

// Polls for the exclusive lock until the deadline.
bool acquire(int fd, long long deadline)
{
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (nowMs() >= deadline) {
            errno = EWOULDBLOCK;
            return false;
        }
        struct timespec pause = {0, POLL_MS * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

// True when lockPath still names the file that was locked. A lock file
// removed while another run held it (by a cleaner of /tmp, say) or replaced
// excludes nobody: the next run creates a new one, so a lock taken on the
// old file must be given up and taken again on the file the name now names.
bool stillNamed(const char* lockPath, const struct stat& locked)
{
    struct stat now;
    return lstat(lockPath, &now) == 0 && now.st_dev == locked.st_dev && now.st_ino == locked.st_ino;
}

// Records a lock just taken; false (and the lock dropped) when no slot is
// free.
bool remember(int fd, const struct stat& st, const char* lockPath)
{
    pthread_mutex_lock(&heldGuard);
    HeldLock* h = freeSlot();
    if (h != nullptr) {
        h->fd = fd;
        h->depth = 1;
        h->dev = st.st_dev;
        h->ino = st.st_ino;
        h->path = lockPath;
    }
    pthread_mutex_unlock(&heldGuard);
    if (h == nullptr) {
        close(fd);  // releases the lock again
        QOR_LOGE("Too many storage locks held at once");
    }
    return h != nullptr;
}

// Counts one more hold when this process has the file locked already.
bool holdAgain(const struct stat& st)
{
    pthread_mutex_lock(&heldGuard);
    HeldLock* h = findHeld(st.st_dev, st.st_ino);
    if (h != nullptr) h->depth++;
    pthread_mutex_unlock(&heldGuard);
    return h != nullptr;
}

// Opens the lock file and checks that it is one: a regular file.
int openRegularLockFile(const char* lockPath, struct stat* st)
{
    int fd = openLockFile(lockPath);
    if (fd < 0) {
        QOR_LOGE("Cannot open the storage lock %s: %s", lockPath, strerror(errno));
        return -1;
    }
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        QOR_LOGE("The storage lock %s is not a regular file", lockPath);
        close(fd);
        errno = EINVAL;  // what the callers word as "not a regular file"
        return -1;
    }
    return fd;
}

}  // namespace

bool SSStorageLockPath(const char* path, char* out, size_t outSize)
{
    if (path == nullptr || out == nullptr || outSize == 0) return false;
    // Named after the file a replacement changes, as git names its lock
    // after the resolved target: two spellings of one storage (a link and
    // its file) must share one lock.
    if (!QorReplacementTarget(path, out, outSize)) return false;
    size_t len = strlen(out);
    int n = snprintf(out + len, outSize - len, ".lock");
    return n > 0 && static_cast<size_t>(n) < outSize - len;
}

int SSLockStorageWait(const char* path, int waitMs)
{
    ssCounters.lockTakes++;
    char lockPath[LOCK_PATH_MAX];
    if (path == nullptr || path[0] == '\0' || !SSStorageLockPath(path, lockPath, sizeof lockPath)) {
        QOR_LOGE("No storage lock can be named for %s", path != nullptr ? path : "(null)");
        return SS_ERROR_LOCK_FAILED;
    }
    const long long deadline = nowMs() + waitMs;
    for (;;) {
        struct stat st;
        int fd = openRegularLockFile(lockPath, &st);
        if (fd < 0) return SS_ERROR_LOCK_FAILED;
        if (holdAgain(st)) {
            close(fd);
            return 0;
        }
        if (!acquire(fd, deadline)) {
            const bool busy = errno == EWOULDBLOCK;
            if (busy)
                QOR_LOGE("Timed out after %d ms waiting for the storage lock %s", waitMs, lockPath);
            else
                QOR_LOGE("Cannot lock the storage lock %s: %s", lockPath, strerror(errno));
            close(fd);
            return busy ? SS_ERROR_LOCK_TIMEOUT : SS_ERROR_LOCK_FAILED;
        }
        if (stillNamed(lockPath, st)) return remember(fd, st, lockPath) ? 0 : SS_ERROR_LOCK_FAILED;
        close(fd);
        if (nowMs() >= deadline) {
            QOR_LOGE("Timed out after %d ms waiting for the storage lock %s", waitMs, lockPath);
            return SS_ERROR_LOCK_TIMEOUT;
        }
    }
}

int SSLockStorage(const char* path) { return SSLockStorageWait(path, SS_LOCK_WAIT_MS); }

void SSUnlockStorage(const char* path)
{
    char lockPath[LOCK_PATH_MAX];
    if (!SSStorageLockPath(path, lockPath, sizeof lockPath)) return;
    pthread_mutex_lock(&heldGuard);
    HeldLock* h = nullptr;
    struct stat st;
    if (stat(lockPath, &st) == 0) h = findHeld(st.st_dev, st.st_ino);
    if (h == nullptr) h = findHeldByName(lockPath);
    if (h != nullptr && --h->depth == 0) {
        close(h->fd);
        h->fd = -1;
        h->path.clear();
    }
    pthread_mutex_unlock(&heldGuard);
}

int SSCheckStorageLock(const char* path)
{
    char lockPath[LOCK_PATH_MAX];
    if (!SSStorageLockPath(path, lockPath, sizeof lockPath)) return SS_ERROR_LOCK_FAILED;
    pthread_mutex_lock(&heldGuard);
    struct stat named;
    const bool isNamed = lstat(lockPath, &named) == 0;
    // Held under this spelling of the name, or (another spelling) by inode.
    const HeldLock* h = findHeldByName(lockPath);
    if (h == nullptr && isNamed) h = findHeld(named.st_dev, named.st_ino);
    const bool stillOurs =
        h != nullptr && isNamed && named.st_dev == h->dev && named.st_ino == h->ino;
    pthread_mutex_unlock(&heldGuard);
    if (!stillOurs) QOR_LOGE("The storage lock %s is no longer held; nothing is written", lockPath);
    return stillOurs ? 0 : SS_ERROR_LOCK_FAILED;
}

namespace {

struct LockedWrite {
    const char* path;
    const unsigned char* data;
    uint32_t len;
    bool lockLost;
};

bool writeThenCheckLock(int fd, void* context)
{
    auto* w = static_cast<LockedWrite*>(context);
    const unsigned char* p = w->data;
    size_t left = w->len;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (SSCheckStorageLock(w->path) != 0) {
        w->lockLost = true;
        errno = ENOLCK;
        return false;
    }
    return true;
}

}  // namespace

int SSReplaceLockedStorage(const char* path, const unsigned char* data, uint32_t len)
{
    ssCounters.replacements++;
    LockedWrite w = {path, data, len, false};
    int rc = QorReplaceSecretFileAtomicallyWith(path, writeThenCheckLock, &w);
    return w.lockLost ? SS_ERROR_LOCK_FAILED : rc;
}

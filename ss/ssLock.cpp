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

#include "qor_log.h"

namespace {

enum { MAX_HELD = 8, POLL_MS = 5, LOCK_PATH_MAX = 4096 };

// One lock file this process holds, identified by its inode so that two
// spellings of one path share the hold.
struct HeldLock {
    int fd;
    int depth;
    dev_t dev;
    ino_t ino;
};

HeldLock held[MAX_HELD];
pthread_mutex_t heldGuard = PTHREAD_MUTEX_INITIALIZER;

HeldLock* findHeld(dev_t dev, ino_t ino)
{
    for (HeldLock& h : held)
        if (h.depth > 0 && h.dev == dev && h.ino == ino) return &h;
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
// not make the tool create or open a file somewhere else.
int openLockFile(const char* lockPath)
{
    int fd = open(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = open(lockPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    return fd;
}

// Polls for the exclusive lock until waitMs have passed.
bool acquire(int fd, int waitMs)
{
    const long long deadline = nowMs() + waitMs;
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

}  // namespace

bool SSStorageLockPath(const char* path, char* out, size_t outSize)
{
    if (path == nullptr || out == nullptr) return false;
    int n = snprintf(out, outSize, "%s.lock", path);
    return n > 0 && static_cast<size_t>(n) < outSize;
}

int SSLockStorageWait(const char* path, int waitMs)
{
    char lockPath[LOCK_PATH_MAX];
    if (path == nullptr || path[0] == '\0' || !SSStorageLockPath(path, lockPath, sizeof lockPath))
        return SS_ERROR_LOCK_FAILED;
    int fd = openLockFile(lockPath);
    if (fd < 0) {
        QOR_LOGE("Cannot open the storage lock %s: %s", lockPath, strerror(errno));
        return SS_ERROR_LOCK_FAILED;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return SS_ERROR_LOCK_FAILED;
    }

    pthread_mutex_lock(&heldGuard);
    HeldLock* h = findHeld(st.st_dev, st.st_ino);
    if (h != nullptr) {
        h->depth++;
        pthread_mutex_unlock(&heldGuard);
        close(fd);
        return 0;
    }
    pthread_mutex_unlock(&heldGuard);

    if (!acquire(fd, waitMs)) {
        const bool busy = errno == EWOULDBLOCK;
        if (busy)
            QOR_LOGE("Timed out after %d ms waiting for the storage lock %s", waitMs, lockPath);
        else
            QOR_LOGE("Cannot lock the storage lock %s: %s", lockPath, strerror(errno));
        close(fd);
        return busy ? SS_ERROR_LOCK_TIMEOUT : SS_ERROR_LOCK_FAILED;
    }

    pthread_mutex_lock(&heldGuard);
    h = freeSlot();
    if (h == nullptr) {
        pthread_mutex_unlock(&heldGuard);
        close(fd);  // releases the lock again
        QOR_LOGE("Too many storage locks held at once");
        return SS_ERROR_LOCK_FAILED;
    }
    *h = HeldLock{fd, 1, st.st_dev, st.st_ino};
    pthread_mutex_unlock(&heldGuard);
    return 0;
}

int SSLockStorage(const char* path) { return SSLockStorageWait(path, SS_LOCK_WAIT_MS); }

void SSUnlockStorage(const char* path)
{
    char lockPath[LOCK_PATH_MAX];
    if (!SSStorageLockPath(path, lockPath, sizeof lockPath)) return;
    struct stat st;
    if (stat(lockPath, &st) != 0) return;
    pthread_mutex_lock(&heldGuard);
    HeldLock* h = findHeld(st.st_dev, st.st_ino);
    if (h != nullptr && --h->depth == 0) {
        close(h->fd);
        h->fd = -1;
    }
    pthread_mutex_unlock(&heldGuard);
}

// ssLock: see ssLock.h.
#include "ssLock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "atomic_file.h"
#include "qor_log.h"
#include "qor_scope.h"
#include "ss_counters.h"

namespace {

enum { POLL_MS = 5 };
constexpr int kNoDescriptor = -1;  // what open(2) gives on failure, and an unheld lock's fd
constexpr mode_t kLockFileMode = 0644;

long long nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Closes a descriptor that was not kept, leaving errno to say why.
void closeKeepingErrno(int fd)
{
    const int saved = errno;
    close(fd);
    errno = saved;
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
    int fd = kNoDescriptor;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        fd = open(lockPath, O_RDWR | O_CREAT | O_EXCL | flags, kLockFileMode);
        if (fd >= 0) {
            if (fchmod(fd, kLockFileMode) != 0) {
                close(fd);
                return kNoDescriptor;
            }
            return fd;
        }
        if (errno == EEXIST) fd = open(lockPath, O_RDWR | flags);
        if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = open(lockPath, O_RDONLY | flags);
        if (fd < 0 && errno != ENOENT) break;  // ENOENT: removed since; make it again
    }
    return fd;
}

// Opens the lock file and checks that it is one: a regular file.
int openRegularLockFile(const char* lockPath, struct stat* st)
{
    int fd = openLockFile(lockPath);
    if (fd < 0) {
        const int why = errno;
        QOR_LOGE("Cannot open the storage lock %s: %s", lockPath, strerror(why));
        errno = why;
        return kNoDescriptor;
    }
    QorScopeExit closeRefused([&] { closeKeepingErrno(fd); });
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        QOR_LOGE("The storage lock %s is not a regular file", lockPath);
        errno = EINVAL;  // what the callers word as "not a regular file"
        return kNoDescriptor;
    }
    closeRefused.release();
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
bool stillNamed(const char* lockPath, dev_t dev, ino_t ino)
{
    struct stat now;
    return lstat(lockPath, &now) == 0 && now.st_dev == dev && now.st_ino == ino;
}

int timedOut(const SSLock* lock, int waitMs)
{
    QOR_LOGE("Timed out after %d ms waiting for the storage lock %s", waitMs, lock->lockPath);
    return SS_ERROR_LOCK_TIMEOUT;
}

}  // namespace

bool SSLockResolve(SSLock* lock, const char* path)
{
    lock->fd = kNoDescriptor;
    lock->dev = 0;
    lock->ino = 0;
    lock->target[0] = '\0';
    lock->lockPath[0] = '\0';
    if (path == nullptr || path[0] == '\0') {
        errno = EINVAL;
        return false;
    }
    // Named after the file a replacement changes, as git names its lock
    // after the resolved target: two spellings of one storage (a link and
    // its file) must share one lock.
    if (!QorReplacementTarget(path, lock->target, sizeof lock->target)) {
        const int saved = errno;
        if (strlen(path) < sizeof lock->target)
            snprintf(lock->target, sizeof lock->target, "%s", path);
        errno = saved;
        return false;
    }
    snprintf(lock->lockPath, sizeof lock->lockPath, "%s.lock", lock->target);
    return true;
}

int SSLockTake(SSLock* lock, int waitMs)
{
    ssCounters.lockTakes++;
    if (lock->lockPath[0] == '\0') {
        QOR_LOGE("No storage lock can be named for %s", lock->target);
        errno = EINVAL;
        return SS_ERROR_LOCK_FAILED;
    }
    const long long deadline = nowMs() + waitMs;
    for (;;) {
        struct stat st;
        int fd = openRegularLockFile(lock->lockPath, &st);
        if (fd < 0) return SS_ERROR_LOCK_FAILED;
        QorScopeExit closeUnheld([&] { closeKeepingErrno(fd); });
        if (!acquire(fd, deadline)) {
            const int why = errno;
            if (why == EWOULDBLOCK) return timedOut(lock, waitMs);
            QOR_LOGE("Cannot lock the storage lock %s: %s", lock->lockPath, strerror(why));
            return SS_ERROR_LOCK_FAILED;
        }
        if (stillNamed(lock->lockPath, st.st_dev, st.st_ino)) {
            closeUnheld.release();
            lock->fd = fd;
            lock->dev = st.st_dev;
            lock->ino = st.st_ino;
            return 0;
        }
        if (nowMs() >= deadline) return timedOut(lock, waitMs);
    }
}

bool SSLockHeld(const SSLock* lock) { return lock != nullptr && lock->fd >= 0; }

int SSLockCheck(const SSLock* lock)
{
    if (SSLockHeld(lock) && stillNamed(lock->lockPath, lock->dev, lock->ino)) return 0;
    QOR_LOGE("The storage lock %s is no longer held; nothing is written",
             lock != nullptr ? lock->lockPath : "(none)");
    return SS_ERROR_LOCK_FAILED;
}

void SSLockRelease(SSLock* lock)
{
    if (!SSLockHeld(lock)) return;
    close(lock->fd);  // releases the flock
    lock->fd = kNoDescriptor;
}

namespace {

struct LockedWrite {
    const SSLock* lock;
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
    if (SSLockCheck(w->lock) != 0) {
        w->lockLost = true;
        errno = ENOLCK;
        return false;
    }
    return true;
}

}  // namespace

int SSLockReplace(const SSLock* lock, const unsigned char* data, uint32_t len)
{
    ssCounters.replacements++;
    LockedWrite w = {lock, data, len, false};
    int rc = QorReplaceSecretFileAtomicallyWith(lock->target, writeThenCheckLock, &w);
    return w.lockLost ? SS_ERROR_LOCK_FAILED : rc;
}

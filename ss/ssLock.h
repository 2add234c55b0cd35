// ssLock: the storage lock shared by every program that changes a storage
// file (QorTool, the companion program), so that two runs on one storage
// never both load the old image and silently drop each other's change.
//
// The lock is a value, owned by the one session that works on the storage:
// the storage's path is resolved once (SSLockResolve) to the file a
// replacement changes (the end of a chain of symbolic links, so a link and
// its file share one lock), and the lock is an exclusive flock(2) on
// "<resolved file>.lock" beside it (the storage itself is replaced by
// rename, so it cannot carry the lock). Every later step (take, check,
// replace, release) works on that value and resolves nothing again.
//
// The lock file must be a regular file: a link or a FIFO planted under its
// name fails the lock (-1013) at once, with errno ELOOP or EINVAL. It is
// made mode 0644, so the storage's owner can take a lock file that root
// made (flock needs only a read-only descriptor); one it cannot open at all
// fails with EACCES. A lock taken on a file that its name no longer names
// (removed or replaced while another run held it) is given up and taken
// again. The kernel drops the lock when its holder exits or is killed, so
// a crashed run never blocks later ones.
//
// Order: storage lock, then the storage mutex (ss_shared), then the
// logger's lock.
#pragma once

#include <limits.h>
#include <stdint.h>
#include <sys/types.h>

#include "ss_types.h"

enum { SS_LOCK_WAIT_MS = 10000 };  // how long a second run waits

typedef struct SSLock {
    char target[PATH_MAX];        // the file a replacement of the storage changes
    char lockPath[PATH_MAX + 8];  // target followed by ".lock"
    int fd;                       // the locked lock file, -1 while not held
    dev_t dev;                    // the locked lock file's device and inode, to see that
    ino_t ino;                    // lockPath still names it
} SSLock;

// Resolves path once into lock (not held). False, with errno set (ELOOP,
// EACCES for a link that may not be followed, ENAMETOOLONG), when it cannot
// be resolved; target then holds path as it is, when it fits, so that what
// is named after it (the capacity) can still be chosen.
bool SSLockResolve(SSLock* lock, const char* path);

// Takes the lock, waiting up to waitMs milliseconds: 0,
// SS_ERROR_LOCK_TIMEOUT, or SS_ERROR_LOCK_FAILED with errno saying why.
int SSLockTake(SSLock* lock, int waitMs);

// True while the lock is held.
bool SSLockHeld(const SSLock* lock);

// 0 while the lock is held and its name still names the file it locked. A
// lock file removed while held (a cleaner of /tmp) no longer keeps the next
// run out, so a change about to be written must not be:
// SS_ERROR_LOCK_FAILED then.
int SSLockCheck(const SSLock* lock);

// Replaces the resolved file with len bytes, as the atomic replacement of a
// file holding a secret does (mode 0600, the writer's own), checking at the
// last moment before the new file takes its place (once its bytes are
// written) that the lock is still held (SSLockCheck): a QOR_ATOMIC_*
// result, or SS_ERROR_LOCK_FAILED with the old file left in place.
int SSLockReplace(const SSLock* lock, const unsigned char* data, uint32_t len);

// Releases the lock; a lock not held is left as it is.
void SSLockRelease(SSLock* lock);

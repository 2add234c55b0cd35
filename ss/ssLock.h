// ssLock: the storage lock shared by every program that changes a storage
// file (QorTool, the companion program), so that two runs on one storage
// never both load the old image and silently drop each other's change.
//
// The lock is an exclusive flock(2) on "<storage>.lock" beside the storage
// file that a replacement changes (the end of a chain of symbolic links, so
// a link and its file share one lock; the storage itself is replaced by
// rename, so it cannot carry the lock). The lock file must be a regular
// file: a link or a FIFO planted under its name fails the lock (-1013) at
// once, with errno ELOOP or EINVAL. It is made mode 0644, so the storage's
// owner can take a lock file that root made (flock needs only a read-only
// descriptor); one it cannot open at all fails with EACCES. A lock taken on a file that its name no
// longer names (removed or replaced while another run held it) is given up and taken again.
//
// The kernel drops the lock when its holder exits or is killed, so a
// crashed run never blocks later ones. Within one process the lock is
// re-entrant: taking it again for the same lock file only counts.
//
// Order: storage lock, then the storage mutex (ss_shared), then the
// logger's lock.
#pragma once

#include <stddef.h>

#include "ss_types.h"

enum { SS_LOCK_WAIT_MS = 10000 };  // how long a second run waits

// Takes the lock of the storage at path, waiting up to SS_LOCK_WAIT_MS.
int SSLockStorage(const char* path);
// As SSLockStorage, waiting at most waitMs milliseconds.
int SSLockStorageWait(const char* path, int waitMs);
// Releases one hold of the lock taken for path; the last release unlocks.
void SSUnlockStorage(const char* path);

// 0 while this process holds the lock of path and the lock's name still
// names the file it locked. A lock file removed while held (a cleaner of
// /tmp) no longer keeps the next run out, so a change about to be written
// must not be: SS_ERROR_LOCK_FAILED then.
int SSCheckStorageLock(const char* path);

// Replaces the storage file at path with len bytes, as the atomic
// replacement does, checking at the last moment before the new file takes
// its place (once its bytes are written) that the lock of path is still
// held (SSCheckStorageLock): a QOR_ATOMIC_* result, or SS_ERROR_LOCK_FAILED
// with the old file left in place.
int SSReplaceLockedStorage(const char* path, const unsigned char* data, uint32_t len);

// The lock file's name for a storage path ("<resolved path>.lock") into
// out; false when it does not fit or the path's links may not be followed.
bool SSStorageLockPath(const char* path, char* out, size_t outSize);

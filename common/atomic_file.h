// atomic_file: replacing a file the tool owns so that a reader, a crash or a
// full disk only ever sees the old file or the complete new one.
//
// The bytes go to a temporary file in the target's folder, which is flushed
// with fsync, renamed over the target, and then the folder itself is flushed
// so the rename survives a power cut. On any failure the temporary file is
// removed and the target is left exactly as it was.
//
// The temporary file has no name while it is written (O_TMPFILE), so a kill
// at any point, SIGKILL included, leaves no file behind; it is linked in under
// a hidden name (".NAME.tmp.XXXXXX") only for the two calls that rename it
// over the target, and SIGINT, SIGTERM, SIGHUP and SIGQUIT wait for those
// two calls. On a file system without O_TMPFILE the hidden name is made at
// the start and those signals wait for the whole write.
//
// A path that is a symbolic link replaces the file the link names (the
// link stays; in a sticky world-writable folder only links of our own or of
// the folder's owner are followed, as the kernel's protected_symlinks
// rule has it), and a replaced file keeps its owner and group where the
// process may set them, as rewriting it in place would (except a file that
// holds a secret, below). Only regular files
// are replaced: a device, FIFO or socket in the target's place (/dev/null)
// is refused with QOR_ATOMIC_ERR_OPEN and EINVAL.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Where a replacement failed. Callers map these to their own messages.
enum QorAtomicResult {
    QOR_ATOMIC_OK = 0,
    QOR_ATOMIC_ERR_ARGUMENT = -1,  // null path or data with a length
    QOR_ATOMIC_ERR_OPEN = -2,      // the temporary file could not be created, or the
                                   // target is not a file that may be replaced
    QOR_ATOMIC_ERR_WRITE = -3,     // a write failed or the disk was full
    QOR_ATOMIC_ERR_SYNC = -4,      // fsync of the file failed
    QOR_ATOMIC_ERR_RENAME = -5,    // the rename over the target failed
    QOR_ATOMIC_ERR_DIR_SYNC = -6,  // the new file is in place; fsync of its folder failed
};

// The file a replacement of path changes: path itself, or the end of its
// chain of symbolic links under the rule above (the file need not exist).
// Whatever is named after a storage (its lock, its capacity) follows this
// file, not the spelling of the path. False with errno set (ELOOP, EACCES,
// ENAMETOOLONG when it does not fit in outSize bytes).
bool QorReplacementTarget(const char* path, char* out, size_t outSize);

// Replaces path with len bytes of data. A new file gets newFileMode (before
// the umask is applied: 0600 for files holding secrets); an existing file
// keeps its permission bits. Sets errno to the failing call's error.
int QorReplaceFileAtomically(const char* path, const void* data, size_t len, mode_t newFileMode);

// The same for a file that holds a secret (a storage, a property value):
// the new file is mode 0600 and belongs to the user who writes it, whatever
// the old file's mode and owner and whatever the umask. On a shared machine
// the mode is all that keeps the secret from the other users: an old 0666
// file planted by another member of a group-writable folder must not carry
// its mode, nor its owner, over to the secret written in its place.
int QorReplaceSecretFileAtomically(const char* path, const void* data, size_t len);

// Fills the temporary file through its descriptor (opened read-write, at
// offset 0); returns false, with errno set, when it could not.
typedef bool (*QorAtomicFill)(int fd, void* context);

// The same replacement for contents too large or too scattered to hold in
// one buffer: fill writes them (seeking as it likes). A failing fill gives
// QOR_ATOMIC_ERR_WRITE and leaves the target as it was.
int QorReplaceFileAtomicallyWith(const char* path, mode_t newFileMode, QorAtomicFill fill,
                                 void* context);

// QorReplaceFileAtomicallyWith for a file that holds a secret: mode 0600,
// the writer's own, as QorReplaceSecretFileAtomically.
int QorReplaceSecretFileAtomicallyWith(const char* path, QorAtomicFill fill, void* context);

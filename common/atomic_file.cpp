// atomic_file: see atomic_file.h.
#include "atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// The folder part of path ("." for a bare name), for the temporary file and
// the folder fsync.
std::string folderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes all len bytes, resuming after short writes and signals.
bool writeAll(int fd, const unsigned char* data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool syncFolder(const std::string& folder)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int rc = fsync(fd);
    int saved = errno;
    close(fd);
    errno = saved;
    return rc == 0;
}

// The mode a replacement gets: the old file's permission bits, or the
// requested mode less the umask for a new file.
mode_t modeFor(const char* path, mode_t newFileMode)
{
    struct stat st;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    mode_t mask = umask(0);
    umask(mask);
    return newFileMode & ~mask & 07777;
}

// Removes the temporary file and returns code with the first failure's errno.
int abandon(int fd, const std::string& tmp, int code)
{
    int saved = errno;
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    errno = saved;
    return code;
}

struct WholeBuffer {
    const unsigned char* data;
    size_t len;
};

bool writeWholeBuffer(int fd, void* context)
{
    const auto* b = static_cast<const WholeBuffer*>(context);
    return writeAll(fd, b->data, b->len);
}

}  // namespace

int QorReplaceFileAtomicallyWith(const char* path, mode_t newFileMode, QorAtomicFill fill,
                                 void* context)
{
    if (path == nullptr || path[0] == '\0' || fill == nullptr) {
        errno = EINVAL;
        return QOR_ATOMIC_ERR_ARGUMENT;
    }
    const std::string target(path);
    const std::string folder = folderOf(target);
    std::string tmp = folder + "/." + baseOf(target) + ".tmp.XXXXXX";
    const mode_t mode = modeFor(path, newFileMode);

    // mkstemp creates the file 0600, so a secret is never readable by others
    // while it is being written; the final mode is set before the rename.
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) return QOR_ATOMIC_ERR_OPEN;
    if (!fill(fd, context)) return abandon(fd, tmp, QOR_ATOMIC_ERR_WRITE);
    if (fchmod(fd, mode) != 0) return abandon(fd, tmp, QOR_ATOMIC_ERR_OPEN);
    if (fsync(fd) != 0) return abandon(fd, tmp, QOR_ATOMIC_ERR_SYNC);
    if (close(fd) != 0) return abandon(-1, tmp, QOR_ATOMIC_ERR_WRITE);
    if (rename(tmp.c_str(), path) != 0) return abandon(-1, tmp, QOR_ATOMIC_ERR_RENAME);
    if (!syncFolder(folder)) return QOR_ATOMIC_ERR_DIR_SYNC;
    return QOR_ATOMIC_OK;
}

int QorReplaceFileAtomically(const char* path, const void* data, size_t len, mode_t newFileMode)
{
    if (data == nullptr && len > 0) {
        errno = EINVAL;
        return QOR_ATOMIC_ERR_ARGUMENT;
    }
    WholeBuffer whole = {static_cast<const unsigned char*>(data), len};
    return QorReplaceFileAtomicallyWith(path, newFileMode, writeWholeBuffer, &whole);
}

// input_files: see input_files.h.
#include "input_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "atomic_file.h"
#include "qorutil.h"

namespace {

// Reads exactly len bytes, retrying short reads; false on an error or an
// early end (the file shrank while it was read).
bool readFully(int fd, unsigned char* into, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = read(fd, into + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool QuReadFile(const char* command, const char* what, const char* path, size_t maxBytes,
                ByteBuf* out)
{
    ByteBufWipe(out);
    // O_NONBLOCK: a FIFO named by mistake is refused below instead of hanging.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        QuError("%s: cannot open %s '%s': %s", command, what, path, strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        QuError("%s: %s '%s' is not a regular file", command, what, path);
        close(fd);
        return false;
    }
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxBytes) {
        QuError("%s: %s '%s' is too large (%lld bytes, at most %zu)", command, what, path,
                static_cast<long long>(st.st_size), maxBytes);
        close(fd);
        return false;
    }
    size_t size = static_cast<size_t>(st.st_size);
    // One spare zero byte so text formats can be parsed in place.
    unsigned char* data = static_cast<unsigned char*>(calloc(size + 1, 1));
    if (data == nullptr) {
        QuError("%s: out of memory reading %s '%s'", command, what, path);
        close(fd);
        return false;
    }
    bool ok = readFully(fd, data, size);
    int readErrno = errno;
    close(fd);
    out->data = data;
    out->sz = static_cast<uint32_t>(size);
    if (!ok) {
        QuError("%s: cannot read %s '%s': %s", command, what, path,
                readErrno != 0 ? strerror(readErrno) : "file changed while reading");
        ByteBufWipe(out);
        return false;
    }
    return true;
}

bool QuWriteFile(const char* command, const char* path, const void* data, size_t len)
{
    if (QorReplaceFileAtomically(path, data, len, 0644) != QOR_ATOMIC_OK) {
        QuError("%s: cannot write '%s': %s", command, path, strerror(errno));
        return false;
    }
    return true;
}

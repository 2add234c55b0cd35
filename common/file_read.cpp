// file_read: see file_read.h.
#include "file_read.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qor_console.h"
#include "qor_errors.h"

namespace {

// Reads up to len bytes, retrying short reads and signals; returns how many
// arrived before the end of the file or an error.
size_t readFully(int fd, unsigned char* into, size_t len)
{
    size_t done = 0;
    errno = 0;
    while (done < len) {
        ssize_t n = read(fd, into + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

int readOpenFile(int fd, uint32_t maxBytes, ByteBuf* out, QorReadInfo* info)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        return QOR_READ_ERR_NOT_REGULAR;
    }
    info->size = static_cast<long long>(st.st_size);
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) return QOR_READ_ERR_TOO_LARGE;
    const size_t size = static_cast<size_t>(st.st_size);
    unsigned char* data = static_cast<unsigned char*>(calloc(size + 1, 1));
    if (data == nullptr) return QOR_READ_ERR_MEMORY;
    out->data = data;
    out->sz = static_cast<uint32_t>(size);
    info->got = readFully(fd, data, size);
    return info->got == size ? QOR_READ_OK : QOR_READ_ERR_SHORT;
}

}  // namespace

int QorReadRegularFile(const char* path, uint32_t maxBytes, ByteBuf* out, QorReadInfo* info)
{
    QorReadInfo seen = {-1, 0};
    if (info == nullptr) info = &seen;
    *info = seen;
    if (path == nullptr || out == nullptr) {
        errno = EINVAL;
        return QOR_READ_ERR_OPEN;
    }
    // O_NONBLOCK: a FIFO or device named by mistake is refused as a
    // non-regular file instead of hanging the caller.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return QOR_READ_ERR_OPEN;
    int rc = readOpenFile(fd, maxBytes, out, info);
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

int ReadFileToBuff(const char* filePath, ByteBuf* fileData)
{
    // ByteBuf sizes are 32-bit: a larger file is refused rather than wrapped.
    return ReadFileToBuffAtMost(filePath, fileData, UINT32_MAX);
}

int ReadFileToBuffAtMost(const char* filePath, ByteBuf* fileData, uint32_t maxBytes)
{
    if (fileData == nullptr) {
        QorConsole(" fileData is null");
        return QOR_ERROR;
    }
    if (filePath == nullptr) {
        QorConsole(" filePath is null");
        return QOR_ERROR;
    }
    ByteBuf read = {nullptr, 0};
    QorReadInfo info;
    int rc = QorReadRegularFile(filePath, maxBytes, &read, &info);
    if (rc == QOR_READ_ERR_OPEN) {
        QorConsole(" Open error : %s", filePath);
        return QOR_ERROR;
    }
    if (rc == QOR_READ_ERR_NOT_REGULAR || (rc == QOR_READ_OK && read.sz == 0)) {
        // A directory or other non-regular file has no size to read.
        ByteBufWipe(&read);
        QorConsole(" fileSize : %lld", info.size < 0 ? 0LL : info.size);
        return QOR_ERROR;
    }
    if (rc == QOR_READ_ERR_TOO_LARGE) {
        QorConsole(" fileSize : %lld is too large", info.size);
        return QOR_ERROR;
    }
    ByteBufWipe(fileData);
    if (rc == QOR_READ_ERR_MEMORY) {
        QorConsole(" fileData->data is null");
        return QOR_ERROR;
    }
    *fileData = read;
    if (rc == QOR_READ_ERR_SHORT) {
        QorConsole(" readSize : %zu", info.got);
        return QOR_ERROR;
    }
    return 0;
}

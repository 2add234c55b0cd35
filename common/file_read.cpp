// file_read: see file_read.h.
#include "file_read.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qor_console.h"

namespace {

// Size of an open regular file, or -1 when it is not one or cannot be sized.
long long regularFileSize(FILE* fp)
{
    struct stat st;
    if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    if (fseeko(fp, 0, SEEK_END) != 0) return -1;
    off_t end = ftello(fp);
    if (end < 0 || fseeko(fp, 0, SEEK_SET) != 0) return -1;
    return static_cast<long long>(end);
}

// Opens without blocking, so a FIFO or device named by mistake is refused
// as a non-regular file instead of hanging the tool.
FILE* openForReading(const char* path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE* fp = fdopen(fd, "rb");
    if (fp == nullptr) close(fd);
    return fp;
}

}  // namespace

int ReadFileToBuff(const char* filePath, ByteBuf* fileData)
{
    if (fileData == nullptr) {
        QorConsole(" fileData is null");
        return -1;
    }
    if (filePath == nullptr) {
        QorConsole(" filePath is null");
        return -1;
    }
    FILE* fp = openForReading(filePath);
    if (fp == nullptr) {
        QorConsole(" Open error : %s", filePath);
        return -1;
    }
    long long size = regularFileSize(fp);
    if (size < 1) {
        // A directory or other non-regular file has no size to read.
        QorConsole(" fileSize : %lld", size < 0 ? 0LL : size);
        fclose(fp);
        return -1;
    }
    if (size > static_cast<long long>(UINT32_MAX)) {
        // ByteBuf sizes are 32-bit: refuse rather than wrap.
        QorConsole(" fileSize : %lld is too large", size);
        fclose(fp);
        return -1;
    }
    ByteBufWipe(fileData);
    unsigned char* data = static_cast<unsigned char*>(calloc(static_cast<size_t>(size), 1));
    if (data == nullptr) {
        QorConsole(" fileData->data is null");
        fclose(fp);
        return -1;
    }
    fileData->data = data;
    fileData->sz = static_cast<uint32_t>(size);
    size_t got = fread(data, 1, static_cast<size_t>(size), fp);
    fclose(fp);
    if (got != static_cast<size_t>(size)) {
        QorConsole(" readSize : %zu", got);
        return -1;
    }
    return 0;
}

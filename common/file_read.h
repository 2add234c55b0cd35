// file_read: whole-file reading into a ByteBuf. QorReadRegularFile is the
// one careful reader (no blocking on a FIFO, only regular files, a size
// limit checked before anything is allocated); ReadFileToBuff puts the
// tool's console lines on top of it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "byte_buf.h"

// How a read ended. Callers map these to their own messages.
enum QorReadResult {
    QOR_READ_OK = 0,
    QOR_READ_ERR_OPEN = -1,         // the file could not be opened (errno says why)
    QOR_READ_ERR_NOT_REGULAR = -2,  // a folder, FIFO, device or socket, or not sizeable
    QOR_READ_ERR_TOO_LARGE = -3,    // larger than the limit
    QOR_READ_ERR_MEMORY = -4,       // no memory for the contents
    QOR_READ_ERR_SHORT = -5,        // fewer bytes than its size (errno 0: the file shrank)
};

// What a read saw, for the caller's messages.
typedef struct QorReadInfo {
    long long size;  // the file's size, once known (else -1)
    size_t got;      // bytes read before a short read
} QorReadInfo;

// Reads the whole regular file at path into out, which must be empty. At
// most maxBytes are accepted. On QOR_READ_OK, out holds the bytes and one
// hidden zero byte after them (so text can be parsed in place); on
// QOR_READ_ERR_SHORT it holds the buffer as far as it was filled, for the
// caller to keep or wipe; on any other result it stays empty.
int QorReadRegularFile(const char* path, uint32_t maxBytes, ByteBuf* out, QorReadInfo* info);

// Reads a whole file into fileData (replacing and wiping what it held).
// Prints a console line and returns QOR_ERROR (-1) on failure.
int ReadFileToBuff(const char* filePath, ByteBuf* fileData);

// The same for a file that may hold at most maxBytes: a larger one is
// refused from its size, before anything is allocated or read.
int ReadFileToBuffAtMost(const char* filePath, ByteBuf* fileData, uint32_t maxBytes);

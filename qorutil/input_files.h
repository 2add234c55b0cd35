// input_files: reading the files a qorutil sub-command is given, with a
// size limit, and writing the files it produces.
#pragma once

#include <stddef.h>

#include "byte_buf.h"

// Reads the whole regular file at path into out (an empty file gives an
// empty buffer). Files above maxBytes are refused. On failure prints why on
// standard error, naming the command and what the file is, and returns
// false. The caller releases out with ByteBufWipe.
bool QuReadFile(const char* command, const char* what, const char* path, size_t maxBytes,
                ByteBuf* out);

// Replaces path atomically with len bytes (new files get mode 0644 less the
// umask). Prints why on standard error and returns false on failure.
bool QuWriteFile(const char* command, const char* path, const void* data, size_t len);

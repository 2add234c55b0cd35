// byte_buf: the byte-buffer record that carries files, property values,
// serialised text and signatures between the tool's modules, and whole-file
// reading into one.
#pragma once

#include <stdint.h>

typedef struct ByteBuf {
    unsigned char* data;  // null when empty; owned by whoever filled it
    uint32_t sz;
} ByteBuf;

// Zeroes the bytes, frees them and leaves the record empty.
void ByteBufWipe(ByteBuf* buf);

// Reads a whole file into fileData (replacing and wiping what it held).
// Prints a console line and returns -1 on failure.
int ReadFileToBuff(const char* filePath, ByteBuf* fileData);

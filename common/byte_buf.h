// byte_buf: the byte-buffer record that carries files, property values,
// serialised text and signatures between the tool's modules.
#pragma once

#include <stdint.h>

typedef struct ByteBuf {
    unsigned char* data;  // null when empty; owned by whoever filled it
    uint32_t sz;
} ByteBuf;

// Zeroes the bytes, frees them and leaves the record empty.
void ByteBufWipe(ByteBuf* buf);

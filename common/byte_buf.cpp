// byte_buf: see byte_buf.h.
#include "byte_buf.h"

#include <stdlib.h>

#include "qor_wipe.h"

// Wiping must come before free, and the cleared fields make a second call harmless.
void ByteBufWipe(ByteBuf* buf)
{
    if (buf == nullptr) return;
    if (buf->data != nullptr) {
        QorWipe(buf->data, buf->sz);
        free(buf->data);
    }
    buf->data = nullptr;
    buf->sz = 0;
}

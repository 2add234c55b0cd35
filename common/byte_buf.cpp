// byte_buf: see byte_buf.h.
#include "byte_buf.h"

#include "qor_wipe.h"

void ByteBufWipe(ByteBuf* buf)
{
    if (buf == nullptr) return;
    QorWipeAndFree(buf->data, buf->sz);
    buf->data = nullptr;
    buf->sz = 0;
}

// ss_shared: the process-wide storage record of an open storage, private to
// ss/: the storage buffer that the open storage's ssBuf points into, and the
// mutex that serialises the locked read and the locked write with its save.
// Nothing outside ss/ (but the tests of ss/'s internals) includes this.
#pragma once

#include <pthread.h>

#include "byte_buf.h"

typedef struct SSSharedContext {
    ByteBuf SS;            // the storage buffer; sz is the capacity
    pthread_mutex_t lock;  // initialised statically, once
} SSSharedContext;

extern SSSharedContext shared_ctx;

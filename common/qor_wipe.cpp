// qor_wipe: see qor_wipe.h.
#include "qor_wipe.h"

#include <stdlib.h>
#include <string.h>

void QorWipe(void* p, size_t len)
{
    if (p == nullptr || len == 0) return;
    // glibc's explicit_bzero is a function the optimiser must treat as
    // reading the bytes, so the stores cannot be removed.
    explicit_bzero(p, len);
}

void QorWipeAndFree(void* p, size_t len)
{
    if (p == nullptr) return;
    QorWipe(p, len);
    free(p);
}

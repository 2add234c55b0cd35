// openssl_heap: see openssl_heap.h.
#include "openssl_heap.h"

#include <malloc.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "qor_wipe.h"

namespace {

void* heapMalloc(size_t n, const char*, int) { return malloc(n); }

void heapFree(void* p, const char*, int)
{
    if (p != nullptr) QorWipeAndFree(p, malloc_usable_size(p));
}

// A new block and a copy, so that the old one is wiped rather than left
// behind by a moving realloc.
void* heapRealloc(void* p, size_t n, const char* file, int line)
{
    if (p == nullptr) return malloc(n);
    if (n == 0) {
        heapFree(p, file, line);
        return nullptr;
    }
    void* grown = malloc(n);
    if (grown == nullptr) return nullptr;
    memcpy(grown, p, std::min(n, malloc_usable_size(p)));
    heapFree(p, file, line);
    return grown;
}

}  // namespace

bool QuWipeOpenSslFrees()
{
    return CRYPTO_set_mem_functions(heapMalloc, heapRealloc, heapFree) == 1;
}

// qor_wipe: the one way the tool erases secrets (keys, seeds, identifiers,
// property values) from memory before it releases or reuses the bytes.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Overwrites len bytes at p with zeros in a way the compiler may not drop as a
// dead store, even right before free(). Accepts p == NULL when len is 0.
void QorWipe(void* p, size_t len);

// Wipes len bytes at p and frees p (from malloc, calloc or realloc), for a
// secret that leaves with its buffer. Accepts p == NULL.
void QorWipeAndFree(void* p, size_t len);

#ifdef __cplusplus
}
#endif

/* truncate_shim: an LD_PRELOAD library that cuts a file short just after a
 * program maps it, as another process truncating the kernel image while
 * QorTool or qorutil reads it would, at a point the tests control:
 *
 *   QOR_TRUNCATE_FILE=PATH QOR_TRUNCATE_TO=BYTES
 *
 * The first mmap(2) of PATH maps it whole; then PATH is truncated to BYTES,
 * so reading the mapping past the new end raises SIGBUS. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static int done;

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    static void* (*real)(void*, size_t, int, int, int, off_t);
    if (real == NULL)
        real = (void* (*)(void*, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
    void* mapped = real(addr, length, prot, flags, fd, offset);
    const char* path = getenv("QOR_TRUNCATE_FILE");
    const char* to = getenv("QOR_TRUNCATE_TO");
    struct stat mine, theirs;
    if (!done && mapped != MAP_FAILED && fd >= 0 && path != NULL && to != NULL &&
        fstat(fd, &mine) == 0 && stat(path, &theirs) == 0 && mine.st_dev == theirs.st_dev &&
        mine.st_ino == theirs.st_ino) {
        done = 1;
        if (truncate(path, strtoll(to, NULL, 10)) != 0) abort();
    }
    return mapped;
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    return mmap(addr, length, prot, flags, fd, offset);
}

/* image_file_shim: an LD_PRELOAD library that watches how a program reads
 * one file, the kernel image, at points the tests control:
 *
 *   QOR_IMAGE_FILE=PATH QOR_TRUNCATE_TO=BYTES
 *       the first mmap(2) of PATH maps it whole; then PATH is truncated to
 *       BYTES, as another process cutting the image short while QorTool or
 *       qorutil reads it would, so reading the mapping past the new end
 *       raises SIGBUS;
 *   QOR_IMAGE_FILE=PATH QOR_OPEN_LOG=LOG
 *       every open(2) of PATH (by that name) appends a line to LOG, so a
 *       test can count how often the program opens the image. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static int truncated;

/* Cuts the image short once it has been mapped, if the test asks for it. */
static void* truncateOnce(void* mapped, int fd)
{
    const char* path = getenv("QOR_IMAGE_FILE");
    const char* to = getenv("QOR_TRUNCATE_TO");
    struct stat mine, theirs;
    if (!truncated && mapped != MAP_FAILED && fd >= 0 && path != NULL && to != NULL &&
        fstat(fd, &mine) == 0 && stat(path, &theirs) == 0 && mine.st_dev == theirs.st_dev &&
        mine.st_ino == theirs.st_ino) {
        truncated = 1;
        if (truncate(path, strtoll(to, NULL, 10)) != 0) abort();
    }
    return mapped;
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    static void* (*real)(void*, size_t, int, int, int, off_t);
    if (real == NULL)
        real = (void* (*)(void*, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
    return truncateOnce(real(addr, length, prot, flags, fd, offset), fd);
}

/* Programs built with 64-bit file offsets call this one; on 64-bit
 * machines off64_t is off_t. */
void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset)
{
    static void* (*real)(void*, size_t, int, int, int, off64_t);
    if (real == NULL)
        real = (void* (*)(void*, size_t, int, int, int, off64_t))dlsym(RTLD_NEXT, "mmap64");
    return truncateOnce(real(addr, length, prot, flags, fd, offset), fd);
}

static void logOpen(const char* opened)
{
    const char* path = getenv("QOR_IMAGE_FILE");
    const char* log = getenv("QOR_OPEN_LOG");
    if (path == NULL || log == NULL || opened == NULL || strcmp(opened, path) != 0) return;
    FILE* f = fopen(log, "a");
    if (f == NULL) abort();
    fputs("open\n", f);
    fclose(f);
}

static int realOpen(const char* name, const char* path, int flags, mode_t mode)
{
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, name);
    logOpen(path);
    return real(path, flags, mode);
}

int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return realOpen("open", path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return realOpen("open64", path, flags, mode);
}

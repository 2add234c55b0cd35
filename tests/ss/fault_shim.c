/* fault_shim: an LD_PRELOAD library that makes one file operation fail, so
 * the tests can watch how a storage command copes with a failing write,
 * fsync, rename or temporary-file creation in a real process.
 *
 *   QOR_FAULT=write     write(2) to any descriptor above 2 fails (ENOSPC)
 *   QOR_FAULT=fsync     fsync(2) fails (EIO)
 *   QOR_FAULT=rename    rename(2) fails (EIO)
 *   QOR_FAULT=mkostemp  mkostemp(3) fails (EACCES)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int faultIs(const char* op)
{
    const char* f = getenv("QOR_FAULT");
    return f != NULL && strcmp(f, op) == 0;
}

ssize_t write(int fd, const void* buf, size_t n)
{
    static ssize_t (*real)(int, const void*, size_t);
    if (fd > 2 && faultIs("write")) {
        errno = ENOSPC;
        return -1;
    }
    if (real == NULL) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    return real(fd, buf, n);
}

int fsync(int fd)
{
    static int (*real)(int);
    if (faultIs("fsync")) {
        errno = EIO;
        return -1;
    }
    if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}

int rename(const char* from, const char* to)
{
    static int (*real)(const char*, const char*);
    if (faultIs("rename")) {
        errno = EIO;
        return -1;
    }
    if (real == NULL) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    return real(from, to);
}

int mkostemp(char* templ, int flags)
{
    static int (*real)(char*, int);
    if (faultIs("mkostemp")) {
        errno = EACCES;
        return -1;
    }
    if (real == NULL) real = (int (*)(char*, int))dlsym(RTLD_NEXT, "mkostemp");
    return real(templ, flags);
}

/* fault_shim: an LD_PRELOAD library that makes one file operation fail, so
 * the tests can watch how a storage command copes with a failing write,
 * fsync, rename or temporary-file creation in a real process.
 *
 *   QOR_FAULT=write     write(2) to any descriptor above 2 fails (ENOSPC)
 *   QOR_FAULT=fsync     fsync(2) of a file fails (EIO)
 *   QOR_FAULT=dirsync   fsync(2) of a folder fails (EIO)
 *   QOR_FAULT=rename    rename(2) fails (EIO)
 *   QOR_FAULT=tmpfile   creating a temporary file fails (EACCES): an open(2)
 *                       with O_TMPFILE, or mkostemp(3)
 *   QOR_FAULT=notmpfile the file system has no unnamed files: an open(2)
 *                       with O_TMPFILE fails (EOPNOTSUPP)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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

static int isFolder(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

int fsync(int fd)
{
    static int (*real)(int);
    if (faultIs(isFolder(fd) ? "dirsync" : "fsync")) {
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
    if (faultIs("tmpfile")) {
        errno = EACCES;
        return -1;
    }
    if (real == NULL) real = (int (*)(char*, int))dlsym(RTLD_NEXT, "mkostemp");
    return real(templ, flags);
}

static int failsAsTemporary(int flags)
{
    return (flags & O_TMPFILE) == O_TMPFILE && faultIs("tmpfile");
}

int open(const char* path, int flags, ...)
{
    static int (*real)(const char*, int, ...);
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    if (failsAsTemporary(flags)) {
        errno = EACCES;
        return -1;
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && faultIs("notmpfile")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (real == NULL) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    return real(path, flags, mode);
}

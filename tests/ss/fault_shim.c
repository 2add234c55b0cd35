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
 *
 * And one signal sent to the process itself at one step of a replacement,
 * as a Ctrl-C or a kill landing there would:
 *
 *   QOR_SIGNAL=TERM|INT|STOP QOR_SIGNAL_AT=STEP   raise SIGTERM, SIGINT or
 *                       SIGSTOP (to hold the run there) as STEP
 *                       starts: tmpfile (creating the temporary file), write
 *                       (to a descriptor above 2), fchmod, fsync (of a file),
 *                       linkat, rename or dirsync (fsync of a folder)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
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

static void signalAt(const char* step)
{
    const char* at = getenv("QOR_SIGNAL_AT");
    if (at == NULL || strcmp(at, step) != 0) return;
    const char* sig = getenv("QOR_SIGNAL");
    if (sig != NULL && strcmp(sig, "STOP") == 0) {
        raise(SIGSTOP);
        return;
    }
    raise(sig != NULL && strcmp(sig, "INT") == 0 ? SIGINT : SIGTERM);
}

ssize_t write(int fd, const void* buf, size_t n)
{
    static ssize_t (*real)(int, const void*, size_t);
    if (fd > 2) signalAt("write");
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
    signalAt(isFolder(fd) ? "dirsync" : "fsync");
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
    signalAt("rename");
    if (faultIs("rename")) {
        errno = EIO;
        return -1;
    }
    if (real == NULL) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    return real(from, to);
}

static int mkostempAs(const char* name, char* templ, int flags)
{
    signalAt("tmpfile");
    if (faultIs("tmpfile")) {
        errno = EACCES;
        return -1;
    }
    int (*real)(char*, int) = (int (*)(char*, int))dlsym(RTLD_NEXT, name);
    return real(templ, flags);
}

/* Programs built with 64-bit file offsets call the "64" names. */
int mkostemp(char* templ, int flags) { return mkostempAs("mkostemp", templ, flags); }
int mkostemp64(char* templ, int flags) { return mkostempAs("mkostemp64", templ, flags); }

static int failsAsTemporary(int flags)
{
    return (flags & O_TMPFILE) == O_TMPFILE && faultIs("tmpfile");
}

static int openAs(const char* name, const char* path, int flags, mode_t mode)
{
    if ((flags & O_TMPFILE) == O_TMPFILE && !faultIs("notmpfile")) signalAt("tmpfile");
    if (failsAsTemporary(flags)) {
        errno = EACCES;
        return -1;
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && faultIs("notmpfile")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, name);
    return real(path, flags, mode);
}

static mode_t modeOf(int flags, va_list ap)
{
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) return (mode_t)va_arg(ap, int);
    return 0;
}

int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeOf(flags, ap);
    va_end(ap);
    return openAs("open", path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeOf(flags, ap);
    va_end(ap);
    return openAs("open64", path, flags, mode);
}

int fchmod(int fd, mode_t mode)
{
    static int (*real)(int, mode_t);
    signalAt("fchmod");
    if (real == NULL) real = (int (*)(int, mode_t))dlsym(RTLD_NEXT, "fchmod");
    return real(fd, mode);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags)
{
    static int (*real)(int, const char*, int, const char*, int);
    signalAt("linkat");
    if (real == NULL)
        real = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
    return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

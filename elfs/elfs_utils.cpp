// elfs_utils: see elfs_utils.h.
#include "elfs_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Byte of e_ident at `offset`, or -1 when it cannot be read.
int identByte(const char* path, off_t offset)
{
    if (path == nullptr) return -1;
    // Opened without blocking and read only when it is a regular file, so
    // a FIFO given as the image is refused rather than waited on.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    unsigned char byte = 0;
    ssize_t got = pread(fd, &byte, 1, offset);
    close(fd);
    return got == 1 ? byte : -1;
}

// Maps an identification byte with values 1 and 2 to 0 and 1.
int oneOrTwo(int byte)
{
    if (byte == 1) return 0;
    if (byte == 2) return 1;
    return -1;
}

}  // namespace

int check_bit64(const char* path) { return oneOrTwo(identByte(path, EI_CLASS)); }

int check_bigendian(const char* path) { return oneOrTwo(identByte(path, EI_DATA)); }

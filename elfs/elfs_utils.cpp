// elfs_utils: see elfs_utils.h.
#include "elfs_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Byte of e_ident at `offset`, or ELFS_IDENT_UNKNOWN when it cannot be read.
int identByte(const char* path, off_t offset)
{
    if (path == nullptr) return ELFS_IDENT_UNKNOWN;
    // Opened without blocking and read only when it is a regular file, so
    // a FIFO given as the image is refused rather than waited on.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ELFS_IDENT_UNKNOWN;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ELFS_IDENT_UNKNOWN;
    }
    unsigned char byte = 0;
    ssize_t got = pread(fd, &byte, 1, offset);
    close(fd);
    if (got != 1) return ELFS_IDENT_UNKNOWN;
    return byte;
}

// Maps an identification byte with values 1 and 2 to 0 and 1.
int oneOrTwo(int byte)
{
    if (byte == 1) return 0;
    if (byte == 2) return 1;
    return ELFS_IDENT_UNKNOWN;
}

}  // namespace

int check_bit64(const char* path) { return oneOrTwo(identByte(path, EI_CLASS)); }

int check_bigendian(const char* path) { return oneOrTwo(identByte(path, EI_DATA)); }

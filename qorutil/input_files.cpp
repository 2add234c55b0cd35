// input_files: see input_files.h.
#include "input_files.h"

#include <errno.h>
#include <string.h>

#include "atomic_file.h"
#include "file_read.h"
#include "qorutil.h"

// Turns each failure of the file reader or the atomic writer into one printed message and a false
// return. Reading starts by wiping out, so the caller must have initialised it, and the system's
// reason is taken from errno straight after the failed call.
bool QuReadFile(const char* command, const char* what, const char* path, size_t maxBytes,
                ByteBuf* out)
{
    ByteBufWipe(out);
    // The reader takes a 32-bit limit, so a larger maxBytes is clamped; a plain cast would turn 5
    // GiB into 1 GiB.
    const uint32_t limit = maxBytes < UINT32_MAX ? static_cast<uint32_t>(maxBytes) : UINT32_MAX;
    QorReadInfo info;
    switch (QorReadRegularFile(path, limit, out, &info)) {
        case QOR_READ_OK:
            return true;
        case QOR_READ_ERR_OPEN:
            QuError("%s: cannot open %s '%s': %s", command, what, path, strerror(errno));
            return false;
        case QOR_READ_ERR_NOT_REGULAR:
            QuError("%s: %s '%s' is not a regular file", command, what, path);
            return false;
        case QOR_READ_ERR_TOO_LARGE:
            QuError("%s: %s '%s' is too large (%lld bytes, at most %zu)", command, what, path,
                    info.size, maxBytes);
            return false;
        case QOR_READ_ERR_MEMORY:
            QuError("%s: out of memory reading %s '%s'", command, what, path);
            return false;
        default:
            QuError("%s: cannot read %s '%s': %s", command, what, path,
                    errno != 0 ? strerror(errno) : "file changed while reading");
            // Wiped only after the message, because releasing memory first could change errno; the
            // caller is left with no partial data.
            ByteBufWipe(out);
            return false;
    }
}

bool QuWriteFile(const char* command, const char* path, const void* data, size_t len)
{
    if (QorReplaceFileAtomically(path, data, len, 0644) != QOR_ATOMIC_OK) {
        QuError("%s: cannot write '%s': %s", command, path, strerror(errno));
        return false;
    }
    return true;
}

/*
** Little-endian wire form: the cursor's less frequent reads (the hot ones
** and the writers are inline in the header).
*/
#include "wire.h"

#include <cstring>

namespace wire {

// Each read returns a stored error first, then checks the length, and only then hands out its
// result and advances off_, so off_ never passes size_ and size_ - off_ cannot wrap. The writers
// check no bounds and chain through the position they return: putBlob passes putU32's result to
// putBytes, giving the layout blob reads back.
int Reader::fail(int code)
{
    if (error_ == kOk) error_ = code;
    return error_;
}

int Reader::bytes(size_t n, const unsigned char** p)
{
    if (error_ != kOk) return error_;
    if (n > size_ - off_) return fail(kTruncated);
    *p = data_ + off_;
    off_ += n;
    return kOk;
}

int Reader::expect(const void* expected, size_t n)
{
    if (error_ != kOk) return error_;
    if (n > size_ - off_) return fail(kTruncated);
    // An empty Reader may hold a null data_, which memcmp must not receive even for zero bytes.
    if (n && memcmp(data_ + off_, expected, n) != 0) return fail(kMismatch);
    off_ += n;
    return kOk;
}

}  // namespace wire

/*
** Little-endian wire form: the checked cursor and the writers.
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

int Reader::u32(uint32_t* v)
{
    if (error_ != kOk) return error_;
    if (size_ - off_ < 4) return fail(kTruncated);
    *v = getU32(data_ + off_);
    off_ += 4;
    return kOk;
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

int Reader::blob(std::string_view* out, size_t max)
{
    if (error_ != kOk) return error_;
    if (size_ - off_ < 4) return fail(kTruncated);
    uint32_t len = getU32(data_ + off_);
    if (len > max) return fail(kTooLong);
    // Cannot wrap, as four bytes are known to be left: with 10 left, a len of 7 fails against 6.
    if (len > size_ - off_ - 4) return fail(kTruncated);
    *out = std::string_view(reinterpret_cast<const char*>(data_ + off_ + 4), len);
    off_ += 4 + size_t(len);
    return kOk;
}

unsigned char* putU32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v & 0xff);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xff);
    p[2] = static_cast<unsigned char>((v >> 16) & 0xff);
    p[3] = static_cast<unsigned char>((v >> 24) & 0xff);
    return p + 4;
}

unsigned char* putBytes(unsigned char* p, const void* bytes, size_t n)
{
    if (n) memcpy(p, bytes, n);
    return p + n;
}

unsigned char* putBlob(unsigned char* p, std::string_view s)
{
    return putBytes(putU32(p, static_cast<uint32_t>(s.size())), s.data(), s.size());
}

uint32_t getU32(const unsigned char* p)
{
    // Widened before shifting, since a byte of 0x80 or more shifted by 24 would overflow int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace wire

/*
** Little-endian wire form: a cursor over untrusted bytes and the matching
** writers.
**
** A Reader walks (data, size) from the start. Every read checks the length
** it needs against what is left before touching a byte, written so that no
** sum can overflow (`n > size - off`). A read that fails returns a negative
** code and leaves the cursor where it was, and the failure is sticky: every
** later read returns the same code, so a decoder may read a whole record and
** look at the outcome once. Reads hand out pointers into the input (valid as
** long as the input is), never copies: copying is the caller's choice.
*/
#ifndef KOVRA_PLATFORM_WIRE_H
#define KOVRA_PLATFORM_WIRE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace wire {

constexpr int kOk = 0;
/* Fewer bytes are left than the read needs. */
constexpr int kTruncated = -1;
/* A length field is larger than the caller's maximum. */
constexpr int kTooLong = -2;
/* The bytes differ from those the caller expected (a magic number). */
constexpr int kMismatch = -3;

/* Largest length a blob can declare: its length field has 32 bits. */
constexpr size_t kBlobMax = UINT32_MAX;

class Reader {
public:
    Reader(const void* data, size_t size)
        : data_(static_cast<const unsigned char*>(data)), size_(data ? size : 0)
    {
    }

    /* kOk while every read succeeded, else the code of the first failure. */
    int error() const { return error_; }
    size_t offset() const { return off_; }
    size_t remaining() const { return size_ - off_; }
    /* True when nothing failed and every byte was read. */
    bool done() const { return error_ == kOk && off_ == size_; }

    int u32(uint32_t* v);
    /* The next n bytes, in place. */
    int bytes(size_t n, const unsigned char** p);
    /* The next n bytes must equal expected. */
    int expect(const void* expected, size_t n);
    /* A u32 length followed by that many bytes, in place; a length over max
    ** fails with kTooLong. */
    int blob(std::string_view* out, size_t max = kBlobMax);

private:
    int fail(int code);

    const unsigned char* data_;
    size_t size_;
    size_t off_ = 0;
    int error_ = kOk;
};

/* The u32 at p; the caller has checked that four bytes are there. */
inline uint32_t getU32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

/* The cursor's and the writers' hot paths are defined here, so that a
** decoder or encoder inlines them (a call each would cost as much as the
** read). */
inline int Reader::u32(uint32_t* v)
{
    if (error_ != kOk) return error_;
    if (size_ - off_ < 4) return fail(kTruncated);
    *v = getU32(data_ + off_);
    off_ += 4;
    return kOk;
}

inline int Reader::blob(std::string_view* out, size_t max)
{
    if (error_ != kOk) return error_;
    if (size_ - off_ < 4) return fail(kTruncated);
    uint32_t len = getU32(data_ + off_);
    if (len > max) return fail(kTooLong);
    if (len > size_ - off_ - 4) return fail(kTruncated);
    *out = std::string_view(reinterpret_cast<const char*>(data_ + off_ + 4), len);
    off_ += 4 + size_t(len);
    return kOk;
}

/* Writers into a buffer the caller sized; each returns the position after
** what it wrote. */
inline unsigned char* putU32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v & 0xff);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xff);
    p[2] = static_cast<unsigned char>((v >> 16) & 0xff);
    p[3] = static_cast<unsigned char>((v >> 24) & 0xff);
    return p + 4;
}

inline unsigned char* putBytes(unsigned char* p, const void* bytes, size_t n)
{
    if (n) memcpy(p, bytes, n);
    return p + n;
}

/* A u32 length, then the bytes (at most kBlobMax). */
inline unsigned char* putBlob(unsigned char* p, std::string_view s)
{
    return putBytes(putU32(p, static_cast<uint32_t>(s.size())), s.data(), s.size());
}

/* Bytes putBlob writes for a blob of n bytes. */
constexpr size_t blobSize(size_t n) { return 4 + n; }

}  // namespace wire

#endif

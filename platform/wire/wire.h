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

/* Writers into a buffer the caller sized; each returns the position after
** what it wrote. */
unsigned char* putU32(unsigned char* p, uint32_t v);
unsigned char* putBytes(unsigned char* p, const void* bytes, size_t n);
/* A u32 length, then the bytes (at most kBlobMax). */
unsigned char* putBlob(unsigned char* p, std::string_view s);

/* Bytes putBlob writes for a blob of n bytes. */
constexpr size_t blobSize(size_t n) { return 4 + n; }

/* The u32 at p; the caller has checked that four bytes are there. */
uint32_t getU32(const unsigned char* p);

}  // namespace wire

#endif

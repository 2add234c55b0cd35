// The wire cursor over untrusted bytes: each read succeeds on an exact fit
// and fails one byte short, a failed read leaves the cursor where it was,
// and the first failure is kept for every later read.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "wire.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Blob(const std::string& body, uint32_t declared)
{
    Bytes b(4 + body.size());
    std::copy(body.begin(), body.end(), wire::putU32(b.data(), declared));
    return b;
}

// One read of each kind over a buffer it exactly fits, and over that buffer
// less its last byte.
struct ReadCase {
    const char* what;
    Bytes fit;
    int (*read)(wire::Reader* r);
};

int ReadU32(wire::Reader* r)
{
    uint32_t v = 0;
    return r->u32(&v);
}

int ReadBytes5(wire::Reader* r)
{
    const unsigned char* p = nullptr;
    return r->bytes(5, &p);
}

int Expect3(wire::Reader* r) { return r->expect("abc", 3); }

int ReadBlob(wire::Reader* r)
{
    std::string_view v;
    return r->blob(&v);
}

TEST(WireReader, EachReadFitsExactlyAndFailsOneByteShort)
{
    const ReadCase cases[] = {
        {"u32", Bytes{1, 2, 3, 4}, ReadU32},       {"bytes", Bytes{1, 2, 3, 4, 5}, ReadBytes5},
        {"expect", Bytes{'a', 'b', 'c'}, Expect3}, {"blob of 3", Blob("xyz", 3), ReadBlob},
        {"empty blob", Blob("", 0), ReadBlob},
    };
    for (const ReadCase& c : cases) {
        wire::Reader exact(c.fit.data(), c.fit.size());
        EXPECT_EQ(wire::kOk, c.read(&exact)) << c.what;
        EXPECT_TRUE(exact.done()) << c.what;
        EXPECT_EQ(c.fit.size(), exact.offset()) << c.what;

        Bytes shorter(c.fit.begin(), c.fit.end() - 1);
        wire::Reader cut(shorter.data(), shorter.size());
        EXPECT_EQ(wire::kTruncated, c.read(&cut)) << c.what;
        EXPECT_EQ(0u, cut.offset()) << c.what << ": the cursor moved on a failure";
        EXPECT_EQ(wire::kTruncated, cut.error()) << c.what;
        EXPECT_FALSE(cut.done()) << c.what;
    }
}

TEST(WireReader, ABlobLengthCountsItsFourByteHeader)
{
    // 8 bytes in all: a header saying 5 leaves only 4 behind it. A check
    // that forgot the header would hand out a view one byte past the end.
    Bytes b = Blob("abcd", 5);
    wire::Reader r(b.data(), b.size());
    std::string_view v;
    EXPECT_EQ(wire::kTruncated, r.blob(&v));
    EXPECT_EQ(0u, r.offset());
    // A length near 2^32 must not wrap around the check either.
    Bytes huge = Blob("abcd", 0xFFFFFFFFu);
    wire::Reader h(huge.data(), huge.size());
    EXPECT_EQ(wire::kTruncated, h.blob(&v));
    // Larger than the caller allows: its own code.
    Bytes fits = Blob("abcd", 4);
    wire::Reader m(fits.data(), fits.size());
    EXPECT_EQ(wire::kTooLong, m.blob(&v, 3));
    EXPECT_EQ(0u, m.offset());
    wire::Reader ok(fits.data(), fits.size());
    EXPECT_EQ(wire::kOk, ok.blob(&v, 4));
    EXPECT_EQ("abcd", v);
    EXPECT_EQ(static_cast<const void*>(fits.data() + 4), static_cast<const void*>(v.data()))
        << "a view into the input, not a copy";
}

TEST(WireReader, TheFirstFailureIsKept)
{
    Bytes b = {'a', 'b', 'x', 1, 2, 3, 4, 5, 6, 7, 8};
    wire::Reader r(b.data(), b.size());
    EXPECT_EQ(wire::kMismatch, r.expect("abc", 3));
    EXPECT_EQ(0u, r.offset());
    // Every later read returns the first code and moves nothing, even a read
    // that would fit.
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(wire::kMismatch, r.u32(&v));
    EXPECT_EQ(0xDEADBEEFu, v);
    const unsigned char* p = nullptr;
    EXPECT_EQ(wire::kMismatch, r.bytes(1, &p));
    EXPECT_EQ(nullptr, p);
    std::string_view sv;
    EXPECT_EQ(wire::kMismatch, r.blob(&sv));
    EXPECT_EQ(wire::kMismatch, r.error());
    EXPECT_EQ(0u, r.offset());

    wire::Reader t(b.data(), 2);
    EXPECT_EQ(wire::kTruncated, t.u32(&v));
    EXPECT_EQ(wire::kTruncated, t.expect("ab", 2)) << "a fitting read after a failure";
}

TEST(WireWriters, WriteWhatTheReaderReads)
{
    Bytes b(wire::blobSize(3) + 4);
    unsigned char* end = wire::putU32(wire::putBlob(b.data(), "abc"), 0x01020304);
    EXPECT_EQ(b.data() + b.size(), end);
    EXPECT_EQ((Bytes{3, 0, 0, 0, 'a', 'b', 'c', 4, 3, 2, 1}), b) << "little-endian";
    wire::Reader r(b.data(), b.size());
    std::string_view s;
    uint32_t v = 0;
    EXPECT_EQ(wire::kOk, r.blob(&s));
    EXPECT_EQ(wire::kOk, r.u32(&v));
    EXPECT_EQ("abc", s);
    EXPECT_EQ(0x01020304u, v);
    EXPECT_TRUE(r.done());
    wire::Reader null(nullptr, 10);
    EXPECT_EQ(0u, null.remaining()) << "no data is no bytes, whatever the size says";
}

}  // namespace

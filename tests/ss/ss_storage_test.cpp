// The storage format and operations, checked against the independent reader
// of ss_image_reader.h: layout of new and edited images, replacement,
// deletion, lookups, positions, space limits and the refusal of images whose
// sizes or records do not fit.
#include <gtest/gtest.h>

#include "ss_image_reader.h"
#include "ss_store_fixture.h"
#include "ss_test_context.h"

namespace {

using ssreader::Decode;
using ssreader::K;
using ssreader::Str;

// Returns the record names in image order, oldest first. Each string is built from the name's byte
// range, so its length comes from the record and not from a terminator.
std::vector<std::string> Names(const ssreader::Image& img)
{
    std::vector<std::string> names;
    for (const auto& r : img.records) names.emplace_back(r.name.begin(), r.name.end());
    return names;
}

// A decoded image that must be clean.
ssreader::Image Clean(const Bytes& image)
{
    // The checks are EXPECT and not ASSERT because a function that returns a value cannot use
    // ASSERT. After a failure the caller still gets the image, so tests check the record count
    // before they index into it.
    ssreader::Image img = Decode(image, K());
    EXPECT_EQ("", img.error);
    EXPECT_TRUE(img.tailZero);
    return img;
}

TEST(SsLayout, EmptyStorageIsTheHeaderAlone)
{
    Store s(16384);
    ASSERT_EQ(0, s.Create());
    // The 44 bytes are the device hash (0 to 19), the MAC (20 to 35) and the two encrypted
    // counters (36 to 43). Records start at byte 44.
    EXPECT_EQ(44u, s.ctx.ssHandle->usedSize);
    ssreader::Image img = Clean(s.buf);
    EXPECT_EQ(K().deviceHash, img.ival);
    EXPECT_EQ(0u, img.areaLen);
    EXPECT_EQ(0u, img.count);
    // With area length and record count both zero, the stored MAC must equal the CMAC of eight
    // zero bytes.
    EXPECT_EQ(ssreader::Cmac(K().cmacKey, Bytes(8, 0)),
              Bytes(s.buf.begin() + 20, s.buf.begin() + 36));

    // Each output starts with a value other than the expected one, so an output that getSSInfo
    // leaves untouched fails the test.
    uint32_t len = 1, cap = 0, cnt = 1;
    EXPECT_EQ(0, getSSInfo(&s.ctx, &len, &cap, &cnt));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(16384u, cap);
    EXPECT_EQ(0u, cnt);
}

TEST(SsLayout, RecordsDecodeIndependentlyWithOneStreamPerRecord)
{
    Store s(34816);
    ASSERT_EQ(0, s.Create());
    // A value longer than a block behind a name that ends mid-block.
    Bytes value(100);
    // The product is cut to one byte, so i = 37 gives 259 and stores 3. Because 7 is odd, the 100
    // bytes are all different, and a shifted or repeated block shows up in the comparison.
    for (size_t i = 0; i < value.size(); i++) value[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(0, s.Write("uniqueSeed.dat", Bytes(16, 0)));
    ASSERT_EQ(0, s.Write("QOR_Model_key", value));
    ssreader::Image img = Clean(s.buf);
    ASSERT_EQ(2u, img.records.size());
    EXPECT_EQ(Str("QOR_Model_key"), img.records[1].name);
    EXPECT_EQ(value, img.records[1].value);
    // Offsets count from the start of the record area. The seed record takes 24 bytes of header,
    // 14 of name and 16 of value, so the next record starts at 54; with 24 + 13 + 100 more, the
    // area is 191 bytes long.
    EXPECT_EQ(24u + 14 + 16, img.records[1].offset);
    EXPECT_EQ(2u * 24 + 14 + 16 + 13 + 100, img.areaLen);
    // The all-zero seed value would show the name's key stream if the value
    // restarted it: its ciphertext must differ from the stored name's.
    const unsigned char* rec = s.buf.data() + 44;
    EXPECT_NE(0, memcmp(rec + 24, rec + 24 + 14, 14));
}

TEST(SsLayout, TwoWritesOfOnePropertyGetFreshIvs)
{
    Store s(16384);
    ASSERT_EQ(0, s.Create());
    ASSERT_EQ(0, s.Write("name", Str("same value")));
    // The image has to be copied here, because the second write replaces the record in the same
    // buffer.
    const Bytes first = s.buf;
    ASSERT_EQ(0, s.Write("name", Str("same value")));
    ssreader::Image a = Clean(first), b = Clean(s.buf);
    ASSERT_EQ(1u, a.records.size());
    ASSERT_EQ(1u, b.records.size());
    EXPECT_NE(a.records[0].iv, b.records[0].iv);
    // Byte 68 is 44 + 24, the first byte behind the record header. The 14 bytes compared are the
    // encrypted name (4) and value (10), which must differ although both plain texts are the same.
    EXPECT_NE(Bytes(first.begin() + 68, first.begin() + 82),
              Bytes(s.buf.begin() + 68, s.buf.begin() + 82));
    // The encrypted counters depend only on the counters, device hash and key.
    EXPECT_EQ(Bytes(first.begin() + 36, first.begin() + 44),
              Bytes(s.buf.begin() + 36, s.buf.begin() + 44));
}

// Writing an existing name removes its record and appends the new one, so a, b, c becomes b, c, a.
// Code that relies on positions must expect them to shift after a replacement.
TEST(SsOps, ReplacementMovesTheRecordToTheEnd)
{
    Store s(16384);
    ASSERT_EQ(0, s.Create());
    for (const char* n : {"a", "b", "c"}) ASSERT_EQ(0, s.Write(n, Str(std::string("v-") + n)));
    ASSERT_EQ(0, s.Write("a", Str("new")));
    ssreader::Image img = Clean(s.buf);
    EXPECT_EQ((std::vector<std::string>{"b", "c", "a"}), Names(img));
    EXPECT_EQ(Str("new"), img.records[2].value);
    Bytes v;
    EXPECT_EQ(0, s.Read("a", &v));
    EXPECT_EQ(Str("new"), v);
}

// One write of valueLen bytes to a storage with a capacity of 200, and the code it must return.
struct SpaceCase {
    const char* label;
    uint32_t valueLen;
    int expected;
};

class SsSpace : public ::testing::TestWithParam<SpaceCase> {};

// Capacity 200, empty storage (44 bytes), name "k": a record of
// 24 + 1 + D bytes fits exactly when D = 131.
TEST_P(SsSpace, RecordHeaderCountsAgainstTheCapacity)
{
    Store s(200);
    ASSERT_EQ(0, s.Create());
    ASSERT_EQ(0, s.Write("k", Str("old")));
    // The old record of 28 bytes must be gone before the space is counted. Then 44 + 24 + 1 + 131
    // is exactly 200, while 132 gives 201. A length of 155 would reach 200 only if the 24-byte
    // header were left out.
    EXPECT_EQ(GetParam().expected, s.Write("k", Bytes(GetParam().valueLen, 0x42)));
    ssreader::Image img = Clean(s.buf);
    // A refused write has already removed the old value.
    EXPECT_EQ(GetParam().expected == 0 ? 1u : 0u, img.records.size());
}

INSTANTIATE_TEST_SUITE_P(Boundary, SsSpace,
                         ::testing::Values(SpaceCase{"FillsExactly", 131, 0},
                                           SpaceCase{"OneByteTooMany", 132, SS_ERROR_NO_SPACE},
                                           SpaceCase{"FitsOnlyWithoutItsHeader", 155,
                                                     SS_ERROR_NO_SPACE}),
                         [](const auto& tp) { return std::string(tp.param.label); });

// The names expected to remain, in image order. Three remaining names mark the case where nothing
// was deleted.
struct DeleteCase {
    const char* label;
    const char* name;
    std::vector<std::string> left;
};

class SsDelete : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(SsDelete, ClosesTheGapAndZeroesTheFreedBytes)
{
    Store s(16384);
    ASSERT_EQ(0, s.Create());
    // The three records have different sizes (33, 39 and 29 bytes), so closing a gap by the wrong
    // amount breaks the decoding of what follows. Clean also checks that the tail behind the last
    // record is zero.
    ASSERT_EQ(0, s.Write("first", Str("1111")));
    ASSERT_EQ(0, s.Write("middle", Str("222222222")));
    ASSERT_EQ(0, s.Write("last", Str("3")));
    const Bytes before = s.buf;
    ASSERT_EQ(0, s.Delete(GetParam().name));
    ssreader::Image img = Clean(s.buf);
    EXPECT_EQ(GetParam().left, Names(img));
    // Deleting an absent name returns 0 and must leave the image identical to the last byte.
    if (GetParam().left.size() == 3) {
        EXPECT_EQ(before, s.buf);
    }
    EXPECT_EQ(SS_ERROR_NOT_EXIST,
              ssIsExistProperty(&s.ctx, reinterpret_cast<const unsigned char*>(GetParam().name),
                                static_cast<uint32_t>(strlen(GetParam().name))));
}

INSTANTIATE_TEST_SUITE_P(Positions, SsDelete,
                         ::testing::Values(DeleteCase{"First", "first", {"middle", "last"}},
                                           DeleteCase{"Middle", "middle", {"first", "last"}},
                                           DeleteCase{"Last", "last", {"first", "middle"}},
                                           DeleteCase{
                                               "Absent", "other", {"first", "middle", "last"}}),
                         [](const auto& tp) { return std::string(tp.param.label); });

struct LookupCase {
    const char* label;
    const char* name;
    int expected;
};

class SsLookup : public ::testing::TestWithParam<LookupCase> {};

// A miss has two codes: the read returns SS_ERROR_NOT_FOUND and logs one line, while the existence
// test returns SS_ERROR_NOT_EXIST. The log is counted before the existence test runs, so the count
// covers the read alone.
TEST_P(SsLookup, NamesMatchExactly)
{
    Store s(16384);
    ASSERT_EQ(0, s.Create());
    ASSERT_EQ(0, s.Write("abc", Str("value")));
    CapturedLog log;
    Bytes v;
    EXPECT_EQ(GetParam().expected, s.Read(GetParam().name, &v));
    const std::string line = std::string("Property ") + GetParam().name + " is not found";
    EXPECT_EQ(GetParam().expected == 0 ? 0 : 1, log.count(line));
    EXPECT_EQ(GetParam().expected == 0 ? 0 : SS_ERROR_NOT_EXIST,
              ssIsExistProperty(&s.ctx, reinterpret_cast<const unsigned char*>(GetParam().name),
                                static_cast<uint32_t>(strlen(GetParam().name))));
}

INSTANTIATE_TEST_SUITE_P(Names, SsLookup,
                         ::testing::Values(LookupCase{"Exact", "abc", 0},
                                           LookupCase{"Prefix", "ab", SS_ERROR_NOT_FOUND},
                                           LookupCase{"Longer", "abcd", SS_ERROR_NOT_FOUND},
                                           LookupCase{"OtherCase", "ABC", SS_ERROR_NOT_FOUND}),
                         [](const auto& tp) { return std::string(tp.param.label); });

TEST(SsOps, ReadByPositionCountsFromTheOldestRecord)
{
    Store s(16384);
    ASSERT_EQ(0, s.Create());
    ASSERT_EQ(0, s.Write("one", Str("1")));
    ASSERT_EQ(0, s.Write("two", Str("22")));
    // With two records, position 2 equals the count and is reported as not found, while position 3
    // lies beyond the count and is an invalid parameter.
    struct {
        uint32_t pos;
        int expected;
        const char* name;
    } cases[] = {{0, 0, "one"},
                 {1, 0, "two"},
                 {2, SS_ERROR_NOT_FOUND, ""},
                 {3, SS_ERROR_INVALID_PARAMETER, ""}};
    for (const auto& c : cases) {
        // Null pointers and zero lengths let the failing rows compare as an empty name, and free
        // accepts null.
        unsigned char *name = nullptr, *value = nullptr;
        uint32_t nameLen = 0, valueLen = 0;
        EXPECT_EQ(c.expected,
                  ssReadPropertyByPos(&s.ctx, c.pos, &name, &nameLen, &value, &valueLen))
            << "position " << c.pos;
        EXPECT_EQ(std::string(c.name), std::string(reinterpret_cast<char*>(name), nameLen));
        // The name and value buffers belong to the caller after the call.
        free(name);
        free(value);
    }
}

TEST(SsOps, NamesOf1024BytesAreRefusedBeforeAnyChange)
{
    Store s(34816);
    ASSERT_EQ(0, s.Create());
    // 1023 bytes is the longest name accepted. This write must succeed, so that the refusals below
    // come from the one extra byte and not from lack of space.
    ASSERT_EQ(0, s.Write(std::string(1023, 'n'), Str("fits")));
    const Bytes before = s.buf;
    const std::string tooLong(1024, 'n');
    EXPECT_EQ(SS_ERROR_INVALID_PARAMETER, s.Write(tooLong, Str("x")));
    EXPECT_EQ(SS_ERROR_INVALID_PARAMETER, s.Delete(tooLong));
    EXPECT_EQ(before, s.buf);
}

// A value length near 2^32 must not wrap the space check into a small sum:
// the write is refused before a byte of the value is read.
TEST(SsOps, HugeValueLengthIsNoSpaceNotAWrap)
{
    Store s(16384);
    ASSERT_EQ(0, s.Create());
    const Bytes before = s.buf;
    unsigned char small[16] = {0};
    // Added in 32 bits to the 24-byte header and 1-byte name, the first two lengths wrap to 24 and
    // 9. The third, 0xFFFFFFDB, wraps only when the 44 bytes in use are added too, and then gives
    // 32.
    for (uint32_t len : {0xFFFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFDBu}) {
        EXPECT_EQ(
            SS_ERROR_NO_SPACE,
            ssWriteProperty(&s.ctx, reinterpret_cast<const unsigned char*>("k"), 1, small, len))
            << len;
    }
    EXPECT_EQ(before, s.buf);
}

// The area bytes are given apart from the length and count written to the header, so a case can
// make them contradict each other.
struct BadImageCase {
    const char* label;
    Bytes area;
    uint32_t areaLen;
    uint32_t count;
    int expected;
};

// Images with a valid MAC whose counters or records do not fit: the MAC key
// is in every copy of the program, so these must be refused, not walked.
std::vector<BadImageCase> BadImages()
{
    const auto& k = K();
    // One intact record of 24 + 4 + 5 = 33 bytes, the base of the damaged copies. Its header
    // starts with the name length at offset 0 and the data length at offset 4, both big-endian.
    Bytes good = ssreader::RecordBytes(k, {Str("name"), Str("value")});
    Bytes dataOverrun = good;
    ssreader::PutBe32(dataOverrun.data() + 4, 0x7FFFFFFF);
    Bytes nameOverrun = good;
    ssreader::PutBe32(nameOverrun.data(), 0xFFFFFFF0);
    Bytes sumWraps = good;  // N + D wraps to a small number in 32 bits
    // The two lengths wrap to 9, the same as the real 4 + 5. A 32-bit sum would therefore end the
    // record exactly at the area's end and accept it.
    ssreader::PutBe32(sumWraps.data(), 0x80000000);
    ssreader::PutBe32(sumWraps.data() + 4, 0x80000009);
    Bytes two = good;
    two.insert(two.end(), good.begin(), good.end());
    const uint32_t g = static_cast<uint32_t>(good.size());
    // The first length plus the 44-byte header wraps to 28 in 32 bits. The second, 16341, passes
    // the capacity by a single byte, and an area of 10 bytes cannot hold a 24-byte record header.
    return {
        {"AreaLengthNear4GiB", good, 0xFFFFFFF0u, 1, SS_ERROR_INVALID_PARAMETER},
        {"AreaLengthPastCapacity", good, 16384 - 43, 1, SS_ERROR_INVALID_PARAMETER},
        {"DataLengthOverruns", dataOverrun, g, 1, SS_ERROR_INVALID_PARAMETER},
        {"NameLengthOverruns", nameOverrun, g, 1, SS_ERROR_INVALID_PARAMETER},
        {"LengthSumWraps", sumWraps, g, 1, SS_ERROR_INVALID_PARAMETER},
        {"AreaEndsInsideARecordHeader", good, 10, 1, SS_ERROR_INVALID_PARAMETER},
        {"CountLargerThanRecords", good, g, 2, SS_ERROR_INVALID_PARAMETER},
        {"CountSmallerThanRecords", two, 2 * g, 1, SS_ERROR_INVALID_PARAMETER},
        {"CountWithEmptyArea", Bytes(), 0, 1, SS_ERROR_INVALID_PARAMETER},
    };
}

class SsBadImage : public ::testing::TestWithParam<BadImageCase> {};

TEST_P(SsBadImage, OpenIsRefused)
{
    const BadImageCase& c = GetParam();
    Bytes image = ssreader::EncodeArea(K(), 16384, c.area, c.areaLen, c.count);
    Store s(16384);
    EXPECT_EQ(c.expected, s.Load(image));
    // A refused open must leave no context behind.
    EXPECT_EQ(nullptr, s.ctx.ssHandle);
}

// The same images behind a context that skipped the open: every walk still
// refuses them instead of reading outside the image.
TEST_P(SsBadImage, EveryWalkRefusesThem)
{
    const BadImageCase& c = GetParam();
    Store s(16384);
    s.buf = ssreader::EncodeArea(K(), 16384, c.area, c.areaLen, c.count);
    // The context is filled by hand, so none of the checks made on opening have run. calloc leaves
    // the fields not set below at zero.
    SSContext* sc = static_cast<SSContext*>(calloc(1, sizeof(SSContext)));
    sc->ssBuf = s.buf.data();
    sc->maxSize = 16384;
    sc->usedSize = 16384;
    memcpy(sc->ival, K().deviceHash.data(), 20);
    s.ctx.ssHandle = sc;
    const unsigned char* name = reinterpret_cast<const unsigned char*>("name");
    Bytes v;
    // Some cases, such as CountLargerThanRecords, start with an intact record called "name". The
    // lookup must still return null, so a match alone is not enough while the area as a whole does
    // not add up.
    EXPECT_EQ(nullptr, ssFindRecord(&s.ctx, sc, name, 4));
    EXPECT_EQ(c.expected, s.Read("name", &v));
    EXPECT_EQ(c.expected, s.Delete("name"));
    unsigned char *n = nullptr, *d = nullptr;
    uint32_t nl = 0, dl = 0;
    // The walk by position reports any header refusal as "not found".
    EXPECT_EQ(SS_ERROR_NOT_FOUND, ssReadPropertyByPos(&s.ctx, 0, &n, &nl, &d, &dl));
    EXPECT_EQ(nullptr, n);
    EXPECT_EQ(c.expected, s.Write("other", Str("x")));
}

INSTANTIATE_TEST_SUITE_P(Crafted, SsBadImage, ::testing::ValuesIn(BadImages()),
                         [](const auto& tp) { return std::string(tp.param.label); });

TEST(SsOpen, ForeignDeviceHashIsRefused)
{
    Store made(16384);
    ASSERT_EQ(0, made.Create());
    Bytes image = made.buf;
    // Byte 3 lies inside the device hash at the start of the image, so one flipped bit makes it
    // another device's storage.
    image[3] ^= 0x01;
    CapturedLog log;
    Store s(16384);
    EXPECT_EQ(SS_ERROR_OTHER_DEVICE, s.Load(image));
    EXPECT_EQ(1, log.count("Secure storage was initialized for another dvice"));
}

// A device whose own identifier is not the default one.
int OtherDeviceId(ByteBuf* buf, uint32_t size)
{
    ByteBufWipe(buf);
    buf->data = static_cast<unsigned char*>(malloc(size));
    if (buf->data == nullptr) return SS_ERROR_OUT_OF_MEMORY;
    // A constant fill makes the device hash predictable, so the test can compute it on its own.
    memset(buf->data, 'Z', size);
    buf->sz = size;
    return 0;
}

// The member initializer saves the current provider before the constructor body replaces it. The
// destructor restores it even when an ASSERT leaves the test early, so later tests see the default
// again.
struct ProviderGuard {
    DeviceIdProvider old = ssDeviceIdProvider;
    explicit ProviderGuard(DeviceIdProvider p) { ssDeviceIdProvider = p; }
    ~ProviderGuard() { ssDeviceIdProvider = old; }
};

TEST(SsOpen, DefaultIdentifierImageIsReencryptedForTheDevice)
{
    Store made(16384);
    ASSERT_EQ(0, made.Create());
    ASSERT_EQ(0, made.Write("a", Str("value a")));
    ASSERT_EQ(0, made.Write("b", Str("value b, longer than one block")));
    const ssreader::Image before = Clean(made.buf);

    // Declared outside the block because the image is needed after the guard has restored the
    // default provider.
    Bytes reencrypted;
    {
        ProviderGuard other(OtherDeviceId);
        CapturedLog log;
        Store s(16384);
        ASSERT_EQ(0, s.Load(made.buf));
        EXPECT_EQ(1, log.count("SS will be reencrypted"));
        reencrypted = s.buf;
        // Loading the converted image again must not convert it a second time, so the log count
        // stays at 1.
        Store again(16384);
        EXPECT_EQ(0, again.Load(reencrypted));
        EXPECT_EQ(1, log.count("SS will be reencrypted"));
    }
    const ssreader::Image after = Clean(reencrypted);
    // The device hash is the SHA-1 of the 46 identifier bytes, all 'Z' here.
    const Bytes otherHash = ssreader::Digest(EVP_sha1(), Bytes(46, 'Z').data(), 46);
    EXPECT_EQ(otherHash, after.ival);
    ASSERT_EQ(before.records.size(), after.records.size());
    for (size_t i = 0; i < after.records.size(); i++) {
        EXPECT_EQ(before.records[i].name, after.records[i].name);
        EXPECT_EQ(before.records[i].value, after.records[i].value);
        // Names and values survive the conversion, but every record gets a new IV.
        EXPECT_NE(before.records[i].iv, after.records[i].iv);
    }
    // Bound to that device now: the default identifier no longer opens it.
    Store s(16384);
    EXPECT_EQ(SS_ERROR_OTHER_DEVICE, s.Load(reencrypted));
}

}  // namespace

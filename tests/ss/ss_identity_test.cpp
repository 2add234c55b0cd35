// Device identity: the default identifier, the two providers and getHASH.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "provisioned_set.h"
#include "ss_test_context.h"

namespace {

// The length is passed explicitly, so the identifier is handled as plain bytes with no terminator.
std::vector<unsigned char> DefaultId()
{
    return std::vector<unsigned char>(defaultDeviceId, defaultDeviceId + DEFAULT_DEV_ID_SIZE);
}

// Copies the contents and leaves ownership alone: the caller still has to wipe the buffer. Null
// data becomes an empty vector, whatever sz says.
std::vector<unsigned char> Bytes(const ByteBuf& b)
{
    return b.data == nullptr ? std::vector<unsigned char>()
                             : std::vector<unsigned char>(b.data, b.data + b.sz);
}

// A buffer already holding something, as a provider's caller may pass it.
ByteBuf Occupied()
{
    // Eight 'x' bytes make leftovers visible: a provider that appended to the buffer or kept its
    // old size would fail the comparisons.
    ByteBuf b;
    b.sz = 8;
    b.data = static_cast<unsigned char*>(malloc(b.sz));
    memset(b.data, 'x', b.sz);
    return b;
}

TEST(SsDeviceId, DefaultIdentifierIs46LabelledCharacters)
{
    // The default provider ignores the requested size: 0 and 1000 both yield the full 46 bytes.
    for (uint32_t requested : {0u, 16u, 46u, 1000u}) {
        ByteBuf b = Occupied();
        ASSERT_EQ(0, getDefaultDeviceId(&b, requested));
        EXPECT_EQ(DefaultId(), Bytes(b)) << "requested " << requested;
        ByteBufWipe(&b);
    }
    int underscores = 0;
    for (unsigned char c : DefaultId()) {
        EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') << c;
        underscores += c == '_';
    }
    EXPECT_GE(underscores, 3);  // three labelled components
    EXPECT_EQ(SS_ERROR_NULL_PARAMETER, getDefaultDeviceId(nullptr, 46));
}

TEST(SsDeviceId, GetDeviceIdDerivesTheRequestedSize)
{
    const std::vector<unsigned char> id = DefaultId();
    // Up to 46 bytes: a prefix of the identifier. Longer: byte i is byte
    // (i mod 16) of it, i.e. its first block repeated, then a part of it.
    auto expected = [&id](uint32_t size) {
        std::vector<unsigned char> v(size);
        // The rule changes as a whole at 46. For 46 bytes, byte 16 is id[16]; for 47 it is id[0],
        // and the last byte, index 46, is id[14].
        for (uint32_t i = 0; i < size; i++) v[i] = size <= id.size() ? id[i] : id[i % 16];
        return v;
    };
    // The sizes sit on both sides of the switch at 46 and on and off multiples of 16, where an
    // off-by-one in the block copying would show.
    for (uint32_t size : {0u, 1u, 16u, 20u, 45u, 46u, 47u, 48u, 50u, 64u, 1000u}) {
        ByteBuf b = Occupied();
        ASSERT_EQ(0, getDeviceId(&b, size)) << size;
        EXPECT_EQ(size, b.sz);
        EXPECT_EQ(expected(size), Bytes(b)) << "size " << size;
        // Size 0 must leave a null pointer, not the old eight-byte block or an empty allocation.
        if (size == 0) {
            EXPECT_EQ(nullptr, b.data);
        }
        ByteBufWipe(&b);
    }
    // 50 bytes: three copies of the first 16, then the first 2.
    ByteBuf b = {nullptr, 0};
    ASSERT_EQ(0, getDeviceId(&b, 50));
    for (int copy = 0; copy < 3; copy++) EXPECT_EQ(0, memcmp(b.data + copy * 16, id.data(), 16));
    EXPECT_EQ(0, memcmp(b.data + 48, id.data(), 2));
    ByteBufWipe(&b);
    EXPECT_EQ(SS_ERROR_NULL_PARAMETER, getDeviceId(nullptr, 46));
}

class SsGetHash : public ::testing::Test {
protected:
    SsTestContext t_;
};

TEST_F(SsGetHash, WritesSha1AndSha256OfTheIdentifierAndBothProvidersAgree)
{
    const std::vector<unsigned char> id = DefaultId();
    const struct {
        int alg;
        const EVP_MD* md;
    } cases[] = {{CM_SHA1, EVP_sha1()}, {CM_SHA256, EVP_sha256()}};
    for (const auto& c : cases) {
        const std::vector<unsigned char> expect = OpenSslDigest(c.md, id.data(), id.size());
        // The providers agree because getHASH asks for DEFAULT_DEV_ID_SIZE bytes, the size at
        // which getDeviceId returns the identifier unchanged. A different request would make the
        // two hashes diverge.
        for (DeviceIdProvider provider : {getDefaultDeviceId, getDeviceId}) {
            // SHA-1 fills 20 of the 64 bytes and SHA-256 fills 32; the remaining 44 or 32 must
            // still read 0xEE.
            std::vector<unsigned char> out(64, 0xEE);
            ASSERT_EQ(0, getHASH(&t_.ctx, c.alg, out.data(), provider));
            EXPECT_EQ(expect, std::vector<unsigned char>(out.begin(), out.begin() + expect.size()));
            for (size_t i = expect.size(); i < out.size(); i++)
                ASSERT_EQ(0xEE, out[i]) << "wrote past the digest, alg " << c.alg;
        }
    }
}

TEST_F(SsGetHash, RefusesMissingArguments)
{
    unsigned char out[32];
    EXPECT_EQ(SS_ERROR_INVALID_PARAMETER, getHASH(&t_.ctx, CM_SHA1, nullptr, getDeviceId));
    EXPECT_EQ(SS_ERROR_INVALID_PARAMETER, getHASH(&t_.ctx, CM_SHA1, out, nullptr));
    EXPECT_EQ(SS_ERROR_INVALID_PARAMETER, getHASH(nullptr, CM_SHA1, out, getDeviceId));
}

// Returns a distinctive code, so the caller can be seen to pass it on unchanged instead of mapping
// it to one of its own.
int FailingProvider(ByteBuf* buf, uint32_t)
{
    (void)buf;
    return -1234;
}

TEST_F(SsGetHash, PassesFailuresUpAndLogsTheCallFailureLine)
{
    CapturedLog log;
    unsigned char out[32];
    EXPECT_EQ(-1234, getHASH(&t_.ctx, CM_SHA256, out, FailingProvider));
    // The line holds the text of the failing call, argument names included, so changing that text
    // breaks this check.
    EXPECT_EQ(1, log.count("devidfn(&devId, DEFAULT_DEV_ID_SIZE) returned -1234"));

    // Here the provider succeeds and the hash step rejects algorithm 4, so the failure is logged
    // for the second call, with the returned code printed as -3016.
    EXPECT_EQ(CM_ERROR_NOT_SUPPORTED, getHASH(&t_.ctx, 4, out, getDeviceId));
    EXPECT_EQ(1, log.count("HashWithAlg(ssCryptoCtx->cryptoContext, hashAlg, devId.data, devId.sz, "
                           "outhash) returned -3016"));
}

}  // namespace

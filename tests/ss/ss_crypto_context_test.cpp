// The tool crypto context: opening storage files (sizes, the seed property,
// the DEBUG size line), hashing and RSA-PSS signing checked with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "ss_image_reader.h"
#include "ss_store_fixture.h"
#include "ss_test_context.h"

namespace {

using ssreader::Decode;
using ssreader::K;
using ssreader::Str;

// A file image of the given capacity with the given records.
Bytes FileWith(uint32_t capacity, const std::vector<ssreader::RawRecord>& records)
{
    // The header's area length and record count are taken from the records themselves, so the
    // image is consistent, and EncodeArea leaves the rest of the capacity zero. A record costs 24
    // bytes plus name and value: {"a", "va"} takes 27. The capacity must be at least 44 plus the
    // area, because EncodeArea copies the area without checking that it fits.
    Bytes area;
    for (const auto& r : records) {
        Bytes rec = ssreader::RecordBytes(K(), r);
        area.insert(area.end(), rec.begin(), rec.end());
    }
    return ssreader::EncodeArea(K(), capacity, area, static_cast<uint32_t>(area.size()),
                                static_cast<uint32_t>(records.size()));
}

TEST(SsCryptoInit, OpenLogsOneSizeLineAndMovesTheSeedToTheEnd)
{
    const Bytes oldSeed(16, 0x5a);
    Bytes file = FileWith(
        16384, {{Str("uniqueSeed.dat"), oldSeed}, {Str("a"), Str("va")}, {Str("b"), Str("vb")}});
    // The capture has to exist before OpenedFile, whose construction performs the open and so
    // writes the line counted below.
    CapturedLog log;
    OpenedFile f(file, 16384);
    ASSERT_EQ(0, f.rc);
    // Three 24-byte record headers, the seed's 14-byte name and 16-byte value, and two records of
    // 1 + 2 bytes: 72 + 30 + 6 = 108. The log line is therefore expected to say Buffer 108,
    // Context 16340, the latter being the capacity less the 44-byte image header.
    const uint32_t area = 3 * 24 + 14 + 16 + 2 * 3;
    EXPECT_EQ(1, log.count("Sizes of buffer and context do not match!. Buffer " +
                           std::to_string(area) + ", Context " + std::to_string(16384 - 44)));
    ssreader::Image img = Decode(f.Image(), K());
    ASSERT_EQ("", img.error);
    ASSERT_EQ(3u, img.records.size());
    // The seed was written first, so finding "a" in front and the seed at index 2 shows that it
    // was taken out and appended again, not overwritten in place.
    EXPECT_EQ(Str("a"), img.records[0].name);
    EXPECT_EQ(Str("uniqueSeed.dat"), img.records[2].name);
    EXPECT_EQ(16u, img.records[2].value.size());
    // The length stays 16 but the 0x5a pattern must be gone: opening a file replaces its seed.
    EXPECT_NE(oldSeed, img.records[2].value);
    EXPECT_NE(nullptr, f.ctx->ssHandle);
    EXPECT_NE(0u, f.ctx->masterKey);
}

TEST(SsCryptoInit, StorageWithoutSeedGetsOne)
{
    // With no records the area length and count are both 0, so the single record decoded
    // afterwards can only have come from the open itself.
    OpenedFile f(FileWith(34816, {}), 34816);
    ASSERT_EQ(0, f.rc);
    ssreader::Image img = Decode(f.Image(), K());
    ASSERT_EQ(1u, img.records.size());
    EXPECT_EQ(Str("uniqueSeed.dat"), img.records[0].name);
    EXPECT_EQ(16u, img.records[0].value.size());
}

struct SeedCase {
    const char* label;
    size_t seedLen;
    int expected;
};

class SsSeed : public ::testing::TestWithParam<SeedCase> {};

TEST_P(SsSeed, OnlyA16ByteSeedIsUsed)
{
    CapturedLog log;
    // Even the 4000-byte seed fits, at 44 + 24 + 14 + 4000 = 4082 of 16384 bytes, so a refusal
    // here is about the seed's length and not about space.
    OpenedFile f(FileWith(16384, {{Str("uniqueSeed.dat"), Bytes(GetParam().seedLen, 7)}}), 16384);
    EXPECT_EQ(GetParam().expected, f.rc);
    if (GetParam().expected != 0) {
        EXPECT_EQ(nullptr, f.ctx);
        EXPECT_EQ(1, log.count("Seed property holds " + std::to_string(GetParam().seedLen) +
                               " bytes, not 16"));
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, SsSeed,
                         ::testing::Values(SeedCase{"Sixteen", 16, 0},
                                           SeedCase{"One", 1, SS_ERROR_INVALID_PARAMETER},
                                           SeedCase{"Fifteen", 15, SS_ERROR_INVALID_PARAMETER},
                                           SeedCase{"Seventeen", 17, SS_ERROR_INVALID_PARAMETER},
                                           SeedCase{"Large", 4000, SS_ERROR_INVALID_PARAMETER}),
                         [](const auto& tp) { return std::string(tp.param.label); });

TEST(SsCryptoInit, FileLongerThanTheCapacityIsRefused)
{
    Bytes file = FileWith(16384, {});
    // One byte over the limit, 16385 against 16384, pins the comparison at its edge.
    file.push_back(0);
    CapturedLog log;
    OpenedFile f(file, 16384);
    EXPECT_EQ(-4, f.rc);
    EXPECT_EQ(nullptr, f.ctx);
    EXPECT_EQ(1, log.count("Storage file of 16385 bytes is larger than the capacity of 16384 "
                           "bytes"));
}

TEST(SsCryptoInit, ShortFileIsPaddedToTheCapacity)
{
    Bytes file = FileWith(16384, {{Str("k"), Str("v")}});
    // Cuts the file right after its one record: 44 header bytes, 24 record header bytes, one name
    // byte and one value byte. What is dropped is zero padding, which the MAC does not cover, so
    // the image stays valid once it is filled up again.
    file.resize(44 + 24 + 2);
    OpenedFile f(file, 16384);
    ASSERT_EQ(0, f.rc);
    EXPECT_EQ(16384u, shared_ctx.SS.sz);
    char* v = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, SSCryptoReadPropertyFromSS(f.ctx, "k", 1, &v, &len));
    // The value is built from pointer and length, so the check does not depend on a terminator.
    // The buffer belongs to the caller, hence the free.
    EXPECT_EQ("v", std::string(v, len));
    free(v);
}

TEST(SsCryptoInit, BadArguments)
{
    SSCryptoContext* ctx = nullptr;
    unsigned char byte = 0;
    // Missing arguments give a plain -1 from SSCryptoInit but SS_ERROR_INVALID_PARAMETER from
    // SSCryptoFinalize; callers that compare codes need the two kept apart.
    EXPECT_EQ(-1, SSCryptoInit(nullptr, 1, &ctx));
    EXPECT_EQ(-1, SSCryptoInit(&byte, 0, &ctx));
    EXPECT_EQ(-1, SSCryptoInit(&byte, 1, nullptr));
    EXPECT_EQ(SS_ERROR_INVALID_PARAMETER, SSCryptoFinalize(nullptr));
}

TEST(SsCryptoHash, IsSha256)
{
    Store s(16384);
    const Bytes msg = Str("The quick brown fox");
    unsigned char out[32];
    ASSERT_EQ(0, SSCryptoHash(&s.ctx, msg.data(), static_cast<uint32_t>(msg.size()), out));
    EXPECT_EQ(ssreader::Digest(EVP_sha256(), msg.data(), msg.size()), Bytes(out, out + 32));
    CapturedLog log;
    // A null output is reported as -2 with the memory error line, while a null context gives the
    // parameter error.
    EXPECT_EQ(-2, SSCryptoHash(&s.ctx, msg.data(), 3, nullptr));
    EXPECT_EQ(1, log.count("[ERROR] Memory allocate error : -2"));
    EXPECT_EQ(SS_ERROR_INVALID_PARAMETER, SSCryptoHash(nullptr, msg.data(), 3, out));
}

// Returns the number big-endian in its minimal length, so leading zero bytes are missing and a
// caller needing a fixed width must pad. OpenSSL allocates the BIGNUM because bn starts as null,
// which is why it is freed here. The key must hold the named parameter.
Bytes BnParam(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

TEST(SsCryptoRsa, SignatureIsPssSha256ThatOpenSslVerifies)
{
    EVP_PKEY* key = EVP_RSA_gen(2048);
    ASSERT_NE(nullptr, key);
    Bytes n = BnParam(key, OSSL_PKEY_PARAM_RSA_N), e = BnParam(key, OSSL_PKEY_PARAM_RSA_E),
          d = BnParam(key, OSSL_PKEY_PARAM_RSA_D);
    // The private exponent may come out shorter than the modulus; a 255-byte one gets a single
    // leading zero. RsaSetKey is told 256 bytes and would otherwise read past the vector.
    d.insert(d.begin(), 256 - d.size(), 0);
    Store s(16384);
    uint32_t handle = 0;
    // Just n, e and d are given and the other five pointer and length pairs stay empty, so signing
    // must work without them.
    ASSERT_EQ(0, RsaSetKey(s.ctx.cryptoContext, &handle, n.data(), 256, e.data(),
                           static_cast<uint32_t>(e.size()), d.data(), 256, nullptr, 0, nullptr, 0,
                           nullptr, 0, nullptr, 0, nullptr, 0));
    const std::string msg = "{\"Content\":1}";
    unsigned char* sig = nullptr;
    uint32_t sigLen = 0;
    ASSERT_EQ(0, SSCryptoRsaSign(&s.ctx, handle, msg.data(), static_cast<uint32_t>(msg.size()),
                                 &sig, &sigLen));
    ASSERT_EQ(256u, sigLen);

    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    ASSERT_EQ(1, EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, key));
    // The padding settings must follow EVP_DigestVerifyInit, which creates pctx, and precede the
    // verification. pctx is owned by md and goes away with it. The automatic salt length is
    // recovered from the signature, so this test does not fix its size.
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO);
    EXPECT_EQ(1, EVP_DigestVerify(md, sig, sigLen,
                                  reinterpret_cast<const unsigned char*>(msg.data()), msg.size()));
    EVP_MD_CTX_free(md);

    EXPECT_EQ(0, SSCryptoRsaVerify(&s.ctx, handle, msg.data(), static_cast<uint32_t>(msg.size()),
                                   sig, sigLen));
    sig[10] ^= 1;
    // The platform's verdict, passed up unchanged (ORVN_ERR_SIGNATURE).
    EXPECT_EQ(-6005, SSCryptoRsaVerify(&s.ctx, handle, msg.data(),
                                       static_cast<uint32_t>(msg.size()), sig, sigLen));
    // The signature is still the altered one, but the code differs from -6005, so an empty message
    // is seen to be refused as an argument.
    EXPECT_EQ(SS_ERROR_INVALID_PARAMETER,
              SSCryptoRsaVerify(&s.ctx, handle, msg.data(), 0, sig, sigLen));
    free(sig);
    EVP_PKEY_free(key);
}

}  // namespace

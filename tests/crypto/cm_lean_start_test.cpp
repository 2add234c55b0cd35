// The crypto stack after the lean start QorTool's storage commands use
// (CryptoManagerStart with every option): libcrypto then has no legacy
// algorithm names and no error texts, and every operation family must still
// give the published answers. ctest runs each test in a process of its own,
// so the start below comes before any other libcrypto call.
#include <openssl/evp.h>

#include "crypto_test_support.h"
#include "orvane.h"

namespace {

const uint32_t kAllOptions =
    CM_START_NO_EXIT_CLEANUP | CM_START_CURRENT_NAMES_ONLY | CM_START_NO_ERROR_TEXTS;

class LeanStartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CryptoManagerStart(kAllOptions), 0);
        ctx_ = NewToolContext();
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override { EXPECT_EQ(CryptoManagerFinalize(ctx_), 0); }
    CryptoManagerContext* ctx_ = nullptr;
};

TEST_F(LeanStartTest, LibcryptoKnowsNoLegacyNames)
{
    // Proof that the start took effect, so the tests below really run
    // without the legacy tables.
    EXPECT_EQ(EVP_get_cipherbyname("aes-128-ctr"), nullptr);
    EXPECT_EQ(EVP_get_digestbyname("sha256"), nullptr);
    // A second start changes nothing and still succeeds.
    EXPECT_EQ(CryptoManagerStart(kAllOptions), 0);
}

TEST_F(LeanStartTest, SymmetricFamiliesGiveThePublishedAnswers)
{
    Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    Bytes plain = FromHex("6bc1bee22e409f96e93d7e117393172a");
    uint32_t h = 0;
    ASSERT_EQ(AesSetKey(ctx_, &h, key.data(), 16), 0);

    // NIST SP 800-38A F.5.1 (CTR) and F.1.1 (ECB), first block.
    Bytes iv = FromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    unsigned char out[16];
    uint32_t outLen = 0;
    ASSERT_EQ(AesEncrypt(ctx_, h, CM_CTR, CM_NO_PADDING, iv.data(), plain.data(), 16, out, &outLen),
              0);
    EXPECT_EQ(ToHex(out, 16), "874d6191b620e3261bef6864990db6ce");
    ASSERT_EQ(AesEncrypt(ctx_, h, CM_ECB, CM_NO_PADDING, iv.data(), plain.data(), 16, out, &outLen),
              0);
    EXPECT_EQ(ToHex(out, 16), "3ad77bb40d7a3660a89ecaf32466ef97");

    // RFC 4493 example 2.
    ASSERT_EQ(Cmac(ctx_, h, plain.data(), 16, out, &outLen), 0);
    EXPECT_EQ(ToHex(out, 16), "070a16b46b4d4144f79bdd9dd04a287c");

    // FIPS 180 "abc".
    const unsigned char abc[] = {'a', 'b', 'c'};
    unsigned char digest[32];
    ASSERT_EQ(HashWithAlg(ctx_, CM_SHA256, abc, 3, digest), 0);
    EXPECT_EQ(ToHex(digest, 32),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    ASSERT_EQ(HashWithAlg(ctx_, CM_SHA1, abc, 3, digest), 0);
    EXPECT_EQ(ToHex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");

    // The random generator draws and reseeds.
    unsigned char a[16], b[16];
    const unsigned char seed[CM_PRNG_SEED_LEN] = {7};
    ASSERT_EQ(Prng(ctx_, 128, a), 0);
    ASSERT_EQ(PrngSeed(ctx_, seed), 0);
    ASSERT_EQ(Prng(ctx_, 128, b), 0);
    EXPECT_NE(ToHex(a, 16), ToHex(b, 16));
}

TEST_F(LeanStartTest, RsaSignsAndVerifies)
{
    uint32_t key = 0;
    ASSERT_EQ(RsaGenerateKey(ctx_, &key), 0);
    unsigned char digest[32] = {1, 2, 3};
    unsigned char sig[256];
    uint32_t sigLen = sizeof sig;
    ASSERT_EQ(RsaSign(ctx_, key, CM_RSASSA_PSS_SHA256, digest, 32, sig, &sigLen), 0);
    EXPECT_EQ(RsaVerify(ctx_, key, CM_RSASSA_PSS_SHA256, digest, 32, sig, sigLen), 0);
    digest[0] ^= 1;
    EXPECT_EQ(ORVN_ERR_SIGNATURE,
              RsaVerify(ctx_, key, CM_RSASSA_PSS_SHA256, digest, 32, sig, sigLen));
}

}  // namespace

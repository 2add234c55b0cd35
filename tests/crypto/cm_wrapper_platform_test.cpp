// How the wrapper drives the platform containers: the RSA key slot is empty
// outside a call, decryption takes the CRT path only for CRT keys, and a
// refused seed does not fail PrngSeed. Container operations are swapped for
// spies where the platform's choice must be seen.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "crypto_test_support.h"
#include "orvane.h"
#include "wrapperContext.h"

namespace {

// Checks what the wrapper asks of the platform containers and what the containers themselves
// accept. The fixture tests replace a function pointer in a container owned by the context, run a
// manager call, and put the real pointer back so that later calls work again. The remaining tests
// need no context: they compare error codes and conversion tables with fixed values, and drive AES
// and CMAC containers directly. This counter is shared state of the decryption spy and has to be
// reset before it is read.
int g_plainDecrypts = 0;

// Stands in for the non-CRT decryption. It counts the call and fails with a recognisable code, so
// a test can tell that this path was taken and that the code reached the caller.
int RefusingDecrypt(OrvaneContainer*, const unsigned char*, uint32_t, unsigned char*, uint32_t*)
{
    g_plainDecrypts++;
    return ORVN_ERR_CRYPTO;
}

int RefusingSeed(OrvaneContainer*, const unsigned char*) { return ORVN_ERR_CRYPTO; }

int RefusingPrng(OrvaneContainer*, uint32_t, unsigned char*) { return ORVN_ERR_CRYPTO; }

class WrapperPlatformTest : public ToolContextTest {
protected:
    // A fresh key pair, exported as the public block and as a key without
    // CRT components (n, e, d from the serialised form).
    void MakeKeys()
    {
        ASSERT_EQ(RsaGenerateKey(ctx_, &crt_), 0);
        unsigned char* ser = nullptr;
        uint32_t serLen = 0;
        ASSERT_EQ(wrRsaSerialize(&ctx_->wrapper, ctx_->vector[crt_].value.rsa, &ser, &serLen), 0);
        // The three numbers used below are 256 bytes wide and start after a 4-byte head: n at
        // offset 4, e at 260, d at 516.
        ASSERT_EQ(serLen, 2052u);
        // Leaving the remaining components null with length 0 is what makes this a key without
        // CRT.
        ASSERT_EQ(RsaSetKey(ctx_, &plain_, ser + 4, 256, ser + 4 + 256, 256, ser + 4 + 512, 256,
                            nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0),
                  0);
        // The buffer holds the private exponent, so it is wiped before it is released.
        // OPENSSL_cleanse is used because a plain memset before free may be optimised away.
        OPENSSL_cleanse(ser, serLen);
        free(ser);
    }
    // Handles of the same RSA key in two forms, so what one encrypts or signs the other can
    // decrypt or verify.
    uint32_t crt_ = 0, plain_ = 0;
};

TEST_F(WrapperPlatformTest, DecryptionUsesCrtOnlyForCrtKeys)
{
    MakeKeys();
    const unsigned char text[16] = {1, 2, 3};
    unsigned char ct[256], pt[256];
    uint32_t ctLen = 0, ptLen = sizeof pt;
    ASSERT_EQ(RsaEncrypt(ctx_, crt_, CM_RSAES_OAEP_SHA256, text, 16, ct, &ctLen), 0);

    OrvaneContainer* rsa = ctx_->wrapper.RsaContainer;
    auto realDecrypt = rsa->AE_decrypt;
    rsa->AE_decrypt = RefusingDecrypt;
    g_plainDecrypts = 0;
    // Success while AE_decrypt is set to fail proves that the CRT key went another way.
    EXPECT_EQ(RsaDecrypt(ctx_, crt_, CM_RSAES_OAEP_SHA256, ct, ctLen, pt, &ptLen), 0);
    EXPECT_EQ(g_plainDecrypts, 0);
    EXPECT_EQ(memcmp(pt, text, 16), 0);
    // The length is both input and output. The previous call left the plaintext length in it, so
    // the capacity is set again before the next one.
    ptLen = sizeof pt;
    EXPECT_EQ(RsaDecrypt(ctx_, plain_, CM_RSAES_OAEP_SHA256, ct, ctLen, pt, &ptLen),
              ORVN_ERR_CRYPTO);
    EXPECT_EQ(g_plainDecrypts, 1);
    EXPECT_EQ(rsa->rsaSlot, nullptr) << "the slot is cleared after a failed call too";
    // With the real function back, the key without CRT must decrypt the same ciphertext, which
    // shows that the failure above came from the spy and not from the key.
    rsa->AE_decrypt = realDecrypt;
    ptLen = sizeof pt;
    EXPECT_EQ(RsaDecrypt(ctx_, plain_, CM_RSAES_OAEP_SHA256, ct, ctLen, pt, &ptLen), 0);
    EXPECT_EQ(memcmp(pt, text, 16), 0);
}

TEST_F(WrapperPlatformTest, NoKeyIsBoundBetweenOperations)
{
    MakeKeys();
    OrvaneContainer* rsa = ctx_->wrapper.RsaContainer;
    EXPECT_EQ(rsa->rsaSlot, nullptr);
    unsigned char digest[32] = {9}, sig[256];
    uint32_t sigLen = 0;
    ASSERT_EQ(RsaSign(ctx_, crt_, CM_RSASSA_PSS_SHA256, digest, 32, sig, &sigLen), 0);
    EXPECT_EQ(rsa->rsaSlot, nullptr);
    // Inverting the first byte spoils the signature, so the slot is also checked after a
    // verification that fails.
    sig[0] ^= 0xFF;
    EXPECT_EQ(ORVN_ERR_SIGNATURE,
              RsaVerify(ctx_, plain_, CM_RSASSA_PSS_SHA256, digest, 32, sig, sigLen));
    EXPECT_EQ(rsa->rsaSlot, nullptr);
    // A padding the platform does not offer fails inside the call.
    EXPECT_EQ(RsaSign(ctx_, crt_, 0x8A03, digest, 32, sig, &sigLen), ORVN_ERR_UNSUPPORTED);
    EXPECT_EQ(rsa->rsaSlot, nullptr);
}

TEST_F(WrapperPlatformTest, RefusedSeedIsNotAFailure)
{
    OrvaneContainer* prng = ctx_->wrapper.PrngContainer;
    auto realSeed = prng->PRNG_seed;
    prng->PRNG_seed = RefusingSeed;
    const unsigned char seed[CM_PRNG_SEED_LEN] = {0};
    // The seed function reports an error, yet the manager call returns 0.
    EXPECT_EQ(PrngSeed(ctx_, seed), 0);
    prng->PRNG_seed = realSeed;
}

TEST_F(WrapperPlatformTest, DeletedAesKeyIsWipedWhenTheGeneratorFails)
{
    Bytes key(16);
    // The bytes run from 0x11 to 0x20 and none is zero, so a record cleared to zeros differs from
    // the key at each position.
    for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<unsigned char>(0x11 + i);
    uint32_t h = 0;
    ASSERT_EQ(AesSetKey(ctx_, &h, key.data(), 16), 0);
    OrvaneContainer* prng = ctx_->wrapper.PrngContainer;
    auto realGet = prng->PRNG_get;
    prng->PRNG_get = RefusingPrng;
    EXPECT_EQ(CryptoManagerDeleteKey(ctx_, h), 0);
    prng->PRNG_get = realGet;
    EXPECT_EQ(ctx_->vector[h].inUse, 0);
    // The record can still be read through the old handle after deletion, which is how the test
    // sees what was left in it.
    const Bytes after = RecordOf(h);
    for (size_t i = 0; i < key.size(); i++)
        EXPECT_NE(after[i], key[i]) << "key byte " << i << " left in a free record";
}

// The platform layer's failures pass up unchanged, so none of its codes may
// carry a name of the tool's table or fall into the manager's or the
// storage's range, where a user would read them as something else.
TEST(PlatformCodes, CollideWithNoOtherFamily)
{
    for (int code : {ORVN_ERR_PARAM, ORVN_ERR_UNSUPPORTED, ORVN_ERR_LENGTH, ORVN_ERR_CRYPTO,
                     ORVN_ERR_SIGNATURE, ORVN_ERR_STATE, ORVN_ERR_MEMORY}) {
        // QOR_ERROR_ETC is the text for a code without a name of its own, so getting it means the
        // code is not in the table.
        EXPECT_STREQ(ErrCodeToString(code), "QOR_ERROR_ETC") << code;
        EXPECT_FALSE(code >= CM_ERROR_INVALID_KEY && code <= CM_ERROR_FAILED) << code;
        EXPECT_FALSE(code >= -1099 && code <= -1000) << code << " is in the storage's range";
    }
}

TEST(ConvertTest, IdentifierTables)
{
    // Rows pair an input with its converted value. Unknown inputs fall back to 0 for algorithms,
    // 0xFFFF for AES modes and 0x4B4 for paddings; the last is also the result for CM_NO_PADDING,
    // so the two cannot be told apart afterwards. A padding with a hash carries the converted hash
    // in its upper half: CM_SHA256 becomes 1023, or 0x3FF, and OAEP with SHA-256 becomes
    // 0x3FF046C.
    struct Case {
        int32_t (*convert)(int32_t);
        int32_t in, out;
    } cases[] = {
        {ConvertAlgId, 0, 0},
        {ConvertAlgId, 1, 1021},
        {ConvertAlgId, CM_SHA256, 1023},
        {ConvertAlgId, CM_AES, 1041},
        {ConvertAlgId, CM_AES256, 1048},
        {ConvertAlgId, 20, 1034},
        {ConvertAlgId, 23, 0},
        {ConvertAlgId, CM_RSA512, 1057},
        {ConvertAlgId, CM_RSA3072, 1056},
        {ConvertAlgId, CM_DH, 1071},
        {ConvertAlgId, 49, 0},
        {ConvertAlgId, -1, 0},
        {ConvertAesMode, 0x1001, 1111},
        {ConvertAesMode, 0x2005, 1125},
        {ConvertAesMode, 0x1000, 0xFFFF},
        {ConvertAesMode, 0x1006, 0xFFFF},
        {ConvertAesMode, 0x3001, 0xFFFF},
        {ConvertAesMode, 5, 0xFFFF},
        {ConvertPadding, 0x8100, 0x4B1},
        {ConvertPadding, CM_NO_PADDING, 0x4B4},
        {ConvertPadding, CM_RSAES_PKCS15, 0x46B},
        {ConvertPadding, 0x8900, 0x46C},
        {ConvertPadding, 0x8901, 0x3FD046C},
        {ConvertPadding, CM_RSAES_OAEP_SHA256, 0x3FF046C},
        {ConvertPadding, 0x8A00, 0x8A00},
        {ConvertPadding, 0x8A02, 0x3FE046D},
        {ConvertPadding, 0x8B00, 0x46E},
        {ConvertPadding, CM_RSASSA_PSS_SHA160, 0x3FE046E},
        {ConvertPadding, 0x8B04, 0x4B4},
        {ConvertPadding, 0x8801, 0x4B4},
        {ConvertPadding, 0, 0x4B4},
    };
    for (const Case& c : cases) EXPECT_EQ(c.convert(c.in), c.out) << std::hex << c.in;
}

// One AES container keeps a fetched cipher per key size and mode. Every
// combination, in an order that revisits each slot after the others were
// filled, must give what libcrypto's own cipher gives for the same key, IV
// and text.
TEST(AesContainer, EverySizeAndModeUsesItsOwnCipher)
{
    // Rows follow keyLens and columns follow the container's mode order, so the same two indexes
    // select the cipher on both sides.
    const EVP_CIPHER* (*const reference[3][5])(void) = {
        {EVP_aes_128_ecb, EVP_aes_128_cbc, EVP_aes_128_cfb128, EVP_aes_128_ofb, EVP_aes_128_ctr},
        {EVP_aes_192_ecb, EVP_aes_192_cbc, EVP_aes_192_cfb128, EVP_aes_192_ofb, EVP_aes_192_ctr},
        {EVP_aes_256_ecb, EVP_aes_256_cbc, EVP_aes_256_cfb128, EVP_aes_256_ofb, EVP_aes_256_ctr},
    };
    const uint32_t keyLens[3] = {16, 24, 32};
    unsigned char key[32], iv[16], text[48];
    for (int i = 0; i < 32; i++) key[i] = (unsigned char)(i * 9 + 1);
    // The IV ends in 0xFF, so the first counter step in CTR mode has to carry into the next byte.
    for (int i = 0; i < 16; i++) iv[i] = (unsigned char)(0xF0 + i);
    // Three blocks are needed because CFB, OFB and CTR give the same first block for one key and
    // IV and differ from the second on. Whole blocks also let ECB and CBC run without padding.
    for (int i = 0; i < 48; i++) text[i] = (unsigned char)(i * 5);

    OrvaneContainer* c = create_OrvaneContainer(ORVN_ALG_AES128);
    ASSERT_NE(c, nullptr);
    for (int pass = 0; pass < 2; pass++) {
        for (int k = 0; k < 15; k++) {
            // Since 3 and 5 have no common factor, k from 0 to 14 meets all 15 pairs once per
            // pass. The second pass shifts the row: k = 4 is a 24-byte key in CTR mode first, then
            // a 32-byte key in CTR mode.
            const int row = (k + pass) % 3, mode = k % 5;
            SCOPED_TRACE(testing::Message()
                         << "pass " << pass << " key " << keyLens[row] << " mode " << mode + 1);
            unsigned char ours[48], theirs[48];
            uint32_t ourLen = 0;
            // Adding the index to the ECB constant relies on the five encryption modes being
            // consecutive.
            ASSERT_EQ(c->SE_init(c, ORVN_MODE_ENC_ECB + mode, ORVN_PAD_NONE, key, keyLens[row], iv),
                      0);
            ASSERT_EQ(c->SE_final(c, text, sizeof text, ours, &ourLen), 0);
            ASSERT_EQ(ourLen, sizeof text);

            EVP_CIPHER_CTX* ref = EVP_CIPHER_CTX_new();
            int got = 0;
            ASSERT_EQ(EVP_EncryptInit_ex(ref, reference[row][mode](), nullptr, key, iv), 1);
            EVP_CIPHER_CTX_set_padding(ref, 0);
            ASSERT_EQ(EVP_EncryptUpdate(ref, theirs, &got, text, sizeof text), 1);
            EVP_CIPHER_CTX_free(ref);
            EXPECT_EQ(memcmp(ours, theirs, sizeof text), 0);
        }
    }
    destroy_OrvaneContainer(c);
}

TEST(AesContainer, RefusesWhatItDoesNotOffer)
{
    OrvaneContainer* aes = create_OrvaneContainer(ORVN_ALG_AES128);
    OrvaneContainer* mac = create_OrvaneContainer(ORVN_ALG_CMAC);
    ASSERT_NE(aes, nullptr);
    ASSERT_NE(mac, nullptr);
    unsigned char key[32] = {1}, iv[16] = {2}, out[16];
    uint32_t outLen = 0;
    // Two rows have a valid mode with a bad key length. The other two have a valid length with a
    // mode just outside either end of the range.
    struct Case {
        int32_t mode;
        uint32_t keyLen;
        int expected;
    } cases[] = {
        {ORVN_MODE_ENC_CTR, 17, ORVN_ERR_LENGTH},
        {ORVN_MODE_DEC_ECB, 0, ORVN_ERR_LENGTH},
        {ORVN_MODE_ENC_CTR + 1, 16, ORVN_ERR_UNSUPPORTED},
        {ORVN_MODE_DEC_ECB - 1, 16, ORVN_ERR_UNSUPPORTED},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(aes->SE_init(aes, k.mode, ORVN_PAD_NONE, key, k.keyLen, iv), k.expected)
            << k.mode << " " << k.keyLen;
        // A refused init must leave the container unready, so processing reports a state error
        // instead of running without a valid key.
        EXPECT_EQ(aes->SE_process(aes, key, 16, out, &outLen), ORVN_ERR_STATE);
    }
    // The value 33 exceeds the key array, so the length has to be refused before any key byte is
    // read.
    for (uint32_t keyLen : {0u, 15u, 20u, 33u})
        EXPECT_EQ(mac->MAC_getMAC(mac, key, keyLen, key, 16, out, &outLen), ORVN_ERR_LENGTH)
            << keyLen;
    destroy_OrvaneContainer(aes);
    destroy_OrvaneContainer(mac);
}

}  // namespace

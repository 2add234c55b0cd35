// AES, CMAC, digest and random generator operations of the crypto manager,
// against published vectors (NIST SP 800-38A, RFC 4493, FIPS 180) and, for
// CMAC, against libcrypto's own implementation.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

#include "crypto_test_support.h"
#include "orvane.h"

namespace {

const char* kSp800Key128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char* kSp800Key256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
// Four blocks of 16 bytes, shared by all modes. Several tests below use only the first block, or a
// shorter piece of it.
const char* kSp800Plain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// One published vector. ctxAes configures the context and has to match the key length, because
// AesEncrypt refuses a key of another size. ECB does not use an IV, but the entries still give one
// since a null pointer is refused in that mode too.
struct AesVector {
    const char* name;
    int32_t ctxAes;
    int32_t mode;
    const char* key;
    const char* iv;
    const char* cipher;
};

// NIST SP 800-38A, appendix F.
const AesVector kAesVectors[] = {
    {"ECB_AES128_F11", CM_AES128, CM_ECB, kSp800Key128, "00000000000000000000000000000000",
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"ECB_AES256_F15", CM_AES256, CM_ECB, kSp800Key256, "00000000000000000000000000000000",
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"CBC_AES128_F21", CM_AES128, CM_CBC, kSp800Key128, "000102030405060708090a0b0c0d0e0f",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"CFB128_AES128_F313", CM_AES128, CM_CFB, kSp800Key128, "000102030405060708090a0b0c0d0e0f",
     "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
     "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
    {"OFB_AES128_F41", CM_AES128, CM_OFB, kSp800Key128, "000102030405060708090a0b0c0d0e0f",
     "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
     "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e"},
    {"CTR_AES128_F51", CM_AES128, CM_CTR, kSp800Key128, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
};

class AesVectorTest : public ::testing::TestWithParam<AesVector> {};

TEST_P(AesVectorTest, EncryptsAndDecryptsTheNistVector)
{
    const AesVector& v = GetParam();
    CryptoManagerContext* ctx = nullptr;
    // The context has room for one AES key and for no RSA or DH keys.
    ASSERT_EQ(CryptoManagerInit(&ctx, v.ctxAes, CM_CMAC, CM_SHA256, CM_RNG, CM_RSA1024, 0, 1, 0, 0),
              0);
    Bytes key = FromHex(v.key), iv = FromHex(v.iv), plain = FromHex(kSp800Plain);
    uint32_t h = 0;
    ASSERT_EQ(AesSetKey(ctx, &h, key.data(), (uint32_t)key.size()), 0);

    // Sixteen spare bytes filled with 0xEE reveal a padding block or an overrun behind the 64
    // bytes of output.
    Bytes out(plain.size() + 16, 0xEE);
    uint32_t outLen = 0;
    ASSERT_EQ(AesEncrypt(ctx, h, v.mode, CM_NO_PADDING, iv.data(), plain.data(),
                         (uint32_t)plain.size(), out.data(), &outLen),
              0);
    // Has to be an ASSERT_, because outLen is used as an index below.
    ASSERT_EQ(outLen, plain.size());
    EXPECT_EQ(ToHex(out.data(), outLen), v.cipher);
    EXPECT_EQ(out[outLen], 0xEE) << "wrote past the output";

    // Decryption starts from the published ciphertext and not from out, so an error that both
    // directions share cannot cancel itself.
    Bytes cipher = FromHex(v.cipher), back(cipher.size());
    ASSERT_EQ(AesDecrypt(ctx, h, v.mode, CM_NO_PADDING, iv.data(), cipher.data(),
                         (uint32_t)cipher.size(), back.data(), &outLen),
              0);
    EXPECT_EQ(ToHex(back.data(), outLen), kSp800Plain);
    CryptoManagerFinalize(ctx);
}

// googletest uses these strings as test names, so each must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Sp80038a, AesVectorTest, ::testing::ValuesIn(kAesVectors),
                         [](const auto& p) { return std::string(p.param.name); });

class AesTest : public ToolContextTest {
protected:
    uint32_t SetSp800Key()
    {
        Bytes key = FromHex(kSp800Key128);
        uint32_t h = 0;
        EXPECT_EQ(AesSetKey(ctx_, &h, key.data(), 16), 0);
        return h;
    }
};

// A key shorter than an AES size goes into the next larger record with zeros in front. Ten bytes
// become a 16-byte record of 6 zeros and the key; twenty bytes become an AES-192 record with 4
// zeros.
TEST_F(AesTest, KeyRecordTakesTheKeyRightAligned)
{
    struct Case {
        uint32_t size;
        int32_t algId;
        uint32_t recordLen;
    } cases[] = {{16, CM_AES128, 16}, {10, CM_AES128, 16}, {0, CM_AES128, 16},
                 {20, CM_AES192, 24}, {24, CM_AES192, 24}, {32, CM_AES256, 32}};
    unsigned char src[32];
    // The bytes run from 0xA0 to 0xBF, so none is zero and the padding in front can be told from
    // the key.
    for (int i = 0; i < 32; i++) src[i] = (unsigned char)(0xA0 + i);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        uint32_t h = 0;
        ASSERT_EQ(AesSetKey(ctx_, &h, src, c.size), 0);
        EXPECT_EQ(ctx_->vector[h].algId, c.algId);
        Bytes expect(c.recordLen - c.size, 0);
        expect.insert(expect.end(), src, src + c.size);
        EXPECT_EQ(ToHex(RecordOf(h)), ToHex(expect));
        // Gives the entry back, so that the six cases do not fill up the key table.
        EXPECT_EQ(CryptoManagerDeleteKey(ctx_, h), 0);
    }
}

TEST_F(AesTest, FirstKeyGetsHandleSixAndOversizedKeyIsRefused)
{
    // One byte longer than the largest AES key.
    unsigned char src[33] = {1};
    uint32_t h = 99;
    EXPECT_EQ(AesSetKey(ctx_, &h, src, 16), 0);
    EXPECT_EQ(h, 6u);
    LogCapture log;
    // The nonzero start values show the difference between two calls that fail alike: AesSetKey
    // sets the handle to 0, while AesGenerateKey leaves it as it was.
    uint32_t h2 = 99;
    EXPECT_EQ(AesSetKey(ctx_, &h2, src, 33), CM_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(h2, 0u);
    EXPECT_TRUE(log.Contains("[ERROR] Wrong AES key length\n"));
    uint32_t h3 = 77;
    EXPECT_EQ(AesGenerateKey(ctx_, &h3, 33), CM_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(h3, 77u) << "AesGenerateKey leaves the variable alone on a bad size";
    // Only the first, valid key holds an entry; the two refused calls took none.
    EXPECT_EQ(InUse(), 1u);
}

TEST_F(AesTest, GeneratedKeysAreRandomAndRightAligned)
{
    uint32_t a = 0, b = 0;
    ASSERT_EQ(AesGenerateKey(ctx_, &a, 10), 0);
    ASSERT_EQ(AesGenerateKey(ctx_, &b, 10), 0);
    Bytes ra = RecordOf(a), rb = RecordOf(b);
    // A 10-byte key in a 16-byte record leaves 6 zero bytes in front, which are 12 hex digits.
    EXPECT_EQ(ToHex(ra.data(), 6), "000000000000");
    EXPECT_NE(ToHex(ra), ToHex(rb));
}

TEST_F(AesTest, EncryptRefusesAKeyOfAnotherSize)
{
    unsigned char key32[32] = {0};
    uint32_t h = 0;
    // AesSetKey accepts any AES size; the configured size of the context is enforced only when the
    // key is used for encryption.
    ASSERT_EQ(AesSetKey(ctx_, &h, key32, 32), 0);
    unsigned char iv[16] = {0}, in[16] = {0}, out[16];
    uint32_t outLen = 0;
    LogCapture log;
    EXPECT_EQ(AesEncrypt(ctx_, h, CM_ECB, CM_NO_PADDING, iv, in, 16, out, &outLen),
              CM_ERROR_INVALID_KEY);
    // The record has id 11 from its 32 bytes, while this context expects 9, the id of a 16-byte
    // key.
    EXPECT_TRUE(log.Contains("Invalid algId(11) for key(11). Wait for 9."));
    EXPECT_TRUE(log.Contains("[ERROR] Failed check key\n"));
}

// Counter mode turns AES into a key stream, so 5 bytes in give 5 bytes out, without padding and
// without the whole-block rule that ECB has.
TEST_F(AesTest, CounterModeOnAPartialBlockRoundTrips)
{
    uint32_t h = SetSp800Key();
    Bytes iv = FromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const unsigned char in[5] = {'h', 'e', 'l', 'l', 'o'};
    unsigned char out[8] = {0}, back[8] = {0};
    uint32_t outLen = 0, backLen = 0;
    ASSERT_EQ(AesEncrypt(ctx_, h, CM_CTR, CM_NO_PADDING, iv.data(), in, 5, out, &outLen), 0);
    EXPECT_EQ(outLen, 5u);
    // The key stream starts at the IV: the first bytes of the NIST CTR vector.
    Bytes plain = FromHex(kSp800Plain);
    Bytes nistCipher = FromHex("874d6191b620e3261bef6864990db6ce");
    // The key stream is the published plaintext XOR the published ciphertext. For the first byte
    // that is 0x6b ^ 0x87 = 0xec, and 'h' (0x68) becomes 0x68 ^ 0xec = 0x84.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(out[i], (unsigned char)(in[i] ^ plain[i] ^ nistCipher[i]));
    ASSERT_EQ(AesDecrypt(ctx_, h, CM_CTR, CM_NO_PADDING, iv.data(), out, 5, back, &backLen), 0);
    EXPECT_EQ(backLen, 5u);
    EXPECT_EQ(memcmp(back, in, 5), 0);
}

TEST_F(AesTest, ArgumentsAreCheckedBeforeTheKey)
{
    uint32_t h = SetSp800Key();
    unsigned char iv[16] = {0}, in[16] = {0}, out[16];
    uint32_t outLen = 0;
    // The handle is valid in each case, so the null pointer is the only reason to refuse. The IV,
    // logged as tv, is required even though ECB makes no use of it.
    struct Case {
        const unsigned char* input;
        const unsigned char* tv;
        const char* name;
    } cases[] = {{nullptr, iv, "input"}, {in, nullptr, "tv"}};
    for (const Case& c : cases) {
        // A new capture for each case, so that a message from the case before cannot satisfy the
        // search.
        LogCapture log;
        EXPECT_EQ(AesEncrypt(ctx_, h, CM_ECB, CM_NO_PADDING, c.tv, c.input, 16, out, &outLen),
                  QOR_ERROR_NULL_PARAMETER);
        EXPECT_TRUE(log.Contains(std::string("[+] ") + c.name + " is NULL"));
    }
    EXPECT_EQ(AesEncrypt(nullptr, h, CM_ECB, CM_NO_PADDING, iv, in, 16, out, &outLen),
              QOR_ERROR_NULL_PARAMETER);
}

TEST_F(AesTest, ModesAndPaddingsOutsideTheTableAreRefused)
{
    uint32_t h = SetSp800Key();
    Bytes plain = FromHex(kSp800Plain);
    unsigned char iv[16] = {0}, out[64];
    uint32_t outLen = 0;
    // The error is CM_ERROR_BAD_SIZE although 16 bytes is a valid length; the cause is the mode
    // value alone.
    for (int32_t mode : {0, 6, 7}) {
        EXPECT_EQ(AesEncrypt(ctx_, h, mode, CM_NO_PADDING, iv, plain.data(), 16, out, &outLen),
                  CM_ERROR_BAD_SIZE)
            << mode;
    }
    // These padding values are recognised and refused, unlike a wholly unknown value, which counts
    // as no padding in the test below.
    for (int32_t padding : {0x8100, 0x8200, 0x8300}) {
        EXPECT_EQ(ORVN_ERR_UNSUPPORTED,
                  AesEncrypt(ctx_, h, CM_ECB, padding, iv, plain.data(), 16, out, &outLen))
            << padding;
    }
    // ECB without padding takes whole blocks only.
    EXPECT_EQ(ORVN_ERR_LENGTH,
              AesEncrypt(ctx_, h, CM_ECB, CM_NO_PADDING, iv, plain.data(), 5, out, &outLen));
}

// AesEncrypt encrypts even when the mode carries the CM_DECRYPT bit, and it treats the padding
// 0x1234 as none. The 16-byte output buffer has no room for a padding block, so the result must be
// exactly one block.
TEST_F(AesTest, DirectionComesFromTheOperationAndUnknownPaddingMeansNone)
{
    uint32_t h = SetSp800Key();
    Bytes plain = FromHex(kSp800Plain);
    unsigned char iv[16] = {0}, out[16];
    uint32_t outLen = 0;
    ASSERT_EQ(AesEncrypt(ctx_, h, CM_ECB | CM_DECRYPT, 0x1234, iv, plain.data(), 16, out, &outLen),
              0);
    EXPECT_EQ(ToHex(out, outLen), "3ad77bb40d7a3660a89ecaf32466ef97");
}

// These calls take the output before the input and the handle last, the reverse of AesEncrypt.
// They read 16 bytes whatever the length of the data behind the pointer, which is why the result
// is the first ECB block.
TEST_F(AesTest, OneBlockOperationsUseTheFirstSixteenBytes)
{
    uint32_t h = SetSp800Key();
    Bytes plain = FromHex(kSp800Plain);
    unsigned char out[16], back[16];
    ASSERT_EQ(AesEncryptOneBlock(ctx_, CM_DYNAMIC_WB_AES, out, plain.data(), h), 0);
    EXPECT_EQ(ToHex(out, 16), "3ad77bb40d7a3660a89ecaf32466ef97");
    ASSERT_EQ(AesDecryptOneBlock(ctx_, CM_DYNAMIC_WB_AES, back, out, h), 0);
    EXPECT_EQ(memcmp(back, plain.data(), 16), 0);

    LogCapture log;
    EXPECT_EQ(AesEncryptOneBlock(ctx_, CM_DYNAMIC_WB_AES, out, nullptr, h),
              QOR_ERROR_NULL_PARAMETER);
    EXPECT_TRUE(log.Contains("[+] plainText is NULL"));
    EXPECT_EQ(AesDecryptOneBlock(ctx_, CM_DYNAMIC_WB_AES, nullptr, out, h),
              QOR_ERROR_NULL_PARAMETER);
    EXPECT_TRUE(log.Contains("[+] cipherText is NULL"));
    // Handle 0 never names a key, so a variable still holding its zero start value is refused
    // here.
    EXPECT_EQ(AesEncryptOneBlock(ctx_, CM_DYNAMIC_WB_AES, out, plain.data(), 0),
              CM_ERROR_INVALID_KEY);
}

// RFC 4493, section 4.
TEST_F(AesTest, CmacMatchesRfc4493)
{
    uint32_t h = SetSp800Key();
    Bytes msg = FromHex(kSp800Plain);
    // CMAC treats a complete last block and a padded one with different subkeys. Lengths 16 and 64
    // end on a whole block; length 0 and length 40, with 8 bytes left over, take the padded path.
    struct Case {
        uint32_t len;
        const char* mac;
    } cases[] = {{0, "bb1d6929e95937287fa37d129b756746"},
                 {16, "070a16b46b4d4144f79bdd9dd04a287c"},
                 {40, "dfa66747de9ae63030ca32611497c827"},
                 {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
    for (const Case& c : cases) {
        unsigned char mac[16];
        uint32_t macLen = 0;
        ASSERT_EQ(Cmac(ctx_, h, msg.data(), c.len, mac, &macLen), 0);
        EXPECT_EQ(macLen, 16u);
        EXPECT_EQ(ToHex(mac, 16), c.mac) << c.len;
    }
}

// libcrypto's CMAC of msg under key, as hex.
std::string LibcryptoCmac(const Bytes& key, const unsigned char* msg, size_t len)
{
    // libcrypto builds CMAC on a CBC cipher that is chosen by name, and the name has to fit the
    // key length. Anything other than 16 or 24 bytes is taken as AES-256.
    const char* cipher = key.size() == 16   ? "AES-128-CBC"
                         : key.size() == 24 ? "AES-192-CBC"
                                            : "AES-256-CBC";
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // The end marker closes the array; libcrypto reads parameters until it finds one.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipher), 0),
        OSSL_PARAM_construct_end(),
    };
    unsigned char out[16];
    size_t outLen = 0;
    bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
              EVP_MAC_update(ctx, msg, len) == 1 && EVP_MAC_final(ctx, out, &outLen, 16) == 1;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return ok && outLen == 16 ? ToHex(out, 16) : "libcrypto failed";
}

// Every shape of message for each key size: empty, partial and complete last
// blocks, chains that cross the 4096-byte steps the MAC works in, and a whole
// storage image.
TEST_F(AesTest, CmacMatchesLibcryptoForEveryShapeOfMessage)
{
    Bytes msg(34833);
    for (size_t i = 0; i < msg.size(); i++) msg[i] = (unsigned char)(i * 7 + 3);
    // The lengths lie on both sides of each boundary. 4095, 4096 and 4097 surround the first step;
    // 4112 and 4113 are that step plus one block, and plus one block and a byte. 34816 is 2176
    // whole blocks, and 34833 adds a block and one byte.
    const uint32_t lengths[] = {0,    1,    15,   16,   17,   31,    32,   33,
                                4095, 4096, 4097, 4112, 4113, 34816, 34833};
    // All three key sizes work in the same context, since Cmac picks the cipher from the key's
    // record and not from the configured AES size.
    for (uint32_t keyLen : {16u, 24u, 32u}) {
        Bytes key(keyLen);
        for (uint32_t i = 0; i < keyLen; i++) key[i] = (unsigned char)(0x5A ^ (i * 11));
        uint32_t h = 0;
        ASSERT_EQ(AesSetKey(ctx_, &h, key.data(), keyLen), 0);
        for (uint32_t len : lengths) {
            unsigned char mac[16];
            uint32_t macLen = 0;
            ASSERT_EQ(Cmac(ctx_, h, msg.data(), len, mac, &macLen), 0);
            EXPECT_EQ(macLen, 16u);
            EXPECT_EQ(ToHex(mac, 16), LibcryptoCmac(key, msg.data(), len))
                << "key " << keyLen << ", message " << len;
        }
        // Frees the entry before the next key size.
        EXPECT_EQ(CryptoManagerDeleteKey(ctx_, h), 0);
    }
}

TEST_F(AesTest, CmacAcceptsAnyAesSizeButOnlyAnAesKey)
{
    // NIST SP 800-38B, AES-256 example with the empty message.
    Bytes key = FromHex(kSp800Key256);
    uint32_t h = 0;
    ASSERT_EQ(AesSetKey(ctx_, &h, key.data(), 32), 0);
    unsigned char mac[16];
    uint32_t macLen = 0;
    // With length 0 no message byte counts; key.data() merely supplies a valid pointer.
    ASSERT_EQ(Cmac(ctx_, h, key.data(), 0, mac, &macLen), 0);
    EXPECT_EQ(ToHex(mac, 16), "028962f61b7bf89efc6b551f4667d983");

    LogCapture log;
    // Handle 1 lies in the RSA part of the table and holds no key in this test.
    EXPECT_EQ(Cmac(ctx_, 1, key.data(), 0, mac, &macLen), CM_ERROR_INVALID_KEY);
    EXPECT_TRUE(log.Contains("Invalid key with 1 handle"));
    EXPECT_TRUE(log.Contains("[ERROR] Failed check key\n"));
}

// The context accepts another MAC id when it is created, and Cmac refuses only when called. The
// return code is the one for a bad key although the key is valid, so the log line is what tells
// the two causes apart.
TEST(CmacContextTest, OtherMacIdIsNotACmacContainer)
{
    CryptoManagerContext* ctx = nullptr;
    ASSERT_EQ(CryptoManagerInit(&ctx, CM_AES128, 18, CM_SHA256, CM_RNG, CM_RSA1024, 0, 1, 0, 0), 0);
    unsigned char key[16] = {0}, mac[16];
    uint32_t h = 0, macLen = 0;
    ASSERT_EQ(AesSetKey(ctx, &h, key, 16), 0);
    LogCapture log;
    EXPECT_EQ(Cmac(ctx, h, key, 16, mac, &macLen), CM_ERROR_INVALID_KEY);
    EXPECT_TRUE(log.Contains("[ERROR] Not CMAC container"));
    CryptoManagerFinalize(ctx);
}

// FIPS 180 examples.
const std::string kAbc = "abc";
// These 56 bytes plus SHA's padding byte and 8-byte length come to 65, one more than a 64-byte
// block, which forces a second block.
const std::string kTwoBlock = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// One digest call and its expected outcome. An algId of 0 selects Hash, which uses the hash the
// context was set up with; any other value goes to HashWithAlg, which may differ from it.
struct HashCase {
    const char* name;
    int32_t ctxHash;  // the context's configured hash
    int32_t algId;    // 0: Hash, else HashWithAlg
    std::string msg;
    int rc;
    const char* digest;
};

const HashCase kHashCases[] = {
    {"HashSha256Abc", CM_SHA256, 0, kAbc, 0,
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"HashSha256Empty", CM_SHA256, 0, "", 0,
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"HashSha1TwoBlocks", CM_SHA1, 0, kTwoBlock, 0, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"WithAlgSha1OnSha256Context", CM_SHA256, CM_SHA1, kAbc, 0,
     "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"WithAlgSha256OnSha1Context", CM_SHA1, CM_SHA256, kTwoBlock, 0,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"WithAlgHashOneHasNoContainer", CM_SHA256, CM_HASH1, kAbc, CM_ERROR_CONTAINER, ""},
    {"WithAlgFourNotSupported", CM_SHA256, 4, kAbc, CM_ERROR_NOT_SUPPORTED, ""},
};

class HashTest : public ::testing::TestWithParam<HashCase> {};

TEST_P(HashTest, GivesTheFipsDigest)
{
    const HashCase& c = GetParam();
    CryptoManagerContext* ctx = nullptr;
    ASSERT_EQ(
        CryptoManagerInit(&ctx, CM_AES128, CM_CMAC, c.ctxHash, CM_RNG, CM_RSA1024, 0, 0, 0, 0), 0);
    // Longer than the largest digest, so that there is always a guard byte behind the result.
    unsigned char out[40];
    memset(out, 0xEE, sizeof out);
    const unsigned char* msg = (const unsigned char*)c.msg.data();
    int rc = c.algId == 0 ? Hash(ctx, msg, (uint32_t)c.msg.size(), out)
                          : HashWithAlg(ctx, c.algId, msg, (uint32_t)c.msg.size(), out);
    EXPECT_EQ(rc, c.rc);
    if (c.rc == 0) {
        // Two hex digits make one byte: 64 digits give 32 for SHA-256, and 40 give 20 for SHA-1.
        // The guard is therefore checked at out[32] or out[20].
        size_t len = strlen(c.digest) / 2;
        EXPECT_EQ(ToHex(out, len), c.digest);
        EXPECT_EQ(out[len], 0xEE);
    }
    CryptoManagerFinalize(ctx);
}

INSTANTIATE_TEST_SUITE_P(Fips180, HashTest, ::testing::ValuesIn(kHashCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Compares HashPartial with Hash over a message that was rearranged by hand, so no digest has to
// be written down here.
class HashPartialTest : public ToolContextTest {
protected:
    std::string DigestOf(const Bytes& b)
    {
        unsigned char out[32];
        EXPECT_EQ(Hash(ctx_, b.data(), (uint32_t)b.size(), out), 0);
        return ToHex(out, 32);
    }
    const Bytes msg_ = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
};

TEST_F(HashPartialTest, LeftOutRangesBecomeTrailingZeros)
{
    unsigned char out[32];
    // After the count come pairs of offset and length. Leaving out 3 bytes from offset 2 drops
    // '2', '3' and '4'; the rest moves together and 3 zeros keep the hashed length at 10.
    ASSERT_EQ(HashPartial(ctx_, msg_.data(), 10, out, 1, 2u, 3u), 0);
    EXPECT_EQ(ToHex(out, 32), DigestOf({'0', '1', '5', '6', '7', '8', '9', 0, 0, 0}));

    // Offsets refer to the full message, not to what remains after the first range: (1, 2) drops
    // '1' and '2', and (5, 1) drops '5'.
    ASSERT_EQ(HashPartial(ctx_, msg_.data(), 10, out, 2, 1u, 2u, 5u, 1u), 0);
    EXPECT_EQ(ToHex(out, 32), DigestOf({'0', '3', '4', '6', '7', '8', '9', 0, 0, 0}));

    // With no ranges the result is the ordinary hash.
    ASSERT_EQ(HashPartial(ctx_, msg_.data(), 10, out, 0), 0);
    EXPECT_EQ(ToHex(out, 32), DigestOf(msg_));
}

TEST_F(HashPartialTest, RangesOutsideOrOutOfOrderAreRefused)
{
    unsigned char out[32];
    // Offset 8 plus length 2 ends exactly at 10, the message size, and is refused: a range has to
    // stop before the end of the message.
    EXPECT_EQ(HashPartial(ctx_, msg_.data(), 10, out, 1, 8u, 2u), CM_ERROR_FAILED);
    EXPECT_EQ(HashPartial(ctx_, msg_.data(), 10, out, 1, 10u, 0u), CM_ERROR_FAILED);
    // In 32 bits 2 + 0xFFFFFFFF wraps around to 1, which would look like a valid end; the length
    // must be refused all the same.
    EXPECT_EQ(HashPartial(ctx_, msg_.data(), 10, out, 1, 2u, 0xFFFFFFFFu), CM_ERROR_FAILED);
    // Ranges must come in ascending order without overlap. Here offset 2 follows 5, and in the
    // next call the first range covers bytes 2 to 4 while the second starts at 4.
    EXPECT_EQ(HashPartial(ctx_, msg_.data(), 10, out, 2, 5u, 1u, 2u, 1u), CM_ERROR_FAILED);
    EXPECT_EQ(HashPartial(ctx_, msg_.data(), 10, out, 2, 2u, 3u, 4u, 1u), CM_ERROR_FAILED);
}

TEST_F(ToolContextTest, PrngWritesExactlyTheBitsAskedFor)
{
    unsigned char buf[20];
    memset(buf, 0xEE, sizeof buf);
    // The size is given in bits: 128 bits fill 16 bytes, so buf[16] must keep its 0xEE.
    ASSERT_EQ(Prng(ctx_, 128, buf), 0);
    EXPECT_EQ(buf[16], 0xEE);
    EXPECT_NE(ToHex(buf, 16), std::string(32, 'e'));
    EXPECT_EQ(Prng(ctx_, 128, nullptr), QOR_ERROR_NULL_PARAMETER);
}

TEST(PrngSeedTest, SameSeedDoesNotRepeatTheOutput)
{
    // Record IVs are drawn from this generator under one master key: two
    // contexts seeded alike must not give the same stream.
    CryptoManagerContext* a = NewToolContext();
    CryptoManagerContext* b = NewToolContext();
    const unsigned char seed[CM_PRNG_SEED_LEN] = {1, 2,  3,  4,  5,  6,  7,  8,
                                                  9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(PrngSeed(a, seed), 0);
    ASSERT_EQ(PrngSeed(b, seed), 0);
    unsigned char ra[16], rb[16], ra2[16];
    ASSERT_EQ(Prng(a, 128, ra), 0);
    ASSERT_EQ(Prng(b, 128, rb), 0);
    // A second draw from the same context, taken without reseeding, must also differ from the
    // first.
    ASSERT_EQ(Prng(a, 128, ra2), 0);
    EXPECT_NE(ToHex(ra, 16), ToHex(rb, 16));
    EXPECT_NE(ToHex(ra, 16), ToHex(ra2, 16));
    EXPECT_EQ(PrngSeed(a, nullptr), QOR_ERROR_NULL_PARAMETER);
    CryptoManagerFinalize(a);
    CryptoManagerFinalize(b);
}

}  // namespace

// Key wrapping and the one-block derivations of the crypto manager, against
// FIPS-197 blocks and AES/SHA-256 computed independently by libcrypto.
#include <openssl/evp.h>

#include <cstring>

#include "crypto_test_support.h"

namespace {

// Known-answer and oracle tests for deriving and wrapping AES keys held as numbered records in a
// manager context. Expected derivation values come from two small helpers that call libcrypto
// directly, so the manager's own AES code is not used to judge itself. Tests on the shared fixture
// set keys to get handles, pass those handles to the call under test, then read the resulting
// record or output buffer back as hex. Several also count the records in use, because a derivation
// that leaves a temporary key behind would still return the right bytes.
const char* kZeroBlockUnderZeroKey = "66e94bd4ef8a2c3b884cfa59ca342b2e";  // FIPS-197
const char* kYUnderZeroKey = "f795bd4a52e29ed713d313fa20e98dbc";          // E_0(E_0(0))
const char* kOneUnderZeroKey = "58e2fccefa7e3061367f1d57a4e7455a";        // E_0(0..01)

// AES-128 of one block by libcrypto, as an oracle.
Bytes Aes128(const Bytes& key, const Bytes& block)
{
    Bytes out(16);
    int len = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // ECB takes no IV, hence the last null.
    EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    // A whole 16-byte block comes out of the update itself, so no final call is needed.
    EVP_EncryptUpdate(c, out.data(), &len, block.data(), 16);
    EVP_CIPHER_CTX_free(c);
    return out;
}

// KDF16 computed with the oracle: Y = E_A(B), then E_B(Y).
Bytes Kdf16Oracle(const Bytes& in)
{
    // The second half takes all that is left, so the input must be exactly 32 bytes for it to be a
    // valid AES-128 key.
    Bytes a(in.begin(), in.begin() + 16), b(in.begin() + 16, in.end());
    Bytes y = Aes128(a, b);
    // Z is computed before Y is extended, and the result is Y followed by Z, 32 bytes that can be
    // fed in again.
    Bytes z = Aes128(b, y);
    y.insert(y.end(), z.begin(), z.end());
    return y;
}

class DeriveTest : public ToolContextTest {};

TEST_F(DeriveTest, OneBlockConstructionsOnZeroKeys)
{
    unsigned char msg[32] = {0}, out[32];
    ASSERT_EQ(KGF16(ctx_, msg, out), 0);
    EXPECT_EQ(ToHex(out, 16), kZeroBlockUnderZeroKey);
    ASSERT_EQ(CGF16(ctx_, msg, out), 0);
    EXPECT_EQ(ToHex(out, 16), kOneUnderZeroKey);
    // With both halves zero, Y is E_0(0) and the second block is E_0(Y). Input and output are the
    // same buffer, so B must still be intact when Y is stored over A.
    ASSERT_EQ(KDF16(ctx_, msg, msg), 0);  // in place, as it is used
    EXPECT_EQ(ToHex(msg, 32), std::string(kZeroBlockUnderZeroKey) + kYUnderZeroKey);
    EXPECT_EQ(InUse(), 0u) << "temporary keys are deleted";
    EXPECT_EQ(ctx_->vectorSize, 11u);
}

TEST_F(DeriveTest, ConstructionsUseTheRightHalves)
{
    Bytes msg(32);
    // The bytes run from 1 to 218 without a repeat, so the two halves differ and a mix-up between
    // them changes the result, which the zero keys above cannot show.
    for (int i = 0; i < 32; i++) msg[i] = (unsigned char)(i * 7 + 1);
    Bytes out(32);
    ASSERT_EQ(KGF16(ctx_, msg.data(), out.data()), 0);
    // KGF16 encrypts the zero block under the first half; CGF16 below encrypts the block 0..01
    // under the second.
    EXPECT_EQ(ToHex(out.data(), 16),
              ToHex(Aes128(Bytes(msg.begin(), msg.begin() + 16), Bytes(16, 0))));
    ASSERT_EQ(CGF16(ctx_, msg.data(), out.data()), 0);
    Bytes one(16, 0);
    one[15] = 1;
    EXPECT_EQ(ToHex(out.data(), 16), ToHex(Aes128(Bytes(msg.begin() + 16, msg.end()), one)));
    Bytes inPlace = msg;
    ASSERT_EQ(KDF16(ctx_, inPlace.data(), inPlace.data()), 0);
    EXPECT_EQ(ToHex(inPlace), ToHex(Kdf16Oracle(msg)));
    EXPECT_EQ(KDF16(ctx_, nullptr, out.data()), QOR_ERROR_NULL_PARAMETER);
}

TEST_F(DeriveTest, DomainLevelKeyAppliesKdfLevelMinusOneTimes)
{
    Bytes source(32);
    for (int i = 0; i < 32; i++) source[i] = (unsigned char)(255 - i);
    // Expected value for a level: the oracle applied the given number of times, each round taking
    // the previous 32 bytes as input.
    auto chain = [&](int times) {
        Bytes v = source;
        for (int i = 0; i < times; i++) v = Kdf16Oracle(v);
        return ToHex(v);
    };
    // The level is a big-endian number of variable length. {0x01, 0x00} is 256 and gives 255
    // rounds, {0x00, 0x02} is 2 and gives one, so leading zeros do not matter. A value of zero is
    // refused whatever its length.
    struct Case {
        Bytes level;
        int rc;
        int times;
    } cases[] = {
        {{0x01}, 0, 0},
        {{0x03}, 0, 2},
        {{0x00, 0x02}, 0, 1},
        {{0x01, 0x00}, 0, 255},
        {{0x00}, QOR_ERROR_INVALID_ARGUMENT, 0},
        {{0x00, 0x00, 0x00}, QOR_ERROR_INVALID_ARGUMENT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToHex(c.level));
        // The filler makes level 1 meaningful: with no rounds to run, the source must still be
        // copied to the output.
        Bytes out(32, 0xEE);
        EXPECT_EQ(getDomainLevelKeyImpl(ctx_, c.level.data(), (uint32_t)c.level.size(),
                                        source.data(), out.data()),
                  c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(ToHex(out), chain(c.times));
        }
    }
    EXPECT_EQ(InUse(), 0u);
}

TEST_F(DeriveTest, MacKeyIsTheDigestOfKeyAndCounter)
{
    Bytes cek = FromHex("009e604a6e419cd6a010ed980eea3d8a");
    uint32_t h = 0, mac = 0;
    ASSERT_EQ(AesSetKey(ctx_, &h, cek.data(), 16), 0);
    ASSERT_EQ(cmGenerateMackey(ctx_, h, &mac), 0);
    // The hash input is the 16 key bytes followed by a four-byte big-endian 1, 20 bytes in all.
    // The first 16 bytes of the SHA-256 digest become the new AES-128 key.
    Bytes t = cek;
    t.insert(t.end(), {0, 0, 0, 1});
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(t.data(), t.size(), digest, &len, EVP_sha256(), nullptr);
    EXPECT_EQ(ctx_->vector[mac].algId, CM_AES128);
    EXPECT_EQ(ToHex(RecordOf(mac)), ToHex(digest, 16));
    EXPECT_EQ(cmGenerateMackey(ctx_, 1, &mac), CM_ERROR_INVALID_KEY);
    EXPECT_EQ(cmGenerateMackey(ctx_, h, nullptr), QOR_ERROR_NULL_PARAMETER);
}

TEST_F(DeriveTest, Cgf16KeyNeedsAThirtyTwoByteKey)
{
    Bytes key(32);
    for (int i = 0; i < 32; i++) key[i] = (unsigned char)i;
    uint32_t k32 = 0, k16 = 0;
    ASSERT_EQ(AesSetKey(ctx_, &k32, key.data(), 32), 0);
    ASSERT_EQ(AesSetKey(ctx_, &k16, key.data(), 16), 0);
    unsigned char viaKey[16], direct[16];
    // Going through a handle must give the same block as passing the 32 bytes directly. A 16-byte
    // record has no second half to serve as the key, so it is refused below.
    ASSERT_EQ(CGF16_key(ctx_, k32, viaKey), 0);
    ASSERT_EQ(CGF16(ctx_, key.data(), direct), 0);
    EXPECT_EQ(ToHex(viaKey, 16), ToHex(direct, 16));
    EXPECT_EQ(CGF16_key(ctx_, k16, viaKey), CM_ERROR_NOT_SUPPORTED);
}

TEST_F(DeriveTest, KeyEncryptionKeyIsNotProvided)
{
    unsigned char key[16] = {0}, level[1] = {1};
    uint32_t h = 0, kek = 0;
    ASSERT_EQ(AesSetKey(ctx_, &h, key, 16), 0);
    LogCapture log;
    EXPECT_EQ(calculateKek(ctx_, level, 1, h, level, 1, &kek), QOR_ERROR);
    EXPECT_TRUE(log.Contains("calculateKekImpl("));
    // The output handle keeps its initial 0 and the one record in use is the key set above, so the
    // failed call leaves nothing behind.
    EXPECT_EQ(kek, 0u);
    EXPECT_EQ(InUse(), 1u);
}

TEST(EncodeHexaTest, UpperCaseDigitsAndTerminator)
{
    const unsigned char bytes[3] = {0x00, 0xAB, 0x7F};
    char text[8];
    // The filler shows which characters were written: six digits and the terminator take indexes 0
    // to 6, and index 7 must stay 'x'.
    memset(text, 'x', sizeof text);
    EXPECT_EQ(encodeHexa(bytes, 3, text), 0);
    EXPECT_STREQ(text, "00AB7F");
    EXPECT_EQ(encodeHexa(bytes, 0, text + 7), 0);
    EXPECT_EQ(text[7], 'x') << "a count of 0 writes nothing";
}

class WrapTest : public ToolContextTest {
protected:
    uint32_t AesKey(const Bytes& bytes)
    {
        uint32_t h = 0;
        // EXPECT rather than ASSERT, because gtest's fatal assertions can be used only in
        // functions returning void.
        EXPECT_EQ(AesSetKey(ctx_, &h, bytes.data(), (uint32_t)bytes.size()), 0);
        return h;
    }
};

TEST_F(WrapTest, AesWrappingIsEcbOfTheRecord)
{
    uint32_t kek = AesKey(FromHex("009e604a6e419cd6a010ed980eea3d8a"));
    uint32_t key = AesKey(FromHex("00112233445566778899aabbccddeeff"));
    unsigned char wrapped[32];
    uint32_t wrappedLen = 0;
    ASSERT_EQ(WrapKey(ctx_, kek, key, wrapped, &wrappedLen), 0);
    EXPECT_EQ(wrappedLen, 16u);
    EXPECT_EQ(ToHex(wrapped, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");  // FIPS-197 C.1

    uint32_t back = 0;
    ASSERT_EQ(UnWrapKey(ctx_, kek, wrapped, wrappedLen, &back), 0);
    EXPECT_EQ(ToHex(RecordOf(back)), "00112233445566778899aabbccddeeff");

    // A 32-byte key wraps to two blocks, which fill the buffer exactly. Unwrapping picks the
    // algorithm from the length, so 32 bytes come back as AES-256.
    Bytes key32(32, 0x33);
    uint32_t big = AesKey(key32);
    ASSERT_EQ(WrapKey(ctx_, kek, big, wrapped, &wrappedLen), 0);
    EXPECT_EQ(wrappedLen, 32u);
    ASSERT_EQ(UnWrapKey(ctx_, kek, wrapped, 32, &back), 0);
    EXPECT_EQ(ctx_->vector[back].algId, CM_AES256);
    EXPECT_EQ(ToHex(RecordOf(back)), ToHex(key32));
}

TEST_F(WrapTest, WrappingKeysAndLengthsThatDoNotFitAreRefused)
{
    uint32_t kek = AesKey(Bytes(16, 1));
    uint32_t key = AesKey(Bytes(16, 2));
    uint32_t kek256 = AesKey(Bytes(32, 3));
    uint32_t key192 = AesKey(Bytes(24, 4));
    unsigned char wrapped[64];
    uint32_t len = 0;
    {
        LogCapture log;
        EXPECT_EQ(WrapKey(ctx_, kek256, key, wrapped, &len), QOR_ERROR);
        EXPECT_TRUE(log.Contains("Do not suport wrapping keys with algId: 11"));
    }
    // A 24-byte key is not a whole number of AES blocks. On the way back 64 bytes are whole blocks
    // but no AES key length, so they are refused as well.
    EXPECT_EQ(WrapKey(ctx_, kek, key192, wrapped, &len), CM_ERROR_BAD_SIZE);
    uint32_t out = 0;
    EXPECT_EQ(UnWrapKey(ctx_, kek, wrapped, 24, &out), CM_ERROR_BAD_SIZE);
    EXPECT_EQ(UnWrapKey(ctx_, kek, wrapped, 64, &out), CM_ERROR_BAD_SIZE);
    EXPECT_EQ(UnWrapKey(ctx_, kek, wrapped, 0, &out), CM_ERROR_BAD_SIZE);

    ASSERT_EQ(CryptoManagerDeleteKey(ctx_, kek), 0);
    LogCapture log;
    EXPECT_EQ(WrapKey(ctx_, kek, key, wrapped, &len), CM_ERROR_INVALID_KEY);
    EXPECT_TRUE(log.Contains("Failed check key\n"));
    // The deleted key can no longer wrap, so the other key takes that role here and the handle to
    // be wrapped is the bad one.
    EXPECT_EQ(WrapKey(ctx_, key, kek256 + 100, wrapped, &len), CM_ERROR_INVALID_KEY);
    EXPECT_EQ(WrapKey(ctx_, key, key, nullptr, &len), QOR_ERROR_NULL_PARAMETER);
}

TEST_F(WrapTest, KeysHeldAsKeysRoundTrip)
{
    uint32_t kek = AesKey(Bytes(16, 0x10));
    Bytes secret = FromHex("0fcbe43a4a730a4ac6326f793beae681");
    uint32_t key = AesKey(secret);
    uint32_t wrappedKey = 0, back = 0;
    ASSERT_EQ(WrapKeyToNewKey(ctx_, kek, key, &wrappedKey), 0);
    // Guards against a wrap that merely copies the key, which the round trip alone would not
    // notice.
    EXPECT_NE(ToHex(RecordOf(wrappedKey)), ToHex(secret));
    ASSERT_EQ(UnWrapKeyToNewKey(ctx_, kek, wrappedKey, &back), 0);
    EXPECT_EQ(ToHex(RecordOf(back)), ToHex(secret));

    uint32_t generated = 0;
    unsigned char enc[16];
    uint32_t encLen = 0;
    // The new key is not known in advance, so the encrypted form is unwrapped and compared with
    // the record behind the returned handle.
    ASSERT_EQ(generateAesKeyEncrypted(ctx_, kek, &generated, enc, &encLen), 0);
    EXPECT_EQ(encLen, 16u);
    uint32_t plain = 0;
    ASSERT_EQ(UnWrapKey(ctx_, kek, enc, encLen, &plain), 0);
    EXPECT_EQ(ToHex(RecordOf(plain)), ToHex(RecordOf(generated)));
}

TEST_F(WrapTest, RsaWrappingKeyUsesOaep)
{
    uint32_t rsa = 0;
    ASSERT_EQ(RsaGenerateKey(ctx_, &rsa), 0);
    Bytes key32(32);
    for (int i = 0; i < 32; i++) key32[i] = (unsigned char)(i + 100);
    uint32_t key = AesKey(key32);
    unsigned char wrapped[256];
    uint32_t len = 0;
    ASSERT_EQ(WrapKey(ctx_, rsa, key, wrapped, &len), 0);
    EXPECT_EQ(len, 256u);
    // The form is RSAES-OAEP with SHA-1: RsaDecrypt with that padding reads it.
    unsigned char plain[256];
    // Goes in as the capacity of the buffer and comes back as the plaintext length, here 32.
    uint32_t plainLen = sizeof plain;
    ASSERT_EQ(RsaDecrypt(ctx_, rsa, CM_RSAES_OAEP_SHA160, wrapped, len, plain, &plainLen), 0);
    EXPECT_EQ(ToHex(plain, plainLen), ToHex(key32));
    uint32_t back = 0;
    ASSERT_EQ(UnWrapKey(ctx_, rsa, wrapped, len, &back), 0);
    EXPECT_EQ(ToHex(RecordOf(back)), ToHex(key32));

    uint32_t asKey = 0;
    // The RSA result is 256 bytes, too long to be kept as an AES key record.
    EXPECT_EQ(WrapKeyToNewKey(ctx_, rsa, key, &asKey), CM_ERROR_BAD_SIZE);
}

}  // namespace

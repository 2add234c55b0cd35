// The crypto manager's context creation and key table: handle layout,
// reuse of the lowest free handle, growth, key checks and erasure.
#include <cstring>

#include "crypto_test_support.h"

namespace {

// Exercises the life of a key handle, from creating a context to setting, checking and deleting
// keys in its table. A handle is an index into ctx->vector, and entry 0 never names a key. Setting
// a key takes the lowest free entry of the matching algorithm, or appends an entry when none is
// free; deleting frees the entry but keeps its record for reuse. The table-driven creation test
// makes its own contexts, while the ToolContextTest cases share a fixture layout of five RSA
// entries followed by five AES entries.
struct InitCase {
    const char* name;
    int32_t aes, mac, hash, prng, rsa, dh;
    uint32_t dhCount;
    int rc;
    const char* message;
};

// Successful rows carry a null message, since the text is only looked at when creation fails. Each
// failing row expects the message of the first algorithm id that is refused.
const InitCase kInitCases[] = {
    {"Tool", CM_AES128, CM_CMAC, CM_SHA256, CM_RNG, CM_RSA2048, 0, 0, 0, nullptr},
    {"WithDh", CM_AES256, 22, CM_SHA1, CM_RNG, CM_RSA512, CM_DH, 2, 0, nullptr},
    {"AesClassId", CM_AES, CM_CMAC, CM_SHA256, CM_RNG, CM_RSA2048, 0, 0, CM_ERROR_NOT_SUPPORTED,
     "[ERROR] Wrong AES algorithm\n"},
    {"MacSixteen", CM_AES128, 16, CM_SHA256, CM_RNG, CM_RSA2048, 0, 0, CM_ERROR_NOT_SUPPORTED,
     "[ERROR] Wrong MAC algorithm\n"},
    {"HashZero", CM_AES128, CM_CMAC, 0, CM_RNG, CM_RSA2048, 0, 0, CM_ERROR_NOT_SUPPORTED,
     "[ERROR] Wrong Hash algorithm\n"},
    {"Prng23", CM_AES128, CM_CMAC, CM_SHA256, 23, CM_RSA2048, 0, 0, CM_ERROR_NOT_SUPPORTED,
     "[ERROR] Wrong Prng algorithm\n"},
    {"RsaClassId", CM_AES128, CM_CMAC, CM_SHA256, CM_RNG, CM_RSA, 0, 0, CM_ERROR_NOT_SUPPORTED,
     "[ERROR] Wrong RSA algorithm\n"},
    {"Dh47", CM_AES128, CM_CMAC, CM_SHA256, CM_RNG, CM_RSA2048, 47, 0, CM_ERROR_NOT_SUPPORTED,
     "[ERROR] Wrong DH algorithm\n"},
    // The first bad id is the one reported.
    {"FirstBadReported", CM_AES128, 99, 99, 99, 99, 99, 0, CM_ERROR_NOT_SUPPORTED,
     "[ERROR] Wrong MAC algorithm\n"},
};

class InitTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitTest, ChecksTheAlgorithmsInOrder)
{
    const InitCase& c = GetParam();
    // The capture has to start before the creation call, or its error line would be missed.
    LogCapture log;
    CryptoManagerContext* ctx = nullptr;
    EXPECT_EQ(CryptoManagerInit(&ctx, c.aes, c.mac, c.hash, c.prng, c.rsa, c.dh, 1, 1, c.dhCount),
              c.rc);
    if (c.rc == 0) {
        ASSERT_NE(ctx, nullptr);
        // The 3 stands for the reserved entry 0, one AES entry and one RSA entry. With two DH
        // entries, as in WithDh, the size is 5.
        EXPECT_EQ(ctx->vectorSize, 3 + c.dhCount);
        EXPECT_EQ(ctx->m_PrngAlgId, CM_RNG);
        EXPECT_EQ(CryptoManagerFinalize(ctx), 0);
    } else {
        EXPECT_EQ(ctx, nullptr) << "nothing is allocated for a bad id";
        std::string text = log.Text();
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        // The search resumes one character past the first "Wrong", so a hit means that a second id
        // was reported too.
        EXPECT_EQ(text.find("Wrong", text.find("Wrong") + 1), std::string::npos)
            << "only the first bad id is logged";
    }
}

INSTANTIATE_TEST_SUITE_P(Ids, InitTest, ::testing::ValuesIn(kInitCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ContextTest, SharedContainersAreReleasedOnce)
{
    // AES-128 and SHA-1 configured: the AES-128 and SHA-1 containers are the
    // configured ones; the sanitizer build catches a double release.
    CryptoManagerContext* ctx = nullptr;
    ASSERT_EQ(CryptoManagerInit(&ctx, CM_AES128, CM_CMAC, CM_SHA1, CM_RNG, CM_RSA1024, 0, 1, 1, 0),
              0);
    // Two fields hold the same pointer here, so CryptoManagerFinalize must not treat each field as
    // a separate owner.
    EXPECT_EQ(ctx->wrapper.Aes128Container, ctx->wrapper.AesContainer);
    EXPECT_EQ(ctx->wrapper.Sha160Container, ctx->wrapper.HashContainer);
    EXPECT_EQ(ctx->wrapper.DhContainer, nullptr);
    EXPECT_EQ(ctx->wrapper.RsaContainer != nullptr, true);
    EXPECT_EQ(CryptoManagerFinalize(ctx), 0);
    EXPECT_EQ(CryptoManagerFinalize(nullptr), QOR_ERROR_NULL_PARAMETER);
}

TEST_F(ToolContextTest, ToolLayoutIsRsaThenAes)
{
    // The reserved entry 0 plus five RSA and five AES entries make 11, so handles 1 to 10 are
    // usable from the start.
    ASSERT_EQ(ctx_->vectorSize, 11u);
    EXPECT_EQ(ctx_->vector[0].algId, CM_NOALGID);
    EXPECT_EQ(ctx_->vector[0].inUse, 0);
    EXPECT_EQ(ctx_->vector[0].value.aes, nullptr);
    for (uint32_t h = 1; h <= 5; h++) EXPECT_EQ(ctx_->vector[h].algId, CM_RSA2048) << h;
    for (uint32_t h = 6; h <= 10; h++) EXPECT_EQ(ctx_->vector[h].algId, CM_AES128) << h;
    EXPECT_EQ(InUse(), 0u);
}

TEST_F(ToolContextTest, LowestFreeHandleIsReusedAndTableGrowsByOne)
{
    unsigned char key[16];
    uint32_t handles[6];
    for (int i = 0; i < 5; i++) {
        memset(key, i, sizeof key);
        ASSERT_EQ(AesSetKey(ctx_, &handles[i], key, 16), 0);
        EXPECT_EQ(handles[i], 6u + i);
    }
    LogCapture log;
    // All five AES-128 entries are taken by now. The RSA entries 1 to 5 are still free but hold
    // another algorithm, so the table grows and the new handle is the old size, 11.
    ASSERT_EQ(AesSetKey(ctx_, &handles[5], key, 16), 0);
    EXPECT_EQ(handles[5], 11u);
    EXPECT_EQ(ctx_->vectorSize, 12u);
    EXPECT_TRUE(log.Contains("Created new key with algorithm(9)"));

    ASSERT_EQ(CryptoManagerDeleteKey(ctx_, 7), 0);
    memset(key, 0x5A, sizeof key);
    uint32_t again = 0;
    ASSERT_EQ(AesSetKey(ctx_, &again, key, 16), 0);
    // Entry 7 is the only free AES-128 entry, so it is reused and the table keeps its 12 entries.
    EXPECT_EQ(again, 7u);
    EXPECT_EQ(ToHex(RecordOf(7)), ToHex(Bytes(16, 0x5A)));
    EXPECT_EQ(ctx_->vectorSize, 12u);
}

TEST_F(ToolContextTest, KeyOfAnotherSizeGetsANewEntry)
{
    unsigned char key[32] = {0};
    uint32_t h = 0;
    ASSERT_EQ(AesSetKey(ctx_, &h, key, 32), 0);
    // The key length selects the algorithm: 32 bytes need AES-256, so the five free AES-128
    // entries are passed over and entry 11 is added.
    EXPECT_EQ(h, 11u);
    EXPECT_EQ(ctx_->vector[11].algId, CM_AES256);
    EXPECT_EQ(InUse(), 1u);
}

TEST_F(ToolContextTest, CheckKeyCases)
{
    unsigned char key[16] = {0};
    uint32_t aes = 0, deleted = 0;
    ASSERT_EQ(AesSetKey(ctx_, &aes, key, 16), 0);
    ASSERT_EQ(AesSetKey(ctx_, &deleted, key, 16), 0);
    ASSERT_EQ(CryptoManagerDeleteKey(ctx_, deleted), 0);
    // An expected id of CM_AES accepts an AES key of either size, CM_NOALGID accepts any
    // algorithm, and a specific id must match exactly. Whether the entry is in use matters first:
    // handle 1 has the right algorithm class but holds no key. The keys set above got handles 6
    // and 7, which the messages rely on.
    struct Case {
        uint32_t handle;
        int32_t expected;
        int rc;
        std::string message;
    } cases[] = {
        {aes, CM_AES, 0, ""},
        {aes, CM_NOALGID, 0, ""},
        {aes, CM_AES128, 0, ""},
        {aes, CM_AES256, CM_ERROR_INVALID_KEY, "Invalid algId(9) for key(6). Wait for 11."},
        {aes, CM_RSA, CM_ERROR_INVALID_KEY, "Invalid algId(9) for key(6). Wait for 32."},
        {0, CM_NOALGID, CM_ERROR_INVALID_KEY, "Invalid key with 0 handle"},
        {11, CM_NOALGID, CM_ERROR_INVALID_KEY, "Invalid key with 11 handle"},
        {deleted, CM_AES, CM_ERROR_INVALID_KEY, "Invalid key with 7 handle"},
        {1, CM_RSA, CM_ERROR_INVALID_KEY, "Invalid key with 1 handle"},  // free RSA entry
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A new capture for each case keeps a message from an earlier case from satisfying this
        // one.
        LogCapture log;
        EXPECT_EQ(checkKey(ctx_, c.handle, c.expected), c.rc);
        if (!c.message.empty()) {
            EXPECT_TRUE(log.Contains(c.message)) << log.Text();
        }
    }
    EXPECT_EQ(checkKey(nullptr, aes, CM_AES), QOR_ERROR_NULL_PARAMETER);
}

TEST_F(ToolContextTest, DeleteNeverFailsOnABadHandle)
{
    unsigned char key[16] = {0};
    uint32_t h = 0;
    ASSERT_EQ(AesSetKey(ctx_, &h, key, 16), 0);
    // Handle 11 is one past the end of the table. The live handle h is listed twice, so its second
    // deletion meets an entry that is already free.
    for (uint32_t bad : {0u, 11u, 1000u, h, h}) EXPECT_EQ(CryptoManagerDeleteKey(ctx_, bad), 0);
    EXPECT_EQ(InUse(), 0u);
    EXPECT_EQ(ctx_->vectorSize, 11u);
    EXPECT_EQ(CryptoManagerDeleteKey(nullptr, h), QOR_ERROR_NULL_PARAMETER);
}

TEST_F(ToolContextTest, DeletionOverwritesTheKeyWithRandomBytes)
{
    Bytes key(16, 0x42);
    uint32_t h = 0;
    ASSERT_EQ(AesSetKey(ctx_, &h, key.data(), 16), 0);
    // The pointer is kept from before the deletion to show that the record is overwritten in place
    // and not replaced.
    const WrAesKey* record = ctx_->vector[h].value.aes;
    ASSERT_EQ(CryptoManagerDeleteKey(ctx_, h), 0);
    EXPECT_EQ(ctx_->vector[h].value.aes, record) << "the record stays for the next key";
    Bytes after = RecordOf(h);
    EXPECT_NE(ToHex(after), ToHex(key));
    EXPECT_NE(ToHex(after), ToHex(Bytes(16, 0))) << "erased with random bytes, not zeros";
    int same = 0;
    for (unsigned char b : after) same += b == 0x42;
    // A random byte equals 0x42 once in 256 times, so a few matches among 16 are allowed. Four or
    // more would happen by chance less than once in a million runs.
    EXPECT_LT(same, 4);
}

TEST_F(ToolContextTest, FailedKeyCreationLeavesTheEntryFree)
{
    // A wrapper refusal after the handle was taken: the handle stays with
    // the caller but names a free entry.
    unsigned char key[16] = {0};
    uint32_t h = 0;
    // Entry 6 is the first AES-128 entry, so it is the one the next 16-byte key will take.
    WrAesKey* record = ctx_->vector[6].value.aes;
    uint32_t realLen = record->aesKeyLen;
    record->aesKeyLen = 8;  // the record now refuses a 16-byte key
    EXPECT_EQ(AesSetKey(ctx_, &h, key, 16), CM_ERROR_BAD_SIZE);
    // The true length goes back before the context is used further, so that the record describes
    // its real storage again.
    record->aesKeyLen = realLen;
    // The handle was written before the record refused the key, so a caller must go by the return
    // code and not by a nonzero handle.
    EXPECT_EQ(h, 6u);
    EXPECT_EQ(ctx_->vector[6].inUse, 0);
    EXPECT_EQ(checkKey(ctx_, h, CM_AES), CM_ERROR_INVALID_KEY);
}

}  // namespace

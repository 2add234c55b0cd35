// Key derivation: the CMAC key, calcCmac, the master key and its loading,
// checked against the chain computed independently through OpenSSL from the
// white-box key of a generated test set.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "provisioned_set.h"
#include "qor_errors.h"
#include "ss_test_context.h"
#include "wb_test_sets.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Argument texts handed to ssLoadMasterKey, which puts them in its failure line as
// "getMasterKey(<text>) returned <code>". They affect the log and not the derivation.
const char kGetMasterKeyArgs[] = "ssCryptoCtx, ctx, ssMasterKey, &ssMasterKeyLen";
const char kAesSetKeyArgs[] =
    "ssCryptoCtx->cryptoContext, &(ssCryptoCtx->masterKey), ssMasterKey, AES128_LEN";

// CMAC key and master key as the tool must derive them for a table set of
// white-box key wbKey.
struct ExpectedKeys {
    // CMAC of cmacSeedValue under the white-box key.
    Bytes cmacKey;
    // CMAC, under cmacKey, of the SHA-256 of the provisioned device identifier.
    Bytes masterKey;
};

// Repeats the derivation with an ordinary AES key where the tool uses tables. The order matters,
// since the first CMAC's output is the key of the second. Everything but wbKey is a provisioned
// constant, so two sets can differ in their results through that key alone.
ExpectedKeys ExpectedFor(const std::array<unsigned char, 16>& wbKey)
{
    ExpectedKeys k;
    k.cmacKey = OpenSslCmac(wbKey.data(), cmacSeedValue, CMAC_SEED_SIZE);
    const Bytes hash = OpenSslDigest(EVP_sha256(), defaultDeviceId, PROVISIONED_DEV_ID_SIZE);
    k.masterKey = OpenSslCmac(k.cmacKey.data(), hash.data(), hash.size());
    return k;
}

// Has a side effect the tests rely on: when the context holds no CMAC key yet, getMasterKey loads
// one and leaves its handle in t.ctx.cmacKey. The EXPECT checks do not stop the caller after a
// failure.
Bytes MasterKeyOf(SsTestContext& t)
{
    Bytes mk(16, 0);
    uint32_t len = 0;
    EXPECT_EQ(0, getMasterKey(&t.ctx, &t.storage, mk.data(), &len));
    EXPECT_EQ(16u, len);
    return mk;
}

// Lets a test check a loaded key without reading it back: equal MACs of the same message mean that
// two handles, or a handle and a known key, hold the same key.
Bytes CmacUnder(SsTestContext& t, uint32_t handle, const Bytes& msg)
{
    Bytes mac(16, 0);
    uint32_t len = 0;
    EXPECT_EQ(0,
              Cmac(t.cm, handle, msg.data(), static_cast<uint32_t>(msg.size()), mac.data(), &len));
    return mac;
}

// Builds two table sets once for the whole suite and shares them, so a test must not modify them.
// A test selects one by holding a WbTableGuard for the time it derives keys; a test without a
// guard runs on the built-in set.
class SsKeys : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setA_ =
            new WbTestSet(MakeWbTestSet(KeyFromHex("8c1f0e3d5a7b99c2d4e6f8011a2b3c4d"), "set-a"));
        setB_ =
            new WbTestSet(MakeWbTestSet(KeyFromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f0"), "set-b"));
    }
    static void TearDownTestSuite()
    {
        delete setA_;
        delete setB_;
        setA_ = setB_ = nullptr;
    }
    static WbTestSet* setA_;
    static WbTestSet* setB_;
    // 21 bytes, one full AES block and 5 more, so the MACs also go through CMAC's padding of an
    // incomplete last block.
    const Bytes msg_ = BytesFromHex("00112233445566778899aabbccddeeff0102030405");
};
WbTestSet* SsKeys::setA_ = nullptr;
WbTestSet* SsKeys::setB_ = nullptr;

TEST_F(SsKeys, ChainEqualsOpenSslFromTheWhiteBoxKey)
{
    WbTableGuard guard(*setA_);
    const ExpectedKeys expect = ExpectedFor(setA_->key);
    SsTestContext t;
    EXPECT_EQ(expect.masterKey, MasterKeyOf(t));
    // The CMAC key handle loaded on the way holds the CMAC key.
    ASSERT_NE(0u, t.ctx.cmacKey);
    EXPECT_EQ(OpenSslCmac(expect.cmacKey.data(), msg_.data(), msg_.size()),
              CmacUnder(t, t.ctx.cmacKey, msg_));
}

TEST_F(SsKeys, MasterKeyIgnoresTheStorageAndTheContext)
{
    WbTableGuard guard(*setA_);
    SsTestContext first;
    SsTestContext second;
    // Size, usage and initial value all differ from the first storage. If any of them entered the
    // derivation, the two keys would not match.
    second.storage.maxSize = 34816;
    second.storage.usedSize = 98;
    memset(second.storage.ival, 0x5c, sizeof second.storage.ival);
    const Bytes a = MasterKeyOf(first);
    EXPECT_EQ(a, MasterKeyOf(second));
    EXPECT_EQ(a, MasterKeyOf(first));  // again, with the CMAC key already loaded
}

// The built-in set: the master key of a separate run (a child process) equals
// this one's; the key travels over a pipe and is never printed.
TEST_F(SsKeys, MasterKeyIsTheSameInEveryRun)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status, as a gtest failure recorded there would not reach
    // the parent. It creates its own crypto manager, and _exit keeps it from running the exit
    // handlers and flushing the buffers copied from the parent.
    if (child == 0) {
        close(fds[0]);
        unsigned char mk[16] = {0};
        uint32_t len = 0;
        SSContext storage{};
        SSCryptoContext ctx{};
        CryptoManagerContext* cm = nullptr;
        int rc = CryptoManagerInit(&cm, CM_AES128, CM_CMAC, CM_SHA256, CM_RNG, CM_RSA2048, 0,
                                   CRYPTO_KEYS_COUNT, CRYPTO_KEYS_COUNT, 0);
        ctx.cryptoContext = cm;
        if (rc == 0) rc = getMasterKey(&ctx, &storage, mk, &len);
        const bool ok = rc == 0 && write(fds[1], mk, sizeof mk) == static_cast<ssize_t>(sizeof mk);
        _exit(ok ? 0 : 1);
    }
    // The parent must close its write end before reading; otherwise read would block forever if
    // the child ended without writing, because the pipe would still have a writer.
    close(fds[1]);
    unsigned char fromChild[16] = {0};
    const ssize_t got = read(fds[0], fromChild, sizeof fromChild);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // The child's status is checked ahead of the byte count, so a failed derivation is reported as
    // such and not as a short read.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(16, got);
    SsTestContext t;
    EXPECT_EQ(Bytes(fromChild, fromChild + 16), MasterKeyOf(t));
}

TEST_F(SsKeys, DifferentSetsGiveDifferentMasterKeys)
{
    // Each derivation has its own scope with a fresh context. A context kept across scopes would
    // still hold the CMAC key handle of the previous set and give that set's master key again.
    Bytes builtIn, a, b;
    {
        SsTestContext t;
        builtIn = MasterKeyOf(t);
    }
    {
        WbTableGuard guard(*setA_);
        SsTestContext t;
        a = MasterKeyOf(t);
    }
    {
        WbTableGuard guard(*setB_);
        SsTestContext t;
        b = MasterKeyOf(t);
        EXPECT_EQ(ExpectedFor(setB_->key).masterKey, b);
    }
    EXPECT_NE(a, b);
    EXPECT_NE(builtIn, a);
    EXPECT_NE(builtIn, b);
}

TEST_F(SsKeys, CmacKeyIsLoadedOnFirstUseOnly)
{
    WbTableGuard guard(*setA_);
    CapturedLog log;
    SsTestContext t;
    // Handle 0 means that no key is loaded; it is the condition for loading one.
    ASSERT_EQ(0u, t.ctx.cmacKey);
    MasterKeyOf(t);
    const uint32_t handle = t.ctx.cmacKey;
    EXPECT_NE(0u, handle);
    MasterKeyOf(t);
    Bytes mac(16);
    uint32_t len = 0;
    calcCmac(&t.ctx, msg_.data(), static_cast<uint32_t>(msg_.size()), mac.data(), &len);
    EXPECT_EQ(handle, t.ctx.cmacKey);
    EXPECT_EQ(1, log.count("<WARNING> [getMasterKey] Do getCmacKey"));
    // The shorter text would also match a load logged by calcCmac. One hit for both searches shows
    // that the later getMasterKey and calcCmac calls reused the handle.
    EXPECT_EQ(1, log.count("Do getCmacKey"));
}

TEST_F(SsKeys, CalcCmacLoadsTheKeyAndMatchesOpenSsl)
{
    WbTableGuard guard(*setA_);
    CapturedLog log;
    SsTestContext t;
    Bytes mac(16, 0);
    uint32_t len = 0;
    // calcCmac can be the first user of the key as well as getMasterKey. It returns no status, so
    // the test goes by the output, the length and the log.
    calcCmac(&t.ctx, msg_.data(), static_cast<uint32_t>(msg_.size()), mac.data(), &len);
    EXPECT_EQ(16u, len);
    EXPECT_EQ(OpenSslCmac(ExpectedFor(setA_->key).cmacKey.data(), msg_.data(), msg_.size()), mac);
    EXPECT_EQ(1, log.count("<WARNING> [calcCmac] Do getCmacKey"));
}

TEST_F(SsKeys, CalcCmacRefusesMissingInputAndWritesNothing)
{
    SsTestContext t;
    CapturedLog log;
    Bytes mac(16, 0xA5);
    // 99 and the 0xA5 fill are markers: a refused call must leave both outputs as they were.
    uint32_t len = 99;
    const unsigned char* data = msg_.data();
    // Each row spoils one argument and keeps the others valid, so a dropped check shows up as one
    // log line fewer than five.
    const struct {
        const char* what;
        SSCryptoContext* ctx;
        const unsigned char* data;
        uint32_t length;
        unsigned char* out;
        uint32_t* outLen;
    } cases[] = {
        {"zero length", &t.ctx, data, 0, mac.data(), &len},
        {"null context", nullptr, data, 16, mac.data(), &len},
        {"null data", &t.ctx, nullptr, 16, mac.data(), &len},
        {"null output", &t.ctx, data, 16, nullptr, &len},
        {"null output length", &t.ctx, data, 16, mac.data(), nullptr},
    };
    for (const auto& c : cases) calcCmac(c.ctx, c.data, c.length, c.out, c.outLen);
    EXPECT_EQ(Bytes(16, 0xA5), mac);
    EXPECT_EQ(99u, len);
    // Still 0, so the arguments are refused before the key is loaded.
    EXPECT_EQ(0u, t.ctx.cmacKey);
    EXPECT_EQ(5, log.count("<ERROR  > [calcCmac] Input is NULL"));
}

TEST_F(SsKeys, CalcCmacReportsAFailedMacInTheLogOnly)
{
    SsTestContext t;
    // Being nonzero, the handle makes calcCmac skip the load and go straight to a MAC that cannot
    // succeed.
    t.ctx.cmacKey = 9;  // a free AES entry
    CapturedLog log;
    Bytes mac(16, 0);
    uint32_t len = 0;
    calcCmac(&t.ctx, msg_.data(), 16, mac.data(), &len);
    EXPECT_EQ(1, log.count("CMAC Calculation fail"));
}

TEST_F(SsKeys, GetCmacKeyOverwritesAHeldHandle)
{
    SsTestContext t;
    ASSERT_EQ(0, getCmacKey(&t.ctx));
    const uint32_t first = t.ctx.cmacKey;
    // getCmacKey loads unconditionally and takes another key entry on each call. Callers therefore
    // test the handle for 0 first, or they would lose track of the earlier entry.
    ASSERT_EQ(0, getCmacKey(&t.ctx));
    EXPECT_NE(first, t.ctx.cmacKey);
    // Both handles hold the same key: the old one was not deleted.
    EXPECT_EQ(CmacUnder(t, first, msg_), CmacUnder(t, t.ctx.cmacKey, msg_));
    EXPECT_EQ(SS_ERROR_NULL_PARAMETER, getCmacKey(nullptr));
}

TEST_F(SsKeys, FailuresReturnCodesAndLogTheirLines)
{
    // The blocks below share this context and depend on their order: its CMAC handle must stay 0
    // until the last block sets it to 200.
    SsTestContext t;
    unsigned char mk[16];
    uint32_t len = 0;
    EXPECT_EQ(SS_ERROR_INVALID_PARAMETER, getMasterKey(&t.ctx, nullptr, mk, &len));
    EXPECT_EQ(SS_ERROR_INVALID_PARAMETER, getMasterKey(&t.ctx, &t.storage, nullptr, &len));
    EXPECT_EQ(SS_ERROR_INVALID_PARAMETER, getMasterKey(nullptr, &t.storage, mk, &len));

    {
        // No table set: the white-box CMAC refuses, and so does everything
        // built on it, without loading a key.
        WbTableGuard guard(nullptr, nullptr);
        CapturedLog log;
        EXPECT_EQ(SS_ERROR_INVALID_PARAMETER, getCmacKey(&t.ctx));
        EXPECT_EQ(SS_ERROR_INVALID_PARAMETER, getMasterKey(&t.ctx, &t.storage, mk, &len));
        EXPECT_EQ(0u, t.ctx.cmacKey);
        // Two hits, one from the direct call and one from inside getMasterKey. The count has to be
        // taken before calcCmac below, which goes through getCmacKey again.
        EXPECT_EQ(2, log.count("<ERROR  > [getCmacKey] WBAES_CMAC_getMAC error"));
        EXPECT_EQ(1, log.count("getCmacKey(SSCryptoContext) returned -1002"));
        Bytes mac(16);
        calcCmac(&t.ctx, msg_.data(), 16, mac.data(), &len);
        EXPECT_EQ(1, log.count("<ERROR  > [calcCmac] getCmacKey error"));
    }
    {
        // No crypto manager context: hashing fails first.
        SSCryptoContext bare{};
        CapturedLog log;
        EXPECT_EQ(QOR_ERROR_NULL_PARAMETER, getMasterKey(&bare, &t.storage, mk, &len));
        EXPECT_EQ(
            1,
            log.count("getHASH(SSCryptoContext, CM_SHA256, hash, getDefaultDeviceId) returned -3"));
    }
    {
        // A CMAC key handle that names no key: the CMAC fails.
        t.ctx.cmacKey = 200;
        CapturedLog log;
        // 200 is nonzero, so no load is attempted; the hash succeeds and the Cmac call is the step
        // that fails, its code logged as -3017.
        EXPECT_EQ(CM_ERROR_INVALID_KEY, getMasterKey(&t.ctx, &t.storage, mk, &len));
        EXPECT_EQ(
            1, log.count("Cmac(SSCryptoContext->cryptoContext, SSCryptoContext->cmacKey, hash, 32, "
                         "ssMasterKey, ssMasterKeyLen) returned -3017"));
    }
}

TEST_F(SsKeys, LoadingTheMasterKeyHandle)
{
    WbTableGuard guard(*setA_);
    SsTestContext t;
    ASSERT_EQ(0, ssLoadMasterKey(&t.ctx, &t.storage, kGetMasterKeyArgs, kAesSetKeyArgs));
    const uint32_t handle = t.ctx.masterKey;
    ASSERT_NE(0u, handle);
    const Bytes mk = ExpectedFor(setA_->key).masterKey;
    // The loaded key is compared through its MACs, against OpenSSL using the independently derived
    // master key.
    EXPECT_EQ(OpenSslCmac(mk.data(), msg_.data(), msg_.size()), CmacUnder(t, handle, msg_));
    // Loaded once: a second call keeps the handle.
    ASSERT_EQ(0, ssLoadMasterKey(&t.ctx, &t.storage, kGetMasterKeyArgs, kAesSetKeyArgs));
    EXPECT_EQ(handle, t.ctx.masterKey);
}

TEST_F(SsKeys, LoadingTheMasterKeyHandleFailsCleanly)
{
    SsTestContext t;
    CapturedLog log;
    EXPECT_EQ(SS_ERROR_INVALID_PARAMETER,
              ssLoadMasterKey(&t.ctx, nullptr, kGetMasterKeyArgs, kAesSetKeyArgs));
    // The handle stays 0 after a failure, so the context does not look as if a key had been
    // loaded.
    EXPECT_EQ(0u, t.ctx.masterKey);
    EXPECT_EQ(1, log.count(std::string("getMasterKey(") + kGetMasterKeyArgs + ") returned -1002"));
    EXPECT_EQ(SS_ERROR_INVALID_PARAMETER,
              ssLoadMasterKey(nullptr, &t.storage, kGetMasterKeyArgs, kAesSetKeyArgs));
}

}  // namespace

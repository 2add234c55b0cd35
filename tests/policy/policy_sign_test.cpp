// The signing phase of policyGen (SignPolicy) and the writing of the signed
// policy, over a storage held in memory and toolchain-built images. The
// signature is checked by the openssl command line over the "Content" text
// that json-c rebuilds from the written file, so neither the signer nor our
// policy code judges its own output.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cryptomanagerApi.h"
#include "elf_test_support.h"
#include "option_table.h"
#include "policy_tool.h"
#include "signing_test_support.h"
#include "ssAPI.h"
#include "ss_capacity.h"

namespace {

// A storage made in memory as ssGen makes one, holding what a test puts in.
class MemoryStorage {
public:
    MemoryStorage()
    {
        // The size is set first because the next line and ssInitSecureStorage both read ssMaxSize,
        // so the buffer and the storage laid out in it agree on the length.
        SetSSMaxSize("ss_policy.dat");
        image_.assign(ssMaxSize, 0);
        // The crypto manager has to exist before the storage is initialised, since
        // ssInitSecureStorage and InitSeed work through the same ctx_. The checks are EXPECT
        // rather than ASSERT because gtest's fatal assertions cannot be used in a constructor.
        EXPECT_EQ(CryptoManagerInit(&ctx_.cryptoContext, CM_AES128, CM_CMAC, CM_SHA256, CM_RNG,
                                    CM_RSA2048, 0, CRYPTO_KEYS_COUNT, CRYPTO_KEYS_COUNT, 0),
                  0);
        EXPECT_EQ(ssInitSecureStorage(&ctx_, image_.data(), 0, ssMaxSize), 0);
        EXPECT_EQ(InitSeed(&ctx_), 0);
    }
    ~MemoryStorage()
    {
        free(ctx_.ssHandle);  // the image itself is image_
        CryptoManagerFinalize(ctx_.cryptoContext);
    }
    // A copy would share ssHandle and the crypto manager with its source, and both destructors
    // would then release them.
    MemoryStorage(const MemoryStorage&) = delete;
    MemoryStorage& operator=(const MemoryStorage&) = delete;

    // Stores value under name; the name's length leaves out its terminating zero. A failing ASSERT
    // returns from put alone, so the calling test carries on and reports its own mismatches too.
    void put(const char* name, const Bytes& value)
    {
        ASSERT_EQ(ssWriteProperty(&ctx_, reinterpret_cast<const unsigned char*>(name),
                                  static_cast<uint32_t>(strlen(name)), value.data(),
                                  static_cast<uint32_t>(value.size())),
                  0)
            << name;
    }
    // Stores the two properties that signing needs. The key is the modulus followed by the private
    // exponent, 256 bytes each, and the certificate goes in as its text with no zero byte added.
    void putModelKeyAndCert()
    {
        const ModelKeyFiles& key = TestModelKey();
        put("QOR_Model_key", key.modelKey);
        put("QOR_Model_cert", Bytes(key.certText.begin(), key.certText.end()));
    }
    SSCryptoContext* ctx() { return &ctx_; }

    // RSA keys still held by the crypto manager.
    int liveRsaKeys() const
    {
        // The scan starts at slot 1 and recognises RSA entries by a range test, so it relies on
        // the RSA size identifiers lying next to each other between CM_RSA512 and CM_RSA3072.
        int live = 0;
        const CryptoManagerContext* cm = ctx_.cryptoContext;
        for (uint32_t i = 1; i < cm->vectorSize; ++i) {
            const KeyVectorEntry& e = cm->vector[i];
            if (e.inUse != 0 && e.algId >= CM_RSA512 && e.algId <= CM_RSA3072) ++live;
        }
        return live;
    }

private:
    // Starts out empty and is filled by the constructor. The storage is set up over image_.data(),
    // so image_ must not be resized once the constructor has run.
    SSCryptoContext ctx_ = {nullptr, nullptr, 0, 0};
    Bytes image_;
};

// One section entry, one symbol entry and one file entry, none with an address yet. The empty
// "Integrity" object has to be there: signing puts its strings into it and fails without it.
const char kConfig[] =
    R"({"Content":{"Symbol":{"static_memory":{"SymbolType":"Kernel","KSymbolType":"Section"},)"
    R"("start_kernel":{"SymbolType":"Kernel","KSymbolType":"Symbol"},)"
    R"("etc_passwd":{"SymbolType":"File","Path":"/etc/passwd"}}},"Integrity":{}})";

struct ToolRun {
    int rc;
    std::string console;
};

// policyGen over the static 64-bit fixture: configuration text in, output at
// outPath.
ToolRun runPolicyGen(MemoryStorage& storage, const std::string& config, const std::string& outPath)
{
    // The configuration gets a scratch directory of its own, apart from that of outPath, so a test
    // can list the output directory and find nothing there but what the tool left.
    std::string dir = ScratchDir();
    WriteText(dir + "/policy.conf", config);
    Options opt;
    opt.set('c', dir + "/policy.conf");
    opt.set('t', "kernel");
    opt.set('v', FixturePath("static_addr64"));
    opt.set('o', outPath);
    // Capture begins after the set-up and ends in the return statement, so console holds the
    // output of RunPolicyTool alone. The two calls must stay paired, because gtest allows one
    // stdout capture at a time.
    testing::internal::CaptureStdout();
    int rc = RunPolicyTool(opt.get(), storage.ctx());
    return ToolRun{rc, testing::internal::GetCapturedStdout()};
}

// Console lines after those of address resolution.
std::string signingLines(const std::string& console)
{
    std::string out;
    size_t at = 0;
    while (at < console.size()) {
        size_t end = console.find('\n', at);
        // A last line without a newline is taken up to the end of the text. For "ab", end becomes
        // 1, substr(0, 2) gives "ab", and at becomes 2, which stops the loop.
        if (end == std::string::npos) end = console.size() - 1;
        std::string line = console.substr(at, end - at + 1);
        if (line.find("ParseSymbol [") == std::string::npos) out += line;
        at = end + 1;
    }
    return out;
}

// What the crypto manager itself says to setting key (n then d).
int rsaSetKeyResult(const Bytes& key)
{
    // A separate manager is used, so asking for the code leaves no key behind in a storage under
    // test.
    CryptoManagerContext* cm = nullptr;
    EXPECT_EQ(CryptoManagerInit(&cm, CM_AES128, CM_CMAC, CM_SHA256, CM_RNG, CM_RSA2048, 0,
                                CRYPTO_KEYS_COUNT, CRYPTO_KEYS_COUNT, 0),
              0);
    uint32_t handle = 0;
    // The key must hold at least 512 bytes: n is read from the first 256 and d from the next 256.
    // The other components are passed as null with length 0.
    int rc = RsaSetKey(cm, &handle, key.data(), 256, nullptr, 0, key.data() + 256, 256, nullptr, 0,
                       nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
    CryptoManagerDeleteKey(cm, handle);
    CryptoManagerFinalize(cm);
    return rc;
}

// Builds the message that is really signed: the text and its terminating zero byte.
Bytes withZero(const std::string& text)
{
    Bytes b(text.begin(), text.end());
    b.push_back(0);
    return b;
}

TEST(SignPolicy, SignedFileVerifiesWithOpensslOverContentAndItsZeroByte)
{
    MemoryStorage storage;
    storage.putModelKeyAndCert();
    std::string out = ScratchDir() + "/policy.dat";
    ToolRun run = runPolicyGen(storage, kConfig, out);
    ASSERT_EQ(run.rc, 0) << run.console;
    // A successful run prints nothing beyond the address resolution lines.
    EXPECT_EQ(signingLines(run.console), "");
    EXPECT_EQ(storage.liveRsaKeys(), 0);

    Bytes file = ReadBytes(out);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.back(), 0) << "the file ends with its zero byte";
    SignedParts parts = ReadSignedParts(file);
    ASSERT_TRUE(parts.parsed);
    // The whole file is json-c's spaced form and one zero byte.
    EXPECT_EQ(file.size(), parts.spacedWhole.size() + 1);
    EXPECT_EQ(std::string(file.begin(), file.end() - 1), parts.spacedWhole);
    EXPECT_EQ(parts.cert, TestModelKey().certText);
    // An RSA-2048 signature is 256 bytes, and two hex digits for each byte make 512 characters;
    // the next check allows upper-case digits only.
    ASSERT_EQ(parts.signHex.size(), 512u);
    EXPECT_EQ(parts.signHex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // kConfig has no "StartAddress", so finding one shows that the addresses were resolved before
    // the content was signed.
    EXPECT_NE(parts.plainContent.find("\"StartAddress\""), std::string::npos);

    Bytes signature = FromHex(parts.signHex);
    EXPECT_TRUE(OpensslVerifies(TestModelKey().pubPem, withZero(parts.plainContent), signature));
    // The zero byte is part of the signed message.
    Bytes withoutZero(parts.plainContent.begin(), parts.plainContent.end());
    EXPECT_FALSE(OpensslVerifies(TestModelKey().pubPem, withoutZero, signature));
}

TEST(SignPolicy, TwoRunsSignTheSameContentAndReplaceTheOutput)
{
    MemoryStorage storage;
    storage.putModelKeyAndCert();
    std::string dir = ScratchDir();
    std::string first = dir + "/first.dat";
    std::string second = dir + "/second.dat";
    WriteText(second, "an older policy, to be replaced");
    // The mode is set explicitly so that the check at the end does not depend on the umask of the
    // test run.
    chmod(second.c_str(), 0640);
    ASSERT_EQ(runPolicyGen(storage, kConfig, first).rc, 0);
    ASSERT_EQ(runPolicyGen(storage, kConfig, second).rc, 0);
    SignedParts a = ReadSignedParts(ReadBytes(first));
    SignedParts b = ReadSignedParts(ReadBytes(second));
    // The contents are compared as text, while the signatures are not compared with each other;
    // the second one is verified against its own content.
    EXPECT_EQ(a.plainContent, b.plainContent);
    EXPECT_TRUE(
        OpensslVerifies(TestModelKey().pubPem, withZero(b.plainContent), FromHex(b.signHex)));
    struct stat st;
    ASSERT_EQ(stat(second.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "a replaced file keeps its mode";
}

TEST(SignPolicy, FailuresPrintTheirLineAndLeaveTheOutputAlone)
{
    const ModelKeyFiles& key = TestModelKey();
    const Bytes certBytes(key.certText.begin(), key.certText.end());
    // The key property has to be exactly 512 bytes, so one byte less and one byte more are both
    // tried.
    Bytes key511(key.modelKey.begin(), key.modelKey.end() - 1);
    Bytes key513 = key.modelKey;
    key513.push_back(0);
    const Bytes zeroKey(512, 0);
    // The code for an unusable key is asked of the crypto manager instead of being written down
    // here. It must not be 0, or the row that uses it would expect a successful run.
    const int zeroKeyRc = rsaSetKeyResult(zeroKey);
    ASSERT_NE(zeroKeyRc, 0);
    // The model key's modulus with another key's private exponent.
    std::string otherKey, otherCert;
    MakeRsaKeyAndCert(ScratchDir(), "other", 2048, &otherKey, &otherCert);
    Bytes mismatched = key.modelKey;
    Bytes other = ModelKeyBytes(otherKey);
    // Bytes 0 to 255 stay the model key's modulus and bytes 256 to 511 come from the other key.
    // Each half is well formed, so setting the key succeeds and the failure shows up in the
    // signing step.
    std::copy(other.begin() + 256, other.end(), mismatched.begin() + 256);
    std::string noIntegrity = kConfig;
    // Cutting before ,"Integrity" also drops the brace that closes the root, so one is added back
    // and the text stays valid JSON.
    noIntegrity = noIntegrity.substr(0, noIntegrity.find(",\"Integrity\"")) + "}";
    const std::string sign = "[QOR-TOOL] SignPolicy(ssCryptoCtx, &qorPolicy) returned ";
    // A zero byte inside the certificate would cut "Cert" short at it.
    Bytes certWithZero = certBytes;
    certWithZero[certWithZero.size() / 2] = 0;
    struct Row {
        const char* what;
        const Bytes* modelKey;  // null: no key property
        const Bytes* cert;      // null: no certificate property
        std::string config;
        bool missingFolder;
        int rc;
        std::string lines;
    };
    // Each row spoils one input and keeps the others good, so the expected line names the step
    // that failed. The last row signs successfully and fails on writing, which is why it lacks the
    // SignPolicy line. The pointers refer to the locals above, which outlive the rows.
    const std::vector<Row> rows = {
        {"no key", nullptr, &certBytes, kConfig, false, -1,
         "[QOR-TOOL] ReadModelKey error\n" + sign + "-1\n"},
        {"511-byte key", &key511, &certBytes, kConfig, false, -1,
         "[QOR-TOOL] ReadModelKey error\n" + sign + "-1\n"},
        {"513-byte key", &key513, &certBytes, kConfig, false, -1,
         "[QOR-TOOL] ReadModelKey error\n" + sign + "-1\n"},
        {"all-zero key", &zeroKey, &certBytes, kConfig, false, zeroKeyRc,
         "[QOR-TOOL] SetModelKey error\n" + sign + std::to_string(zeroKeyRc) + "\n"},
        {"mismatched private exponent", &mismatched, &certBytes, kConfig, false, -1,
         "[QOR-TOOL] SignPolicy error\n" + sign + "-1\n"},
        {"no certificate", &key.modelKey, nullptr, kConfig, false, -1000,
         "[QOR-TOOL] GetModelCert error\n" + sign + "-1000\n"},
        {"a zero byte inside the certificate", &key.modelKey, &certWithZero, kConfig, false, -1,
         "[QOR-TOOL] GetModelCert error\n" + sign + "-1\n"},
        {"no Integrity object", &key.modelKey, &certBytes, noIntegrity, false, -1,
         "[QOR-TOOL] QorPolicySetString error\n" + sign + "-1\n"},
        {"output in a missing folder", &key.modelKey, &certBytes, kConfig, true, -400,
         "[QOR-TOOL] [ERROR] File open Errer : -400\n"},
    };
    for (const Row& r : rows) {
        // A new storage for each row keeps properties and key handles of one row from reaching the
        // next.
        MemoryStorage storage;
        if (r.modelKey != nullptr) storage.put("QOR_Model_key", *r.modelKey);
        if (r.cert != nullptr) storage.put("QOR_Model_cert", *r.cert);
        std::string dir = ScratchDir();
        std::string out = r.missingFolder ? dir + "/missing/policy.dat" : dir + "/policy.dat";
        // Known old text makes an untouched output distinguishable from one that was truncated or
        // rewritten.
        if (!r.missingFolder) WriteText(out, "the previous policy");
        ToolRun run = runPolicyGen(storage, r.config, out);
        EXPECT_EQ(run.rc, r.rc) << r.what << "\n" << run.console;
        EXPECT_EQ(signingLines(run.console), r.lines) << r.what;
        EXPECT_EQ(storage.liveRsaKeys(), 0) << r.what << ": the key handle was not deleted";
        if (r.missingFolder) {
            EXPECT_NE(access(out.c_str(), F_OK), 0) << r.what;
        } else {
            EXPECT_EQ(ReadText(out), "the previous policy") << r.what;
        }
        // The -A option lists hidden names too, so a temporary file with a leading dot would be
        // seen. In the missing-folder row the listing must be empty, which also shows that the
        // folder was not created.
        std::string listing = RunCommand("ls -A '" + dir + "'");
        EXPECT_EQ(listing, r.missingFolder ? "" : "policy.dat\n")
            << r.what << ": a temporary file was left behind";
    }
}

}  // namespace

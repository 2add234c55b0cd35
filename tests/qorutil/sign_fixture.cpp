// sign_fixture: see sign_fixture.h.
#include "sign_fixture.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <stdlib.h>

#include "cryptomanagerApi.h"
#include "elf_test_support.h"

namespace {

// Single quotes make a path with spaces one shell word. The text must hold no single quote of its
// own, which would end the quoting early.
std::string sh(const std::string& s) { return "'" + s + "'"; }

// Both builds come from one source and differ only in the SECOND_BUILD macro and the output name,
// so they can lie side by side in the scratch folder. A failed compile is recorded as a test
// failure and the path is returned all the same.
std::string buildImage(bool second)
{
    std::string out = ScratchDir() + (second ? "/second_vmlinux" : "/first_vmlinux");
    // -static with -no-pie and -fno-pic gives the image fixed link-time addresses, as a kernel
    // has. -nostdlib leaves out the startup code that defines the usual entry point, so the linker
    // is told to enter at start_kernel.
    std::string command =
        "gcc -O1 -ffreestanding -nostdlib -static -no-pie -fno-pic -fno-toplevel-reorder "
        "-Wl,-e,start_kernel " +
        std::string(second ? "-DSECOND_BUILD " : "") + "-o " + sh(out) + " " +
        sh(std::string(QOR_QORUTIL_FIXTURES) + "/two_builds.c");
    EXPECT_EQ(ShellStatus(command), 0) << command;
    return out;
}

// The public key as the crypto manager takes it: e then n, 256 bytes each.
Bytes publicBlock(const std::string& pubPem)
{
    FILE* f = fopen(pubPem.c_str(), "r");
    // A file that cannot be opened gives a null key, which the check below reports instead of
    // crashing here.
    EVP_PKEY* key = f != nullptr ? PEM_read_PUBKEY(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) fclose(f);
    Bytes block(512, 0);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // BN_bn2binpad fills with zero bytes on the left and returns the padded length, so the
    // exponent 65537 becomes 253 zero bytes and then 01 00 01. The && chain stops at the first
    // failure, so no null number is converted.
    EXPECT_TRUE(key != nullptr && EVP_PKEY_get_bn_param(key, "n", &n) == 1 &&
                EVP_PKEY_get_bn_param(key, "e", &e) == 1 &&
                BN_bn2binpad(e, block.data(), 256) == 256 &&
                BN_bn2binpad(n, block.data() + 256, 256) == 256);
    // These free functions accept null, so the clean-up also holds after a chain that stopped
    // early.
    BN_free(n);
    BN_free(e);
    EVP_PKEY_free(key);
    return block;
}

// QorTool's own verifier: the crypto manager's RSASSA-PSS (SHA-256) check.
bool cryptoManagerVerifies(const Bytes& message, const Bytes& signature)
{
    unsigned char digest[32];
    unsigned int len = 0;
    // RsaVerify takes the digest and not the message, so the hashing is done here with OpenSSL.
    EVP_Digest(message.data(), message.size(), digest, &len, EVP_sha256(), nullptr);
    CryptoManagerContext* ctx = nullptr;
    if (CryptoManagerInit(&ctx, CM_AES128, CM_CMAC, CM_SHA256, CM_RNG, CM_RSA2048, 0, 4, 4, 0) != 0)
        return false;
    uint32_t pub = 0;
    Bytes block = publicBlock(TestModelKey().pubPem);
    // RsaSetPublicPart has to fill pub before RsaVerify uses it, and && keeps that order. The
    // result is stored so that the context is finalized on success and on failure alike.
    bool ok = RsaSetPublicPart(ctx, &pub, block.data(), 512) == 0 &&
              RsaVerify(ctx, pub, CM_RSASSA_PSS_SHA256, digest, 32, signature.data(),
                        static_cast<uint32_t>(signature.size())) == 0;
    CryptoManagerFinalize(ctx);
    return ok;
}

}  // namespace

ProcessResult Qorutil(const std::vector<std::string>& args, const std::string& cwd)
{
    return RunProcess(QORUTIL_PATH, args, cwd);
}

std::string QorTool(const std::vector<std::string>& args, const std::string& cwd)
{
    ProcessResult r = RunProcess(QORTOOL_PATH, args, cwd);
    // This status says nothing about success, so callers must look for the success text in the
    // returned output, as StorageWithModelKey does.
    EXPECT_EQ(r.exitStatus, 0);
    return r.out;
}

const std::string& FirstBuild()
{
    // The local static is initialized on the first call only; later calls return the same path
    // without running gcc again.
    static const std::string path = buildImage(false);
    return path;
}

const std::string& SecondBuild()
{
    static const std::string path = buildImage(true);
    return path;
}

std::string TwoBuildsConfig()
{
    // Two sections, four symbols, one file and one LKM entry: the tests of sign expect exactly
    // these counts in its output, so an entry added here changes them. Tests also replace parts of
    // this text literally, spacing included.
    return R"({"Content":{"Symbol":{)"
           R"("static_memory":{"SymbolType":"Kernel","KSymbolType":"Section"},)"
           R"(".bss":{"SymbolType":"Kernel","KSymbolType":"Section"},)"
           R"("jiffies":{"SymbolType":"Kernel","KSymbolType":"Symbol"},)"
           R"("loops_per_jiffy":{"SymbolType":"Kernel","KSymbolType":"Symbol"},)"
           R"("linux_banner":{"SymbolType":"Kernel","KSymbolType":"Symbol"},)"
           R"("start_kernel":{"SymbolType":"Kernel","KSymbolType":"Symbol"},)"
           R"("etc_passwd":{"SymbolType":"File","Path":"/etc/passwd"},)"
           R"("lkm":{"SymbolType":"LKM","KSymbolType":"LKM","Period":"60"}}},)"
           R"("Integrity":{}})";
}

std::string StorageWithModelKey(const std::string& dir)
{
    std::string storage = dir + "/ss_policy.dat";
    std::string console = QorTool({"ssGen", "-o", storage});
    EXPECT_NE(console.find("SecureStorage create success"), std::string::npos) << console;
    const ModelKeyFiles& model = TestModelKey();
    ProcessResult r =
        Qorutil({"import-key", "-p", storage, "--key", model.keyPem, "--cert", model.certPem});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return storage;
}

const TestToken& SoftHsmToken()
{
    static TestToken token;
    if (!token.module.empty()) return token;
    const std::string dir = ScratchDir();
    const ModelKeyFiles& model = TestModelKey();
    const std::string conf = dir + "/softhsm2.conf";
    EXPECT_EQ(ShellStatus("mkdir -p " + sh(dir + "/tokens")), 0);
    WriteText(conf, "directories.tokendir = " + dir +
                        "/tokens\nobjectstore.backend = file\n"
                        "log.level = ERROR\n");
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    token.module = "/usr/lib/softhsm/libsofthsm2.so";
    token.pinFile = dir + "/pin";
    token.wrongPinFile = dir + "/wrong-pin";
    WriteText(token.pinFile, "4321\n");
    WriteText(token.wrongPinFile, "9999\n");
    chmod(token.pinFile.c_str(), 0600);
    chmod(token.wrongPinFile.c_str(), 0600);
    const std::string der = dir + "/cert.der";
    const std::vector<std::string> steps = {
        "softhsm2-util --init-token --free --label qor-test --so-pin 87654321 --pin 4321",
        "softhsm2-util --import " + sh(model.keyPem) +
            " --token qor-test --label model --id a1b2 --pin 4321",
        "openssl x509 -in " + sh(model.certPem) + " -outform DER -out " + sh(der),
        "pkcs11-tool --module " + token.module +
            " --token-label qor-test --login --pin 4321 "
            "--write-object " +
            sh(der) + " --type cert --id a1b2 --label model",
    };
    for (const std::string& step : steps) EXPECT_EQ(ShellStatus(step + " > /dev/null"), 0) << step;
    token.keyUri = "pkcs11:token=qor-test;id=%a1%b2;type=private";
    return token;
}

std::string WithoutSignature(const Bytes& file)
{
    std::string text(file.begin(), file.end());
    size_t at = text.find("\"Sign\": \"");
    // The searched text is 9 characters long, so erasing starts at the first hex digit, and 512
    // digits are the 256 signature bytes. The key and its quotes stay; a file without the key
    // comes back unchanged.
    if (at != std::string::npos) text.erase(at + 9, 512);
    return text;
}

void ExpectSignedPolicy(const std::string& path, const std::string& what)
{
    SCOPED_TRACE(what);
    Bytes file = ReadBytes(path);
    // This returns early on an empty file, for which back() and end() - 1 below would be
    // undefined.
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.back(), 0) << "no final zero byte";
    SignedParts parts = ReadSignedParts(file);
    ASSERT_TRUE(parts.parsed);
    std::string whole(file.begin(), file.end() - 1);
    EXPECT_EQ(whole, parts.spacedWhole) << "not json-c's spaced form of the document";
    ASSERT_EQ(parts.signHex.size(), 512u);
    EXPECT_EQ(parts.signHex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(parts.cert, TestModelKey().certText);
    Bytes message(parts.plainContent.begin(), parts.plainContent.end());
    // The signature covers the zero byte too, so both verifiers need it in the message.
    message.push_back(0);
    Bytes signature = FromHex(parts.signHex);
    EXPECT_TRUE(OpensslVerifies(TestModelKey().pubPem, message, signature)) << "openssl";
    EXPECT_TRUE(cryptoManagerVerifies(message, signature)) << "the crypto manager";
    ProcessResult v = Qorutil({"verify", "--ca", TestModelKey().certPem, path});
    EXPECT_EQ(v.exitStatus, 0) << v.out << v.err;
}

SymbolRange SymbolIn(const std::string& image, const std::string& name)
{
    SymbolRange r;
    for (const ReadelfSymbol& s : UniquelyNamedSymbols(image, ".symtab")) {
        if (s.name != name) continue;
        r.value = s.value;
        r.size = s.size;
        // This flag tells a missing symbol from one whose value and size are really 0.
        r.found = true;
    }
    return r;
}

std::string Hex16(unsigned long long value)
{
    // Sixteen digits and the terminator: 0xABC gives 0000000000000ABC.
    char text[17];
    snprintf(text, sizeof text, "%016llX", value);
    return text;
}

// RSA and DH operations of the crypto manager. Keys come from libcrypto and
// signatures and ciphertexts are checked with the stock openssl command line.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <fstream>

#include "crypto_test_support.h"
#include "orvane.h"
#include "wrapperContext.h"

namespace {

// Key components as big-endian byte strings, filled once per suite from libcrypto and then fed to
// RsaSetKey and to the comparisons. For the 2048-bit key n and d are 256 bytes and the five CRT
// values 128 bytes, zero-padded on the left; e has its minimal length, which is 3 bytes for the
// exponent 65537.
struct RsaParts {
    Bytes n, e, d, p, q, dmp1, dmq1, iqmp;
};

// Reads one big number of the key as bytes. A positive len gives exactly that many bytes with
// leading zeros, which the literal sizes in Import depend on; len 0 gives the shortest form. The
// checks are EXPECT_ because ASSERT_ needs a function that returns void.
Bytes BnParam(EVP_PKEY* pkey, const char* name, int len)
{
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1) << name;
    Bytes out(len > 0 ? (size_t)len : (size_t)BN_num_bytes(bn));
    BN_bn2binpad(bn, out.data(), (int)out.size());
    // libcrypto allocated the number, so it is released here, and wiped first since it may be d or
    // a prime.
    BN_clear_free(bn);
    return out;
}

// Replaces an existing file of the same name. The stream closes when the function returns, so the
// openssl process started next sees the whole content.
void WriteFile(const std::string& path, const unsigned char* data, size_t len)
{
    std::ofstream out(path, std::ios::binary);
    out.write((const char*)data, (std::streamsize)len);
}

// A file that cannot be opened comes back as an empty byte string, so a comparison with the
// expected text fails instead of the read.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Zero means that openssl ran and exited with success. A missing tool gives a nonzero status just
// like a refused signature, so an expected refusal proves something only next to a case that
// openssl accepts.
int RunOpenssl(const std::string& args)
{
    std::string cmd = "openssl " + args + " >/dev/null 2>&1";
    return system(cmd.c_str());
}

// A PEM public key built from the public key block (e, then n).
void WritePublicPem(const std::string& path, const Bytes& block)
{
    // The block has two fields of equal size: for 512 bytes, e is in bytes 0 to 255 and n in bytes
    // 256 to 511. The zeros in front of e vanish in the conversion to a number.
    size_t half = block.size() / 2;
    BIGNUM* e = BN_bin2bn(block.data(), (int)half, nullptr);
    BIGNUM* n = BN_bin2bn(block.data() + half, (int)half, nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    // The builder refers to n and e until this call, which makes the parameter array from them, so
    // both numbers must stay alive up to here.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    // A failed ASSERT_ leaves only this helper and not the calling test.
    ASSERT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params), 1);
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_PUBKEY(f, pkey);
    fclose(f);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(e);
    BN_free(n);
}

// Fixture whose key pair is made once per suite and shared by its tests through static members,
// because generating 2048-bit keys is slow. The same key exists in two shapes: parts_ for imports
// into the crypto manager, and pub.pem and priv.pem for the openssl command line. That is what
// lets either side check the other.
class RsaTest : public ToolContextTest {
protected:
    // googletest calls this again for a suite derived from this fixture, so such a suite gets a
    // directory string and key pair of its own in the static members after the previous suite has
    // deleted its pair.
    static void SetUpTestSuite()
    {
        dir_ = new std::string(ScratchDir());
        parts_ = new RsaParts();
        EVP_PKEY* pkey = EVP_RSA_gen(2048);
        ASSERT_NE(pkey, nullptr);
        parts_->n = BnParam(pkey, OSSL_PKEY_PARAM_RSA_N, 256);
        // Length 0 asks for the shortest form of e; tests that build a public block add the
        // leading zeros themselves.
        parts_->e = BnParam(pkey, OSSL_PKEY_PARAM_RSA_E, 0);
        parts_->d = BnParam(pkey, OSSL_PKEY_PARAM_RSA_D, 256);
        parts_->p = BnParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, 128);
        parts_->q = BnParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, 128);
        parts_->dmp1 = BnParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, 128);
        parts_->dmq1 = BnParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, 128);
        parts_->iqmp = BnParam(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 128);
        FILE* f = fopen((*dir_ + "/pub.pem").c_str(), "w");
        PEM_write_PUBKEY(f, pkey);
        fclose(f);
        f = fopen((*dir_ + "/priv.pem").c_str(), "w");
        // Written without a cipher, so that pkeyutl can read the key without asking for a
        // passphrase.
        PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
        EVP_PKEY_free(pkey);
    }
    static void TearDownTestSuite()
    {
        delete parts_;
        delete dir_;
    }

    static std::string Path(const std::string& name) { return *dir_ + "/" + name; }

    // The sets of components a private key is imported from: modulus and private exponent alone,
    // the same with the public exponent, and everything including the primes and CRT values.
    enum KeyForm { N_AND_D, N_E_D, FULL_CRT };

    // Imports the suite's key in the given form and returns its handle. Components that the form
    // leaves out are passed as a null pointer with length 0. The caller deletes the handle if it
    // imports in a loop.
    uint32_t Import(KeyForm form)
    {
        const RsaParts& k = *parts_;
        uint32_t h = 0;
        // For example, N_E_D gives withE true and crt false, so e is passed and all five CRT
        // arguments are null.
        bool withE = form != N_AND_D, crt = form == FULL_CRT;
        int rc =
            RsaSetKey(ctx_, &h, k.n.data(), 256, withE ? k.e.data() : nullptr,
                      withE ? (uint32_t)k.e.size() : 0, k.d.data(), 256, crt ? k.p.data() : nullptr,
                      crt ? 128 : 0, crt ? k.q.data() : nullptr, crt ? 128 : 0,
                      crt ? k.dmp1.data() : nullptr, crt ? 128 : 0, crt ? k.dmq1.data() : nullptr,
                      crt ? 128 : 0, crt ? k.iqmp.data() : nullptr, crt ? 128 : 0);
        EXPECT_EQ(rc, 0);
        return h;
    }

    // SHA-256 of the text, computed by the crypto manager. RsaSign and the openssl command both
    // receive these 32 bytes as they are, so neither hashes the text again.
    Bytes Digest(const std::string& text)
    {
        Bytes out(32);
        EXPECT_EQ(HashWithAlg(ctx_, CM_SHA256, (const unsigned char*)text.data(),
                              (uint32_t)text.size(), out.data()),
                  0);
        return out;
    }

    // Signs with the given padding and returns the full 256 bytes. sigLen goes in as 0 and success
    // is still expected: RsaSign uses it for output only here, so the buffer must have room for a
    // whole modulus.
    Bytes Sign(uint32_t h, const Bytes& digest, int32_t padding = CM_RSASSA_PSS_SHA256)
    {
        Bytes sig(256, 0xEE);
        uint32_t sigLen = 0;
        EXPECT_EQ(
            RsaSign(ctx_, h, padding, digest.data(), (uint32_t)digest.size(), sig.data(), &sigLen),
            0);
        EXPECT_EQ(sigLen, 256u);
        return sig;
    }

    // The openssl command line as the judge of a PSS-SHA256 signature.
    bool OpensslVerifies(const std::string& pubPem, const Bytes& digest, const Bytes& sig)
    {
        // The file names are fixed, so each call overwrites the files of the call before.
        WriteFile(Path("digest.bin"), digest.data(), digest.size());
        WriteFile(Path("sig.bin"), sig.data(), sig.size());
        // The salt length is fixed at 32 bytes, so the judge accepts a signature only if RsaSign
        // used a salt as long as the SHA-256 digest. Signatures made with the other PSS paddings
        // cannot be judged with these options.
        return RunOpenssl("pkeyutl -verify -pubin -inkey " + pubPem + " -in " + Path("digest.bin") +
                          " -sigfile " + Path("sig.bin") +
                          " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32"
                          " -pkeyopt digest:sha256") == 0;
    }

    static RsaParts* parts_;
    static std::string* dir_;
};

RsaParts* RsaTest::parts_ = nullptr;
std::string* RsaTest::dir_ = nullptr;

TEST_F(RsaTest, ModulusAndPrivateExponentKeySignsForOpenssl)
{
    uint32_t h = Import(N_AND_D);
    // RSA entries come first in the key table and index 0 is not handed out, so the first import
    // into a fresh context gets handle 1.
    EXPECT_EQ(h, 1u);
    Bytes digest = Digest("{\"Content\":\"policy\"}");
    Bytes sig = Sign(h, digest);
    EXPECT_TRUE(OpensslVerifies(Path("pub.pem"), digest, sig));
    sig[100] ^= 1;
    EXPECT_FALSE(OpensslVerifies(Path("pub.pem"), digest, sig)) << "the judge must see a fault";
}

// Runs each private key form against one public key that was imported separately, so that signing
// and verifying never share a record.
TEST_F(RsaTest, EveryKeyFormSignsAndVerifies)
{
    Bytes digest = Digest("message");
    uint32_t pub = 0;
    Bytes block(2 * 256);
    // RsaSetPublicPart takes two fields of 256 bytes. With a 3-byte exponent this gives 253 zeros,
    // then e, then the 256 bytes of n: 512 in total.
    block.assign(256 - parts_->e.size(), 0);
    block.insert(block.end(), parts_->e.begin(), parts_->e.end());
    block.insert(block.end(), parts_->n.begin(), parts_->n.end());
    ASSERT_EQ(RsaSetPublicPart(ctx_, &pub, block.data(), 512), 0);
    for (KeyForm form : {N_AND_D, N_E_D, FULL_CRT}) {
        SCOPED_TRACE(form);
        uint32_t h = Import(form);
        for (int32_t padding : {CM_RSASSA_PSS_SHA256, CM_RSASSA_PSS_SHA160, CM_RSASSA_PSS}) {
            Bytes sig = Sign(h, digest, padding);
            EXPECT_EQ(RsaVerify(ctx_, pub, padding, digest.data(), 32, sig.data(), 256), 0);
            // A signature is a big-endian number, so this changes it by just 64. It stays below
            // the modulus except with negligible chance, and the refusal comes from the padding
            // check, not from the size of the number.
            sig[255] ^= 0x40;
            EXPECT_EQ(ORVN_ERR_SIGNATURE,
                      RsaVerify(ctx_, pub, padding, digest.data(), 32, sig.data(), 256));
        }
        // A fresh signature is needed, because those made in the loop were damaged on purpose. It
        // uses the default SHA-256 padding, the one OpensslVerifies is set up for.
        Bytes sig = Sign(h, digest);
        EXPECT_TRUE(OpensslVerifies(Path("pub.pem"), digest, sig));
        Bytes other = Digest("other message");
        EXPECT_EQ(ORVN_ERR_SIGNATURE,
                  RsaVerify(ctx_, pub, CM_RSASSA_PSS_SHA256, other.data(), 32, sig.data(), 256));
        EXPECT_EQ(ORVN_ERR_SIGNATURE,
                  RsaVerify(ctx_, pub, CM_RSASSA_PSS_SHA160, digest.data(), 32, sig.data(), 256))
            << "the padding's hash is part of the scheme";
        CryptoManagerDeleteKey(ctx_, h);
    }
}

TEST_F(RsaTest, PublicPartIsExponentThenModulus)
{
    uint32_t h = 0;
    ASSERT_EQ(RsaGenerateKey(ctx_, &h), 0);
    EXPECT_EQ(h, 1u);
    // The 8 extra bytes are a guard: byte 512 must still be 0xEE after the export.
    Bytes block(512 + 8, 0xEE);
    uint32_t len = 0;
    ASSERT_EQ(RsaGetPublicPart(ctx_, h, block.data(), &len), 0);
    EXPECT_EQ(len, 512u);
    // The exponent 65537 is 010001 in hex. A field of 256 bytes has 512 hex digits, so 506 zeros
    // come before those six.
    EXPECT_EQ(ToHex(block.data(), 256), std::string(506, '0') + "010001");
    EXPECT_EQ(block[512], 0xEE);
    // The guard has to go before the block is used again: WritePublicPem splits at half the size,
    // and 520 bytes would put the split at 260 instead of 256.
    block.resize(512);

    uint32_t pub = 0;
    ASSERT_EQ(RsaSetPublicPart(ctx_, &pub, block.data(), 512), 0);
    Bytes again(512);
    ASSERT_EQ(RsaGetPublicPart(ctx_, pub, again.data(), &len), 0);
    EXPECT_EQ(ToHex(again), ToHex(block));

    Bytes digest = Digest("generated");
    Bytes sig = Sign(h, digest);
    EXPECT_EQ(RsaVerify(ctx_, pub, CM_RSASSA_PSS_SHA256, digest.data(), 32, sig.data(), 256), 0);
    // Export and import would still agree with each other if both swapped the two fields. Building
    // a PEM key from the block and letting openssl verify with it fixes the order as exponent,
    // then modulus.
    WritePublicPem(Path("gen.pem"), block);
    EXPECT_TRUE(OpensslVerifies(Path("gen.pem"), digest, sig));

    // A key imported without its exponent has no public block to give.
    uint32_t nd = Import(N_AND_D);
    EXPECT_EQ(RsaGetPublicPart(ctx_, nd, again.data(), &len), CM_ERROR_FAILED);
}

// A signature whose number is small must still fill 256 bytes; a conversion to the shortest form
// would give 255. Such values cannot be asked for, so the test signs different digests until one
// turns up.
TEST_F(RsaTest, SignatureWithLeadingZeroKeepsTheFullLength)
{
    uint32_t h = Import(FULL_CRT);
    // At least about 1 signature in 256 starts with a zero byte. The chance of seeing none in 4000
    // attempts is roughly (255/256)^4000, below one in a million.
    for (int i = 0; i < 4000; i++) {
        Bytes digest = Digest("attempt " + std::to_string(i));
        Bytes sig = Sign(h, digest);
        if (sig[0] != 0) continue;
        EXPECT_TRUE(OpensslVerifies(Path("pub.pem"), digest, sig));
        return;
    }
    FAIL() << "no signature with a leading zero byte in 4000 attempts";
}

struct PaddingCase {
    const char* name;
    int32_t padding;
    const char* opensslOpts;  // decryption options of the judge, or null
};

// For the two OAEP entries with a named hash, the OAEP hash and the MGF1 hash are both set to it.
// OaepDefault names neither, so the judge falls back on openssl's default, SHA-1, and
// CM_RSAES_OAEP has to mean the same.
const PaddingCase kPaddings[] = {
    {"Pkcs15", CM_RSAES_PKCS15, "-pkeyopt rsa_padding_mode:pkcs1"},
    {"OaepSha1", CM_RSAES_OAEP_SHA160,
     "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1"},
    {"OaepSha256", CM_RSAES_OAEP_SHA256,
     "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"},
    {"OaepDefault", CM_RSAES_OAEP, "-pkeyopt rsa_padding_mode:oaep"},
};

// Each ciphertext is decrypted twice, by the crypto manager and by openssl with priv.pem. N_AND_D
// is left out because encryption needs the public exponent.
TEST_F(RsaTest, EncryptionRoundTripsAndOpensslDecrypts)
{
    const std::string text = "a 32-byte content key, or so....";
    for (const PaddingCase& c : kPaddings) {
        for (KeyForm form : {N_E_D, FULL_CRT}) {
            SCOPED_TRACE(std::string(c.name) + (form == FULL_CRT ? " crt" : " plain"));
            uint32_t h = Import(form);
            Bytes ct(256);
            uint32_t ctLen = 0;
            ASSERT_EQ(RsaEncrypt(ctx_, h, c.padding, (const unsigned char*)text.data(),
                                 (uint32_t)text.size(), ct.data(), &ctLen),
                      0);
            EXPECT_EQ(ctLen, 256u);
            Bytes pt(256, 0);
            // RsaDecrypt reads this as the capacity of pt and replaces it with the length of the
            // text, unlike the output-only length of RsaEncrypt.
            uint32_t ptLen = 256;
            ASSERT_EQ(RsaDecrypt(ctx_, h, c.padding, ct.data(), ctLen, pt.data(), &ptLen), 0);
            EXPECT_EQ(std::string(pt.begin(), pt.begin() + ptLen), text);

            WriteFile(Path("ct.bin"), ct.data(), ct.size());
            ASSERT_EQ(RunOpenssl("pkeyutl -decrypt -inkey " + Path("priv.pem") + " -in " +
                                 Path("ct.bin") + " -out " + Path("pt.bin") + " " + c.opensslOpts),
                      0);
            Bytes judged = ReadFile(Path("pt.bin"));
            EXPECT_EQ(std::string(judged.begin(), judged.end()), text);
            // There are four paddings and two key forms. Deleting the key each time keeps the
            // eight imports from holding eight entries of the key table at once.
            CryptoManagerDeleteKey(ctx_, h);
        }
    }
}

TEST_F(RsaTest, DecryptionRespectsTheOutputCapacity)
{
    uint32_t h = Import(FULL_CRT);
    const unsigned char text[40] = {7};
    Bytes ct(256);
    uint32_t ctLen = 0;
    ASSERT_EQ(RsaEncrypt(ctx_, h, CM_RSAES_OAEP_SHA256, text, 40, ct.data(), &ctLen), 0);
    Bytes pt(48, 0xEE);
    // One byte less than the 40-byte text needs, so the length can be judged only once the padding
    // has been removed.
    uint32_t ptLen = 39;
    EXPECT_EQ(ORVN_ERR_LENGTH,
              RsaDecrypt(ctx_, h, CM_RSAES_OAEP_SHA256, ct.data(), ctLen, pt.data(), &ptLen));
    EXPECT_EQ(pt[0], 0xEE) << "nothing is written when the text does not fit";
    // OAEP carries its own integrity check, so one changed ciphertext bit makes decryption fail
    // instead of yielding other text. The capacity is set again below because the refused call may
    // have changed ptLen.
    ct[10] ^= 1;
    ptLen = 48;
    EXPECT_EQ(ORVN_ERR_CRYPTO,
              RsaDecrypt(ctx_, h, CM_RSAES_OAEP_SHA256, ct.data(), ctLen, pt.data(), &ptLen));
    // A message too long for the padding is refused.
    Bytes big(256, 1);
    // PKCS #1 v1.5 uses at least 11 bytes of the 256-byte block, which leaves 245 for the text;
    // 250 is 5 too many.
    EXPECT_EQ(ORVN_ERR_LENGTH,
              RsaEncrypt(ctx_, h, CM_RSAES_PKCS15, big.data(), 250, ct.data(), &ctLen));
    // Signature paddings do not encrypt, encryption paddings do not sign.
    EXPECT_EQ(ORVN_ERR_UNSUPPORTED,
              RsaEncrypt(ctx_, h, CM_RSASSA_PSS_SHA256, text, 40, ct.data(), &ctLen));
    uint32_t sigLen = 0;
    EXPECT_EQ(ORVN_ERR_UNSUPPORTED,
              RsaSign(ctx_, h, CM_RSAES_OAEP_SHA256, text, 32, ct.data(), &sigLen));
}

// RsaCheckKey signs with its first key and verifies with its second. A private key therefore
// matches itself and its public part, another pair fails in the verify step, and a public key in
// first place fails before anything can be verified.
TEST_F(RsaTest, CheckKeyPassesForAPairOnly)
{
    uint32_t a = 0, b = 0;
    ASSERT_EQ(RsaGenerateKey(ctx_, &a), 0);
    ASSERT_EQ(RsaGenerateKey(ctx_, &b), 0);
    EXPECT_EQ(RsaCheckKey(ctx_, a, a), 0);
    Bytes block(512);
    uint32_t len = 0;
    ASSERT_EQ(RsaGetPublicPart(ctx_, a, block.data(), &len), 0);
    uint32_t aPub = 0;
    ASSERT_EQ(RsaSetPublicPart(ctx_, &aPub, block.data(), len), 0);
    EXPECT_EQ(RsaCheckKey(ctx_, a, aPub), 0);
    // Capture starts here, so the RsaVerify line searched for below can come only from the call
    // with the mismatched pair.
    LogCapture log;
    EXPECT_EQ(ORVN_ERR_SIGNATURE, RsaCheckKey(ctx_, a, b));
    EXPECT_TRUE(log.Contains("RsaVerify(")) << log.Text();
    EXPECT_EQ(ORVN_ERR_STATE, RsaCheckKey(ctx_, aPub, a)) << "a public key cannot sign";
}

TEST_F(RsaTest, OperationsCheckArgumentsAndKeys)
{
    unsigned char aesBytes[16] = {0}, buf[256];
    uint32_t aes = 0, len = 0;
    ASSERT_EQ(AesSetKey(ctx_, &aes, aesBytes, 16), 0);
    {
        LogCapture log;
        EXPECT_EQ(RsaEncrypt(ctx_, aes, CM_RSAES_PKCS15, aesBytes, 16, buf, &len),
                  CM_ERROR_INVALID_KEY);
        // The AES key sits at handle 6 with algorithm id 9, while the context expects 35 for its
        // RSA keys. A handle that is in use is still refused if its record is of another kind.
        EXPECT_TRUE(log.Contains("Invalid algId(9) for key(6). Wait for 35."));
        EXPECT_TRUE(log.Contains("checkKey(cmCtx, key, cmCtx->m_RsaAlgId) returned -3017"));
    }
    // The calls run while the array is built, before the loop looks at their results. Handle 1
    // holds no key yet, so getting QOR_ERROR_NULL_PARAMETER and not CM_ERROR_INVALID_KEY shows
    // that null arguments are checked before the key.
    struct Case {
        int rc;
        const char* name;
    } cases[] = {
        {RsaSign(ctx_, 1, CM_RSASSA_PSS_SHA256, nullptr, 32, buf, &len), "hash"},
        {RsaVerify(ctx_, 1, CM_RSASSA_PSS_SHA256, buf, 32, nullptr, 256), "sign"},
        {RsaDecrypt(ctx_, 1, CM_RSAES_PKCS15, nullptr, 256, buf, &len), "input"},
        {RsaSetKey(ctx_, nullptr, buf, 256, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                   0, nullptr, 0, nullptr, 0),
         "key"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rc, QOR_ERROR_NULL_PARAMETER) << c.name;
    // The one entry in use is the AES key set at the top.
    EXPECT_EQ(InUse(), 1u) << "a null argument takes no entry";

    // The modulus is required, and no component may exceed the modulus size.
    uint32_t h = 0;
    EXPECT_EQ(RsaSetKey(ctx_, &h, nullptr, 0, nullptr, 0, buf, 256, nullptr, 0, nullptr, 0, nullptr,
                        0, nullptr, 0, nullptr, 0),
              QOR_ERROR_NULL_PARAMETER);
    // The handle is stored before the missing modulus is noticed, so h is 1 although the import
    // failed. A nonzero handle is no sign of success; callers must look at the return code.
    EXPECT_EQ(h, 1u);
    // One byte more than the 256-byte modulus size of this context.
    Bytes tooLong(257, 1);
    EXPECT_EQ(RsaSetKey(ctx_, &h, tooLong.data(), 257, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                        0, nullptr, 0, nullptr, 0, nullptr, 0),
              CM_ERROR_FAILED);
    EXPECT_EQ(checkKey(ctx_, h, CM_RSA), CM_ERROR_INVALID_KEY) << "a failed import frees its entry";
}

TEST_F(RsaTest, ErasedRsaKeyKeepsNoPrivateDigits)
{
    uint32_t h = Import(FULL_CRT);
    // The pointer is used again after CryptoManagerDeleteKey. That works only while deletion
    // clears the record in place and leaves its memory allocated to the context.
    ORVN_RSAContext* rsa = ctx_->vector[h].value.rsa->rsaKey;
    Bytes d(256);
    ASSERT_EQ(ORVN_I2OSP(&rsa->d, 256, d.data()), 0);
    EXPECT_EQ(ToHex(d), ToHex(parts_->d));
    ASSERT_EQ(CryptoManagerDeleteKey(ctx_, h), 0);
    EXPECT_EQ(rsa->d.length, 0u);
    EXPECT_EQ(rsa->n.length, 0u);
    // Deletion sets the length to 0, and a number of length 0 would convert to zeros whatever its
    // words hold. Stretching the length over the whole capacity brings the remaining words into
    // the conversion.
    rsa->d.length = rsa->capacityWords;  // look at the digits left behind
    ASSERT_EQ(ORVN_I2OSP(&rsa->d, 256, d.data()), 0);
    // Back to the erased state, so that the fixture's clean-up finds the record as deletion left
    // it.
    rsa->d.length = 0;
    EXPECT_NE(ToHex(d), ToHex(parts_->d));
}

// Works on the key records directly, below the handle functions. The serialised form is a 4-byte
// flag word followed by the present components, each in a field as wide as the modulus.
class RsaSerialiseTest : public RsaTest {
protected:
    WrRsaKey* Record(uint32_t h) { return ctx_->vector[h].value.rsa; }
    // wrRsaSerialize allocates the buffer and the caller owns it. The bytes can include private
    // components, so they are wiped before the buffer is freed.
    Bytes Serialise(uint32_t h)
    {
        unsigned char* out = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(wrRsaSerialize(&ctx_->wrapper, Record(h), &out, &len), 0);
        Bytes b(out, out + len);
        OPENSSL_cleanse(out, len);
        free(out);
        return b;
    }
    // Copies the word in the byte order of the machine; memcpy avoids an unaligned read.
    static uint32_t Flags(const Bytes& b)
    {
        uint32_t f = 0;
        memcpy(&f, b.data(), 4);
        return f;
    }
};

TEST_F(RsaSerialiseTest, FlagsAndLengthsFollowThePresentComponents)
{
    Bytes full = Serialise(Import(FULL_CRT));
    // Bits 5 to 12 mark eight components and the low bits hold size code 3, for k = 256: 0x1FE0 +
    // 3. CRT values also take 256 bytes each, so the total is 4 + 8 * 256 = 2052.
    EXPECT_EQ(Flags(full), 0x1FE3u);
    EXPECT_EQ(full.size(), 2052u);
    EXPECT_EQ(ToHex(full.data() + 4, 256), ToHex(parts_->n));
    // The private exponent is the third field, so it starts at byte 4 + 2 * 256 = 516.
    EXPECT_EQ(ToHex(full.data() + 4 + 2 * 256, 256), ToHex(parts_->d));

    uint32_t pub = 0;
    Bytes block(256 - parts_->e.size(), 0);
    block.insert(block.end(), parts_->e.begin(), parts_->e.end());
    block.insert(block.end(), parts_->n.begin(), parts_->n.end());
    ASSERT_EQ(RsaSetPublicPart(ctx_, &pub, block.data(), 512), 0);
    Bytes ne = Serialise(pub);
    // Only two component bits are left, 0x20 and 0x40, plus size code 3.
    EXPECT_EQ(Flags(ne), 0x63u);
    EXPECT_EQ(ne.size(), 4u + 2 * 256);

    EXPECT_EQ(wrRsaSerialize(&ctx_->wrapper, Record(pub), nullptr, nullptr), CM_ERROR_NO_OUTPUT);
}

TEST_F(RsaSerialiseTest, DeserialisedKeyWorksLikeTheOriginal)
{
    Bytes full = Serialise(Import(FULL_CRT));
    // Deserialising fills an existing record, so a key is generated first to obtain one; its own
    // components are then replaced.
    uint32_t target = 0;
    ASSERT_EQ(RsaGenerateKey(ctx_, &target), 0);
    ASSERT_EQ(wrRsaDeserialize(&ctx_->wrapper, Record(target), full.data(), (uint32_t)full.size()),
              0);
    EXPECT_EQ(ToHex(Serialise(target)), ToHex(full));
    Bytes digest = Digest("restored");
    EXPECT_TRUE(OpensslVerifies(Path("pub.pem"), digest, Sign(target, digest)));

    // An extension block before the components is skipped.
    Bytes ext(full.begin(), full.begin() + 4);
    // Bit 0x10 announces an extension: a 4-byte length right after the flags, then that many
    // bytes, then the components. Here that makes 4 + 4 + 3 + 2048 = 2059 bytes. Serialising again
    // gives the data without the extension.
    uint32_t flags = Flags(full) | 0x10, extLen = 3;
    memcpy(ext.data(), &flags, 4);
    ext.resize(8);
    memcpy(ext.data() + 4, &extLen, 4);
    ext.insert(ext.end(), {9, 9, 9});
    ext.insert(ext.end(), full.begin() + 4, full.end());
    ASSERT_EQ(wrRsaDeserialize(&ctx_->wrapper, Record(target), ext.data(), (uint32_t)ext.size()),
              0);
    EXPECT_EQ(ToHex(Serialise(target)), ToHex(full));
}

TEST_F(RsaSerialiseTest, MalformedDataIsRefused)
{
    Bytes full = Serialise(Import(FULL_CRT));
    uint32_t target = 0;
    ASSERT_EQ(RsaGenerateKey(ctx_, &target), 0);
    // Makes a variant of the valid data: its first keep bytes, with the flag word replaced when
    // all four of its bytes are there.
    auto withFlags = [&](uint32_t flags, size_t keep) {
        Bytes b(full.begin(), full.begin() + (long)std::min(keep, full.size()));
        if (b.size() >= 4) memcpy(b.data(), &flags, 4);
        return b;
    };
    // Each variant departs from the valid 2052 bytes in one way: 2051 is one byte short, 0x1FE2
    // has size code 2, 0x1FC3 lacks the modulus bit 0x20, and 0x1FF3 adds the extension bit 0x10.
    // Size code 0 is accepted and leaves the size to the record.
    struct Case {
        const char* name;
        Bytes data;
        int rc;
    } cases[] = {
        {"TooShortForFlags", withFlags(0x1FE3, 3), CM_ERROR_FAILED},
        {"Truncated", withFlags(0x1FE3, 2051), CM_ERROR_FAILED},
        {"SizeCodeOfAnotherK", withFlags(0x1FE2, 2052), CM_ERROR_FAILED},
        {"NoModulus", withFlags(0x1FC3, 2052), QOR_ERROR_NULL_PARAMETER},
        {"ExtensionPastTheEnd", withFlags(0x1FF3, 2052), CM_ERROR_FAILED},
        {"SizeCodeZeroAccepted", withFlags(0x1FE0, 2052), 0},
    };
    // The extension length of the case above: larger than the data.
    uint32_t huge = 0xFFFFFFF0u;
    // Index 4 is ExtensionPastTheEnd, so a case inserted above it means changing this index. The
    // four bytes overwritten are the start of the modulus, which the flag bit turns into the
    // extension length.
    memcpy(cases[4].data.data() + 4, &huge, 4);
    for (Case& c : cases) {
        EXPECT_EQ(wrRsaDeserialize(&ctx_->wrapper, Record(target), c.data.data(),
                                   (uint32_t)c.data.size()),
                  c.rc)
            << c.name;
    }
}

TEST(RsaSmallContextTest, SerialisedSizeCodeMustMatchTheRecord)
{
    CryptoManagerContext* ctx = nullptr;
    ASSERT_EQ(
        CryptoManagerInit(&ctx, CM_AES128, CM_CMAC, CM_SHA256, CM_RNG, CM_RSA1024, 0, 0, 1, 0), 0);
    // Two components of 128 bytes would need 4 + 2 * 128 = 260 bytes, and 388 are present. Read at
    // the record's size the data is long enough, so the size code has to cause the refusal.
    Bytes data(4 + 3 * 128, 1);
    uint32_t flags = 0x63;  // size code 3 (k = 256) into a k = 128 record
    memcpy(data.data(), &flags, 4);
    EXPECT_EQ(wrRsaDeserialize(&ctx->wrapper, ctx->vector[1].value.rsa, data.data(),
                               (uint32_t)data.size()),
              CM_ERROR_FAILED);
    CryptoManagerFinalize(ctx);
}

// A small context with one AES, one RSA and two DH entries, the two that a key agreement between
// parties needs. RSA and AES take handles 1 and 2, so DH keys start at 3.
class DhTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CryptoManagerInit(&ctx_, CM_AES128, CM_CMAC, CM_SHA256, CM_RNG, CM_RSA1024, CM_DH,
                                    1, 1, 2),
                  0);
        // RFC 3526 group 14 and generator 2.
        BIGNUM* p = BN_get_rfc3526_prime_2048(nullptr);
        prime_.resize(256);
        BN_bn2binpad(p, prime_.data(), 256);
        BN_free(p);
    }
    void TearDown() override { CryptoManagerFinalize(ctx_); }

    CryptoManagerContext* ctx_ = nullptr;
    Bytes prime_;
    const unsigned char gen_[1] = {2};
};

TEST_F(DhTest, TwoPartiesAgreeOnTheSecret)
{
    uint32_t a = 0, b = 0;
    ASSERT_EQ(DhSetParam(ctx_, &a, prime_.data(), 256, gen_, 1), 0);
    ASSERT_EQ(DhSetParam(ctx_, &b, prime_.data(), 256, gen_, 1), 0);
    EXPECT_EQ(a, 3u);
    EXPECT_EQ(b, 4u);
    Bytes pubA(256), privA(256), pubB(256), privB(256), secretA(256), secretB(256);
    // Each party has its own handle, but the private value is returned to the caller and passed
    // back in for the agreement.
    ASSERT_EQ(DhGeneratePrivate(ctx_, a, pubA.data(), privA.data()), 0);
    ASSERT_EQ(DhGeneratePrivate(ctx_, b, pubB.data(), privB.data()), 0);
    EXPECT_NE(ToHex(pubA), ToHex(pubB));
    ASSERT_EQ(DhGenerateAuthKey(ctx_, a, pubB.data(), privA.data(), secretA.data()), 0);
    ASSERT_EQ(DhGenerateAuthKey(ctx_, b, pubA.data(), privB.data(), secretB.data()), 0);
    EXPECT_EQ(ToHex(secretA), ToHex(secretB));

    // Independent check: g^a mod p and (g^b)^a mod p.
    BN_CTX* bn = BN_CTX_new();
    BIGNUM* p = BN_bin2bn(prime_.data(), 256, nullptr);
    BIGNUM* g = BN_new();
    BN_set_word(g, 2);
    BIGNUM* x = BN_bin2bn(privA.data(), 256, nullptr);
    BIGNUM* y = BN_bin2bn(pubB.data(), 256, nullptr);
    BIGNUM* r = BN_new();
    Bytes expect(256);
    // Recomputes both results with libcrypto's plain modular exponentiation: g^x must equal A's
    // public value, and B's public value to the power x must equal the shared secret. Two parties
    // agreeing would not show an error that both make.
    BN_mod_exp(r, g, x, p, bn);
    BN_bn2binpad(r, expect.data(), 256);
    EXPECT_EQ(ToHex(expect), ToHex(pubA));
    BN_mod_exp(r, y, x, p, bn);
    BN_bn2binpad(r, expect.data(), 256);
    EXPECT_EQ(ToHex(expect), ToHex(secretA));
    for (BIGNUM* v : {p, g, x, y, r}) BN_free(v);
    BN_CTX_free(bn);

    // A peer value outside (1, p - 1) is refused.
    Bytes one(256, 0);
    // The big-endian number 1. Every power of 1 is 1, so the secret would not depend on the
    // private value.
    one[255] = 1;
    EXPECT_EQ(ORVN_ERR_PARAM, DhGenerateAuthKey(ctx_, a, one.data(), privA.data(), secretA.data()));
}

TEST_F(DhTest, ParametersAndKeysAreChecked)
{
    uint32_t h = 0;
    {
        LogCapture log;
        EXPECT_EQ(DhSetParam(ctx_, &h, prime_.data(), 256, nullptr, 1), QOR_ERROR_NULL_PARAMETER);
        EXPECT_TRUE(log.Contains("[+] pGenerator is NULL"));
    }
    // A null argument must be refused before an entry is taken; index 0 is skipped because no key
    // lives there.
    for (uint32_t e = 1; e < ctx_->vectorSize; e++) EXPECT_EQ(ctx_->vector[e].inUse, 0);
    // Every power of 1 is 1, so this generator would give the same public value for any private
    // one.
    const unsigned char badGen[1] = {1};
    EXPECT_EQ(ORVN_ERR_PARAM, DhSetParam(ctx_, &h, prime_.data(), 256, badGen, 1));
    EXPECT_EQ(checkKey(ctx_, h, CM_DH), CM_ERROR_INVALID_KEY);
    Bytes buf(256);
    // Handle 1 lies in the RSA part of this table, so it can never name a DH key.
    EXPECT_EQ(DhGeneratePrivate(ctx_, 1, buf.data(), buf.data()), CM_ERROR_INVALID_KEY);
}

TEST(DhContextTest, ContextWithoutDhRefusesDhKeys)
{
    CryptoManagerContext* ctx = NewToolContext();
    const unsigned char p[64] = {0xFF}, g[1] = {2};
    // Starts at a nonzero value so that the 0 expected below shows DhSetParam clearing the handle
    // on refusal.
    uint32_t h = 5;
    EXPECT_EQ(DhSetParam(ctx, &h, p, 64, g, 1), CM_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(ctx->vectorSize, 11u);
    unsigned char buf[64];
    // Handle 6 lies outside any DH range here, yet the answer is CM_ERROR_NOT_SUPPORTED and not
    // CM_ERROR_INVALID_KEY: support for DH is checked before the handle.
    EXPECT_EQ(DhGeneratePrivate(ctx, 6, buf, buf), CM_ERROR_NOT_SUPPORTED);
    CryptoManagerFinalize(ctx);
}

}  // namespace

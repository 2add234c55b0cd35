// orvane_rsa: the RSA container: key import and generation into the bound
// RSA context, RSASSA-PSS signatures, RSAES-OAEP and PKCS #1 v1.5
// encryption, over libcrypto's RSA.
//
// PSS is encoded here (RFC 8017, 9.1) around a raw RSA operation, because the
// hash argument is a caller's digest that need not have the length of the
// padding's hash: the padding's hash serves for H and MGF1, and the salt is
// as long as that hash's digest. With matching lengths the result is the
// standard RSASSA-PSS signature.
#include <stdlib.h>
#include <string.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "orvane_internal.h"

namespace {

// Chooses how many leading parts buildKey hands over, in the order given at kParts: 2 (n, e), 3
// (with d) or all 8. The CRT use differs from the plain private one in requiring the primes, their
// exponents and the coefficient.
enum KeyUse { KEY_PUBLIC, KEY_PRIVATE, KEY_PRIVATE_CRT };

const int kParts = 8;  // n, e, d, p, q, dmp1, dmq1, iqmp

// Index i here, in contextParts and in the data and lens arrays of setKeypair must mean the same
// number, because the loops pair them by index alone. A change of order in one place has to be
// made in all of them.
const char* const kParamNames[kParts] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
    OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
    OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
};

// Fills parts with pointers into the context, so writing through them changes the bound key
// itself.
void contextParts(ORVN_RSAContext* rsa, ORVN_BigNum* parts[kParts])
{
    ORVN_BigNum* all[kParts] = {&rsa->n, &rsa->e,    &rsa->d,    &rsa->p,
                                &rsa->q, &rsa->dmp1, &rsa->dmq1, &rsa->iqmp};
    memcpy(parts, all, sizeof all);
}

int bound(OrvaneContainer* c, ORVN_RSAContext** rsa)
{
    if (c == nullptr) return ORVN_ERR_PARAM;
    if (c->rsaSlot == nullptr) return ORVN_ERR_STATE;
    *rsa = c->rsaSlot;
    return 0;
}

// The padding word holds the hash in its upper 16 bits and the scheme in the lower 16, which
// callers mask out with 0xFFFF. An upper half of zero selects SHA-1. Other hashes give null, which
// the callers report as unsupported. The returned digest belongs to libcrypto and is not freed.
const EVP_MD* paddingHash(uint32_t padding)
{
    uint32_t hash = padding >> 16;
    if (hash == 0 || hash == ORVN_ALG_SHA1) return EVP_sha1();
    if (hash == ORVN_ALG_SHA256) return EVP_sha256();
    return nullptr;
}

// Keys imported with n and d only have no public exponent, which libcrypto's
// private operation needs (for blinding). It is recovered by trying the
// usual exponents and keeping the one with (m^d)^e = m (mod n) for a random
// m; a key for which none fits is refused.
BIGNUM* recoverPublicExponent(const BIGNUM* n, const BIGNUM* d)
{
    static const unsigned long candidates[] = {65537, 3, 5, 17, 257};
    BN_CTX* bnCtx = BN_CTX_new();
    BIGNUM* m = BN_new();
    BIGNUM* s = BN_new();
    BIGNUM* back = BN_new();
    BIGNUM* e = BN_new();
    bool found = false;
    // Adding 2 to a random value below n avoids 0 and 1, which are their own powers and would make
    // the first candidate look right. The sum can reach n or n + 1, so it is compared with n
    // again.
    if (bnCtx != nullptr && m != nullptr && s != nullptr && back != nullptr && e != nullptr &&
        BN_rand_range(m, n) == 1 && BN_add_word(m, 2) == 1 && BN_cmp(m, n) < 0 &&
        BN_mod_exp_mont_consttime(s, m, d, n, bnCtx, nullptr) == 1) {
        // The power with d ran in constant time because d is secret; e is public, so the plain
        // exponentiation serves here. For n = 33, d = 7 and m = 2, s is 29: the candidate 65537
        // turns it into 17 and is passed over, while 29^3 mod 33 = 2 picks 3.
        for (unsigned long cand : candidates) {
            if (BN_set_word(e, cand) == 1 && BN_mod_exp(back, s, e, n, bnCtx) == 1 &&
                BN_cmp(back, m) == 0) {
                found = true;
                break;
            }
        }
    }
    BN_clear_free(m);
    BN_clear_free(s);
    BN_clear_free(back);
    BN_CTX_free(bnCtx);
    if (!found) {
        BN_free(e);
        return nullptr;
    }
    return e;
}

// A libcrypto key from the bound context. The parameter buffers are wiped
// before they are released.
int buildKey(ORVN_RSAContext* rsa, KeyUse use, EVP_PKEY** out)
{
    ORVN_BigNum* parts[kParts];
    contextParts(rsa, parts);
    int count = use == KEY_PUBLIC ? 2 : use == KEY_PRIVATE ? 3 : kParts;
    if (parts[0]->length == 0) return ORVN_ERR_STATE;
    if (use == KEY_PUBLIC && parts[1]->length == 0) return ORVN_ERR_STATE;
    // Starts at d because e has its own rule: public use requires it, while for private uses an
    // absent e is recovered below. For public use the loop does not run.
    for (int i = 2; i < count; i++) {
        if (parts[i]->length == 0) return ORVN_ERR_STATE;
    }

    BIGNUM* values[kParts] = {};
    unsigned char* buffers[kParts] = {};
    size_t sizes[kParts] = {};
    OSSL_PARAM params[kParts + 1];
    int rc = 0;
    for (int i = 0; i < count && rc == 0; i++) {
        values[i] = orvnBnToBignum(parts[i]);
        if (values[i] == nullptr && !(i == 1 && parts[1]->length == 0)) rc = ORVN_ERR_MEMORY;
    }
    if (rc == 0 && values[1] == nullptr) {
        values[1] = recoverPublicExponent(values[0], values[2]);
        if (values[1] == nullptr) rc = ORVN_ERR_STATE;
    }
    for (int i = 0; i < count && rc == 0; i++) {
        // One byte more than the value needs, so that zero, which takes 0 bytes, still has a
        // buffer. The parameter built below points into this buffer, which therefore has to stay
        // until EVP_PKEY_fromdata is done.
        sizes[i] = (size_t)BN_num_bytes(values[i]) + 1;
        buffers[i] = (unsigned char*)malloc(sizes[i]);
        if (buffers[i] == nullptr || BN_bn2nativepad(values[i], buffers[i], (int)sizes[i]) < 0) {
            rc = ORVN_ERR_MEMORY;
            break;
        }
        params[i] = OSSL_PARAM_construct_BN(kParamNames[i], buffers[i], sizes[i]);
    }
    params[count] = OSSL_PARAM_construct_end();

    if (rc == 0) {
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        *out = nullptr;
        int selection = use == KEY_PUBLIC ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR;
        if (pctx == nullptr || EVP_PKEY_fromdata_init(pctx) != 1 ||
            EVP_PKEY_fromdata(pctx, out, selection, params) != 1) {
            rc = ORVN_ERR_CRYPTO;
        }
        EVP_PKEY_CTX_free(pctx);
    }
    // Runs over all eight entries whatever count was: those not filled are null, which free and
    // BN_clear_free accept. The finished key does not refer to these buffers.
    for (int i = 0; i < kParts; i++) {
        if (buffers[i] != nullptr) OPENSSL_cleanse(buffers[i], sizes[i]);
        free(buffers[i]);
        BN_clear_free(values[i]);
    }
    return rc;
}

// The modulus size in bytes of the bound key.
uint32_t modulusBytes(ORVN_RSAContext* rsa, uint32_t* bits)
{
    // The size follows from the significant bits: 2048 and 2041 bits both give 256 bytes, 1025
    // bits give 129. A result of zero means there was no modulus to convert, and bits is then left
    // unwritten.
    BIGNUM* n = orvnBnToBignum(&rsa->n);
    if (n == nullptr) return 0;
    *bits = (uint32_t)BN_num_bits(n);
    BN_free(n);
    return (*bits + 7) / 8;
}

// Raw RSA: out = in^d (private) or in^e (public) mod n, in and out of the
// modulus length.
int rawRsa(EVP_PKEY* pkey, bool privateOp, const unsigned char* in, size_t len, unsigned char* out)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    if (ctx == nullptr) return ORVN_ERR_MEMORY;
    size_t outLen = len;
    // Without padding, encryption and decryption are bare exponentiations, so decryption serves
    // for making a signature and encryption for checking one. libcrypto refuses an input that is
    // not below n.
    int ok = privateOp ? EVP_PKEY_decrypt_init(ctx) == 1 : EVP_PKEY_encrypt_init(ctx) == 1;
    ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1;
    ok = ok && (privateOp ? EVP_PKEY_decrypt(ctx, out, &outLen, in, len)
                          : EVP_PKEY_encrypt(ctx, out, &outLen, in, len)) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok && outLen == len ? 0 : ORVN_ERR_CRYPTO;
}

// MGF1 (RFC 8017, B.2.1): xors the mask of seed into out[0..outLen).
int mgf1Xor(const EVP_MD* md, const unsigned char* seed, size_t seedLen, unsigned char* out,
            size_t outLen)
{
    unsigned char block[EVP_MAX_MD_SIZE];
    size_t hLen = (size_t)EVP_MD_get_size(md);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return ORVN_ERR_MEMORY;
    int ok = 1;
    // Each round covers hLen bytes. For 223 bytes with SHA-256 the counters 0 to 6 run, and the
    // last block supplies 31 of its 32 bytes. The seed is hashed anew in each round, so it must
    // not overlap out. As xor undoes itself, pssEncode masks and pssCheck unmasks with the same
    // call.
    for (uint32_t counter = 0; ok && (size_t)counter * hLen < outLen; counter++) {
        unsigned char c[4] = {(unsigned char)(counter >> 24), (unsigned char)(counter >> 16),
                              (unsigned char)(counter >> 8), (unsigned char)counter};
        ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
             EVP_DigestUpdate(ctx, seed, seedLen) == 1 && EVP_DigestUpdate(ctx, c, 4) == 1 &&
             EVP_DigestFinal_ex(ctx, block, nullptr) == 1;
        size_t at = (size_t)counter * hLen;
        for (size_t i = 0; ok && i < hLen && at + i < outLen; i++) out[at + i] ^= block[i];
    }
    EVP_MD_CTX_free(ctx);
    OPENSSL_cleanse(block, sizeof block);
    return ok ? 0 : ORVN_ERR_CRYPTO;
}

// H(0x00 x 8 || mHash || salt)
int pssDigest(const EVP_MD* md, const unsigned char* mHash, size_t mHashLen,
              const unsigned char* salt, size_t sLen, unsigned char* out)
{
    static const unsigned char zeros[8] = {0};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return ORVN_ERR_MEMORY;
    int ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, zeros, 8) == 1 &&
             EVP_DigestUpdate(ctx, mHash, mHashLen) == 1 &&
             EVP_DigestUpdate(ctx, salt, sLen) == 1 && EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? 0 : ORVN_ERR_CRYPTO;
}

// EMSA-PSS encoding into em (modLen bytes; a leading zero byte when the
// encoded message is one byte shorter than the modulus).
int pssEncode(const EVP_MD* md, const unsigned char* mHash, size_t mHashLen, uint32_t modBits,
              unsigned char* em, size_t modLen)
{
    size_t hLen = (size_t)EVP_MD_get_size(md);
    size_t sLen = hLen;
    // One bit less than the modulus keeps the encoded number below n. For 2048 bits emLen is 256,
    // equal to modLen; for 1025 bits it is 128 while modLen is 129, and the first byte stays zero.
    size_t emBits = modBits - 1;
    size_t emLen = (emBits + 7) / 8;
    // Room is needed for the hash, the salt, the 0x01 byte and the trailer byte: 66 bytes with
    // SHA-256, 42 with SHA-1.
    if (emLen < hLen + sLen + 2) return ORVN_ERR_LENGTH;
    memset(em, 0, modLen);
    unsigned char* enc = em + (modLen - emLen);
    // With 2048 bits and SHA-256 dbLen is 223, which lays enc out as 190 zero bytes, 0x01 at index
    // 190, the salt at 191 to 222, the hash at 223 to 254 and the trailer at 255.
    size_t dbLen = emLen - hLen - 1;
    unsigned char salt[EVP_MAX_MD_SIZE];
    if (RAND_bytes(salt, (int)sLen) != 1) return ORVN_ERR_CRYPTO;
    int rc = pssDigest(md, mHash, mHashLen, salt, sLen, enc + dbLen);
    if (rc == 0) {
        enc[dbLen - sLen - 1] = 0x01;
        memcpy(enc + dbLen - sLen, salt, sLen);
        // The hash is the seed of the mask, so it has to be in place before the data block is
        // masked.
        rc = mgf1Xor(md, enc + dbLen, hLen, enc, dbLen);
    }
    // Masking may set bits above emBits, so they are cleared after it. With 2048 bits this keeps
    // the low seven bits of the first byte (0x7F); with 1025 bits the mask is 0xFF and changes
    // nothing.
    enc[0] &= (unsigned char)(0xFF >> (8 * emLen - emBits));
    enc[emLen - 1] = 0xBC;
    OPENSSL_cleanse(salt, sizeof salt);
    return rc;
}

// EMSA-PSS verification of em (modLen bytes); true when consistent.
bool pssCheck(const EVP_MD* md, const unsigned char* mHash, size_t mHashLen, uint32_t modBits,
              unsigned char* em, size_t modLen)
{
    size_t hLen = (size_t)EVP_MD_get_size(md);
    size_t sLen = hLen;
    size_t emBits = modBits - 1;
    size_t emLen = (emBits + 7) / 8;
    if (emLen < hLen + sLen + 2 || modLen < emLen) return false;
    for (size_t i = 0; i < modLen - emLen; i++) {
        if (em[i] != 0) return false;
    }
    unsigned char* enc = em + (modLen - emLen);
    // Covers the bits that pssEncode clears, 0x80 for a 2048-bit modulus. When emBits is a
    // multiple of 8 no bit is unused, and the test below leaves the mask out.
    unsigned char topMask = (unsigned char)(0xFF << (8 - (8 * emLen - emBits)));
    if (enc[emLen - 1] != 0xBC || (8 * emLen != emBits && (enc[0] & topMask) != 0)) return false;
    size_t dbLen = emLen - hLen - 1;
    // Unmasks the data block in place, so the caller's em is changed. The unused top bits, zero
    // until now, pick up mask bits here and have to be cleared again before the zero run is
    // examined.
    if (mgf1Xor(md, enc + dbLen, hLen, enc, dbLen) != 0) return false;
    enc[0] &= (unsigned char)(0xFF >> (8 * emLen - emBits));
    // The salt length is not searched for: the 0x01 byte has to be followed by exactly sLen bytes
    // of salt. A signature made with a salt of another length is refused.
    size_t psLen = dbLen - sLen - 1;
    for (size_t i = 0; i < psLen; i++) {
        if (enc[i] != 0) return false;
    }
    if (enc[psLen] != 0x01) return false;
    unsigned char expect[EVP_MAX_MD_SIZE];
    if (pssDigest(md, mHash, mHashLen, enc + dbLen - sLen, sLen, expect) != 0) return false;
    return CRYPTO_memcmp(expect, enc + dbLen, hLen) == 0;
}

int dsSign(OrvaneContainer* c, const unsigned char* hash, uint32_t hashLen, unsigned char* sig,
           uint32_t* sigLen)
{
    ORVN_RSAContext* rsa = nullptr;
    int rc = bound(c, &rsa);
    if (rc != 0) return rc;
    if (hash == nullptr || sig == nullptr || sigLen == nullptr) return ORVN_ERR_PARAM;
    if ((rsa->padding & 0xFFFF) != ORVN_PAD_RSASSA_PSS) return ORVN_ERR_UNSUPPORTED;
    const EVP_MD* md = paddingHash(rsa->padding);
    if (md == nullptr) return ORVN_ERR_UNSUPPORTED;
    uint32_t modBits = 0;
    uint32_t modLen = modulusBytes(rsa, &modBits);
    if (modLen == 0) return ORVN_ERR_STATE;
    if (*sigLen < modLen) return ORVN_ERR_LENGTH;

    EVP_PKEY* pkey = nullptr;
    // crt is set by setKeypair when all five CRT parts are present, and by generate. Without it
    // the key is built from n, d and either the stored or the recovered e.
    rc = buildKey(rsa, rsa->crt ? KEY_PRIVATE_CRT : KEY_PRIVATE, &pkey);
    if (rc != 0) return rc;
    unsigned char* em = (unsigned char*)malloc(modLen);
    rc = em == nullptr ? ORVN_ERR_MEMORY : pssEncode(md, hash, hashLen, modBits, em, modLen);
    if (rc == 0) rc = rawRsa(pkey, true, em, modLen, sig);
    if (rc == 0) *sigLen = modLen;
    if (em != nullptr) OPENSSL_cleanse(em, modLen);
    free(em);
    EVP_PKEY_free(pkey);
    return rc;
}

// The return code tells whether the check could be carried out, the verdict what it found: a bad
// signature returns 0 with ORVN_ERR_SIGNATURE in verdict. Errors up to building the key leave
// verdict untouched, so callers must look at the return code first.
int dsVerify(OrvaneContainer* c, const unsigned char* hash, uint32_t hashLen,
             const unsigned char* sig, uint32_t sigLen, int32_t* verdict)
{
    ORVN_RSAContext* rsa = nullptr;
    int rc = bound(c, &rsa);
    if (rc != 0) return rc;
    if (hash == nullptr || sig == nullptr || verdict == nullptr) return ORVN_ERR_PARAM;
    if ((rsa->padding & 0xFFFF) != ORVN_PAD_RSASSA_PSS) return ORVN_ERR_UNSUPPORTED;
    const EVP_MD* md = paddingHash(rsa->padding);
    if (md == nullptr) return ORVN_ERR_UNSUPPORTED;
    uint32_t modBits = 0;
    uint32_t modLen = modulusBytes(rsa, &modBits);
    if (modLen == 0) return ORVN_ERR_STATE;
    EVP_PKEY* pkey = nullptr;
    rc = buildKey(rsa, KEY_PUBLIC, &pkey);
    if (rc != 0) return rc;

    *verdict = ORVN_ERR_SIGNATURE;
    // A signature may carry leading zero bytes up to a longer field.
    bool shapeOk = sigLen >= modLen;
    // With a 256-byte modulus, a 260-byte signature passes this test when its first 4 bytes are
    // zero, and the last 256 are then checked. shapeOk also guards the subtraction sigLen -
    // modLen, which would wrap for a shorter signature.
    for (uint32_t i = 0; shapeOk && i < sigLen - modLen; i++) shapeOk = sig[i] == 0;
    unsigned char* em = (unsigned char*)malloc(modLen);
    if (em == nullptr) {
        rc = ORVN_ERR_MEMORY;
    } else if (shapeOk && rawRsa(pkey, false, sig + (sigLen - modLen), modLen, em) == 0 &&
               pssCheck(md, hash, hashLen, modBits, em, modLen)) {
        *verdict = 0;
    }
    free(em);
    EVP_PKEY_free(pkey);
    return rc;
}

// PKCS #1 v1.5 or OAEP on a libcrypto key context already initialised.
int setEncryptionPadding(EVP_PKEY_CTX* ctx, uint32_t padding)
{
    uint32_t scheme = padding & 0xFFFF;
    if (scheme == ORVN_PAD_RSAES_PKCS15) {
        return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 ? 0 : ORVN_ERR_CRYPTO;
    }
    if (scheme != ORVN_PAD_RSAES_OAEP) return ORVN_ERR_UNSUPPORTED;
    const EVP_MD* md = paddingHash(padding);
    if (md == nullptr) return ORVN_ERR_UNSUPPORTED;
    // The order matters: libcrypto takes an OAEP hash once the padding mode is OAEP and refuses it
    // before. One hash serves both for the label and for MGF1.
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                   EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) == 1 &&
                   EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1
               ? 0
               : ORVN_ERR_CRYPTO;
}

int aeEncrypt(OrvaneContainer* c, const unsigned char* in, uint32_t inLen, unsigned char* out,
              uint32_t* outLen)
{
    ORVN_RSAContext* rsa = nullptr;
    int rc = bound(c, &rsa);
    if (rc != 0) return rc;
    if ((in == nullptr && inLen > 0) || out == nullptr || outLen == nullptr) return ORVN_ERR_PARAM;
    uint32_t modBits = 0;
    uint32_t modLen = modulusBytes(rsa, &modBits);
    if (modLen == 0) return ORVN_ERR_STATE;
    if (*outLen < modLen) return ORVN_ERR_LENGTH;
    EVP_PKEY* pkey = nullptr;
    rc = buildKey(rsa, KEY_PUBLIC, &pkey);
    if (rc != 0) return rc;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    // Enters the call as the capacity of out and leaves it as the ciphertext length. With a
    // 256-byte modulus a message may have up to 245 bytes under PKCS #1 v1.5 and up to 190 under
    // OAEP with SHA-256.
    size_t written = modLen;
    if (ctx == nullptr || EVP_PKEY_encrypt_init(ctx) != 1) {
        rc = ORVN_ERR_CRYPTO;
    } else {
        rc = setEncryptionPadding(ctx, rsa->padding);
        // Too long a message for the padding fails here.
        if (rc == 0 && EVP_PKEY_encrypt(ctx, out, &written, in, inLen) != 1) rc = ORVN_ERR_LENGTH;
    }
    if (rc == 0) *outLen = (uint32_t)written;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return rc;
}

int decryptWith(OrvaneContainer* c, KeyUse use, const unsigned char* in, uint32_t inLen,
                unsigned char* out, uint32_t* outLen)
{
    ORVN_RSAContext* rsa = nullptr;
    int rc = bound(c, &rsa);
    if (rc != 0) return rc;
    if (in == nullptr || out == nullptr || outLen == nullptr) return ORVN_ERR_PARAM;
    uint32_t modBits = 0;
    uint32_t modLen = modulusBytes(rsa, &modBits);
    if (modLen == 0) return ORVN_ERR_STATE;
    if (inLen != modLen) return ORVN_ERR_LENGTH;
    EVP_PKEY* pkey = nullptr;
    rc = buildKey(rsa, use, &pkey);
    if (rc != 0) return rc;
    // Decrypted into a buffer of the modulus size, then handed over only
    // when it fits the caller's capacity.
    unsigned char* plain = (unsigned char*)malloc(modLen);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    size_t plainLen = modLen;
    if (plain == nullptr || ctx == nullptr || EVP_PKEY_decrypt_init(ctx) != 1) {
        rc = ORVN_ERR_MEMORY;
    } else {
        rc = setEncryptionPadding(ctx, rsa->padding);
        if (rc == 0 && EVP_PKEY_decrypt(ctx, plain, &plainLen, in, inLen) != 1) {
            rc = ORVN_ERR_CRYPTO;
        }
    }
    // outLen is still the capacity here. It and out are changed on success alone, so a plaintext
    // that does not fit leaves both as they were.
    if (rc == 0 && plainLen > *outLen) rc = ORVN_ERR_LENGTH;
    if (rc == 0) {
        memcpy(out, plain, plainLen);
        *outLen = (uint32_t)plainLen;
    }
    if (plain != nullptr) OPENSSL_cleanse(plain, modLen);
    free(plain);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return rc;
}

// Uses n and d even when the CRT parts are present, so it also works for keys imported without the
// primes; aeDecryptByCrt answers those with the state error.
int aeDecrypt(OrvaneContainer* c, const unsigned char* in, uint32_t inLen, unsigned char* out,
              uint32_t* outLen)
{
    return decryptWith(c, KEY_PRIVATE, in, inLen, out, outLen);
}

int aeDecryptByCrt(OrvaneContainer* c, const unsigned char* in, uint32_t inLen, unsigned char* out,
                   uint32_t* outLen)
{
    return decryptWith(c, KEY_PRIVATE_CRT, in, inLen, out, outLen);
}

void clearKey(ORVN_RSAContext* rsa)
{
    ORVN_BigNum* parts[kParts];
    contextParts(rsa, parts);
    for (ORVN_BigNum* part : parts) orvnBnClear(part, rsa->capacityWords);
    // The flag goes with the parts: left at 1, it would send dsSign to the CRT form with absent
    // numbers.
    rsa->crt = 0;
}

int setKeypair(OrvaneContainer* c, int32_t flags, const unsigned char* n, uint32_t nLen,
               const unsigned char* e, uint32_t eLen, const unsigned char* d, uint32_t dLen,
               const unsigned char* p, uint32_t pLen, const unsigned char* q, uint32_t qLen,
               const unsigned char* dmp1, uint32_t dmp1Len, const unsigned char* dmq1,
               uint32_t dmq1Len, const unsigned char* iqmp, uint32_t iqmpLen)
{
    (void)flags;
    ORVN_RSAContext* rsa = nullptr;
    int rc = bound(c, &rsa);
    if (rc != 0) return rc;
    const unsigned char* data[kParts] = {n, e, d, p, q, dmp1, dmq1, iqmp};
    const uint32_t lens[kParts] = {nLen, eLen, dLen, pLen, qLen, dmp1Len, dmq1Len, iqmpLen};
    if (n == nullptr || nLen == 0) return ORVN_ERR_PARAM;
    // All arguments are checked before the old key is cleared, so a refused argument leaves that
    // key in place. A length of 0 marks an absent part, whatever its pointer.
    for (int i = 0; i < kParts; i++) {
        if (data[i] == nullptr && lens[i] > 0) return ORVN_ERR_PARAM;
        if (lens[i] > rsa->k) return ORVN_ERR_LENGTH;
    }
    clearKey(rsa);
    ORVN_BigNum* parts[kParts];
    contextParts(rsa, parts);
    for (int i = 0; i < kParts && rc == 0; i++) {
        if (lens[i] > 0) rc = orvnBnFromBytes(parts[i], rsa->capacityWords, data[i], lens[i]);
    }
    if (rc == 0 && rsa->n.length == 0) rc = ORVN_ERR_PARAM;  // an all-zero modulus
    // The old key is gone by now, so a failed import leaves an empty context rather than a mixture
    // of parts.
    if (rc != 0) {
        clearKey(rsa);
        return rc;
    }
    // One missing CRT part is enough to give 0, and signing then uses d. Whether e or d is present
    // has no influence here.
    rsa->crt =
        rsa->p.length && rsa->q.length && rsa->dmp1.length && rsa->dmq1.length && rsa->iqmp.length;
    return 0;
}

int generate(OrvaneContainer* c, const BIGNUM* e)
{
    ORVN_RSAContext* rsa = nullptr;
    int rc = bound(c, &rsa);
    if (rc != 0) return rc;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    BIGNUM* exponent = BN_dup(e);
    if (ctx == nullptr || exponent == nullptr || EVP_PKEY_keygen_init(ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, (int)rsa->k * 8) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, exponent) != 1 ||
        EVP_PKEY_keygen(ctx, &pkey) != 1) {
        rc = ORVN_ERR_CRYPTO;
    }
    BN_free(exponent);
    EVP_PKEY_CTX_free(ctx);
    if (rc != 0) return rc;

    // The old key is dropped after the new one has been generated, so a failed generation leaves
    // it usable. A failure while the parts are being stored leaves the context empty.
    clearKey(rsa);
    ORVN_BigNum* parts[kParts];
    contextParts(rsa, parts);
    for (int i = 0; i < kParts && rc == 0; i++) {
        // Starting each round with null makes EVP_PKEY_get_bn_param allocate a new number. It is
        // wiped when freed, since six of the eight parts are secret.
        BIGNUM* value = nullptr;
        if (EVP_PKEY_get_bn_param(pkey, kParamNames[i], &value) != 1) {
            rc = ORVN_ERR_CRYPTO;
        } else {
            rc = orvnBnFromBignum(parts[i], rsa->capacityWords, value);
        }
        BN_clear_free(value);
    }
    EVP_PKEY_free(pkey);
    if (rc != 0) {
        clearKey(rsa);
        return rc;
    }
    rsa->crt = 1;
    return 0;
}

int genKeypairForCrt(OrvaneContainer* c, int32_t flags)
{
    (void)flags;
    BIGNUM* e = BN_new();
    int rc = e != nullptr && BN_set_word(e, RSA_F4) == 1 ? generate(c, e) : ORVN_ERR_MEMORY;
    BN_free(e);
    return rc;
}

int genKeypairWithE(OrvaneContainer* c, int32_t flags, const unsigned char* eData, uint32_t eLen)
{
    (void)flags;
    // The slot is examined here as well as in generate, because the length bound comes from the
    // context.
    if (c == nullptr || eData == nullptr || eLen == 0) return ORVN_ERR_PARAM;
    if (c->rsaSlot == nullptr) return ORVN_ERR_STATE;
    if (eLen > c->rsaSlot->k) return ORVN_ERR_LENGTH;
    BIGNUM* e = BN_bin2bn(eData, (int)eLen, nullptr);
    if (e == nullptr) return ORVN_ERR_MEMORY;
    // An RSA public exponent is odd and at least 3.
    int rc = BN_is_odd(e) && BN_cmp(e, BN_value_one()) > 0 && !BN_is_word(e, 1) ? generate(c, e)
                                                                                : ORVN_ERR_PARAM;
    BN_free(e);
    return rc;
}

}  // namespace

// Sets the operations without looking at the slot, so a context may be bound later; until then,
// calls with valid arguments return ORVN_ERR_STATE.
int orvnInstallRsa(OrvaneContainer* c)
{
    c->RSA_setKeypairForCRT = setKeypair;
    c->RSA_genKeypairForCRT = genKeypairForCrt;
    c->RSA_genKeypairWithE = genKeypairWithE;
    c->DS_sign = dsSign;
    c->DS_verify = dsVerify;
    c->AE_encrypt = aeEncrypt;
    c->AE_decrypt = aeDecrypt;
    c->AE_decryptByCRT = aeDecryptByCrt;
    return 0;
}

// cryptomanagerRsa: the crypto manager's RSA and DH operations: key
// creation, public key exchange, encryption, signatures, the key pair self
// test and the three DH steps.
#include <stdlib.h>
#include <string.h>

#include "qor_scope.h"
#include "qor_wipe.h"

#include "byte_buf.h"
#include "cryptoPrivateFunctions.h"
#include "cryptomanagerApi.h"
#include "wrapperCheck.h"
#include "wrapperContext.h"

namespace {

const char kSelfTestText[] = "123456789012345678901234567890 some plain data for test";

// Takes an entry of the context's RSA algorithm for a key-creating
// operation; 0 in *key when the table cannot grow.
int takeRsaHandle(CryptoManagerContext* cmCtx, uint32_t* key)
{
    *key = getNewHandle(cmCtx, cmCtx->m_RsaAlgId);
    // Entry 0 of the key table is reserved, so 0 can stand for "no handle" without clashing with a
    // real key.
    return *key == 0 ? QOR_ERROR_MEMORY_ALLOCATION_FAILED : 0;
}

// After a failed wrapper call of a creating operation: log it, free the
// entry the operation took, and pass the code on.
int failCreation(CryptoManagerContext* cmCtx, uint32_t key, const char* callee, const char* argText,
                 int rc)
{
    QOR_LOG_CALL_FAIL(callee, argText, rc);
    // Without this the table would keep an entry whose key record was never filled in. The entry
    // is looked up by index here, so callers need not hold a pointer into the table across the
    // wrapper call.
    deleteVectorValue(cmCtx, &cmCtx->vector[key]);
    return rc;
}

// A key-creating operation: take an entry, let the wrapper fill its record,
// and give the entry back when that fails (logging the call with argText).
template <class Fill>
int createRsaKey(CryptoManagerContext* cmCtx, uint32_t* key, const char* callee,
                 const char* argText, Fill fill)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    CM_CHECK_NULL(key, "key");
    int rc = takeRsaHandle(cmCtx, key);
    if (rc != 0) return rc;
    rc = fill(&cmCtx->wrapper, cmCtx->vector[*key].value.rsa);
    if (rc != 0) return failCreation(cmCtx, *key, callee, argText, rc);
    return 0;
}

// Gate for operations on an existing RSA handle: it must pass before vector[key] is indexed,
// because the handle comes straight from the caller. It compares with the algorithm id the context
// was created for, so the context pointer must already have been checked for null.
int checkRsaKey(CryptoManagerContext* cmCtx, uint32_t key)
{
    int rc = checkKey(cmCtx, key, cmCtx->m_RsaAlgId);
    if (rc != 0) QOR_LOG_CALL_FAIL("checkKey", "cmCtx, key, cmCtx->m_RsaAlgId", rc);
    return rc;
}

// The DH counterpart of checkRsaKey, with one more step in front: the context itself must have
// been created with CM_DH before the handle is looked at.
int checkDhKey(CryptoManagerContext* cmCtx, uint32_t key)
{
    // Without DH the expected id would be 0, which any key would pass.
    if (cmCtx->m_DhAlgId != CM_DH) {
        QOR_LOGE("[ERROR] DH is not configured on this context");
        return CM_ERROR_NOT_SUPPORTED;
    }
    int rc = checkKey(cmCtx, key, cmCtx->m_DhAlgId);
    if (rc != 0) QOR_LOG_CALL_FAIL("checkKey", "cmCtx, key, cmCtx->m_DhAlgId", rc);
    return rc;
}

// The signature shared by wrRsaEncrypt, wrRsaDecrypt and wrRsaSign, which lets runRsaOperation
// serve all three. wrRsaVerify does not fit, since its last buffer is an input and its length is
// passed by value.
typedef int (*WrRsaOperation)(WrapperContext*, WrRsaKey*, int32_t, const unsigned char*, uint32_t,
                              unsigned char*, uint32_t*);

// Encryption, decryption and signing: check the data and the key, then let
// the wrapper run the operation on the key's record.
int runRsaOperation(CryptoManagerContext* cmCtx, WrRsaOperation operation, const char* callee,
                    const char* inputName, uint32_t key, int32_t paddingMethod,
                    const unsigned char* input, uint32_t inputLength, unsigned char* output,
                    uint32_t* outputLength)
{
    // This has to come first: checkRsaKey reads m_RsaAlgId through the pointer.
    CM_CHECK_NULL(cmCtx, "ctx");
    // The name is a parameter because RsaSign calls this argument "hash" while the other two
    // callers call it "input".
    CM_CHECK_NULL(input, inputName);
    int rc = checkRsaKey(cmCtx, key);
    if (rc != 0) return rc;
    // The successful key check is what permits both the indexing and the use of the rsa member; DH
    // entries use value.dh instead.
    rc = operation(&cmCtx->wrapper, cmCtx->vector[key].value.rsa, paddingMethod, input, inputLength,
                   output, outputLength);
    if (rc != 0) {
        // One text serves three operations, hence the neutral names "data" and "dataLength". It
        // lists argument names, not their contents.
        QOR_LOG_CALL_FAIL(callee,
                          "&cmCtx->wrapper, cmCtx->vector[key].value.rsa, paddingMethod, data, "
                          "dataLength, output, outputLength",
                          rc);
    }
    return rc;
}

// Work buffers of one key pair check. The sz fields do double duty: they start as the allocated
// size, and the RSA calls then overwrite them with the length produced, which the next step takes
// as its input length.
struct SelfTestBuffers {
    ByteBuf plainData;
    ByteBuf encData;
    ByteBuf decData;
    ByteBuf signature;
};

void allocZeroed(ByteBuf* buf, uint32_t size)
{
    // When the allocation fails, data is null and sz is 0, so the pair never claims bytes that do
    // not exist.
    buf->data = (unsigned char*)calloc(size, 1);
    buf->sz = buf->data != nullptr ? size : 0;
}

// Runs hash, sign, verify, encrypt and decrypt in that order, each step feeding the next. The
// private handle signs and decrypts, the public one verifies and encrypts, so both directions of
// the pair are exercised. The first failing step ends the test with its own code. The buffers stay
// with the caller, which frees them on every outcome.
int runSelfTest(CryptoManagerContext* cmCtx, uint32_t privKey, uint32_t pubKey, SelfTestBuffers* b)
{
    unsigned char hash[SHA256_HASH_LEN] = {0};
    // The algorithm is named explicitly so that the digest is 32 bytes and fits hash, whatever
    // hash algorithm the context was set up with.
    int rc = HashWithAlg(cmCtx, CM_SHA256, b->plainData.data, b->plainData.sz, hash);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("HashWithAlg", "cmCtx, CM_SHA256, plainData.data, plainData.sz, hash",
                          rc);
        return rc;
    }
    // signature.sz goes in as the buffer size and comes back as the signature length, 256 for
    // RSA-2048.
    rc = RsaSign(cmCtx, privKey, CM_RSASSA_PSS_SHA160, hash, SHA256_HASH_LEN, b->signature.data,
                 &b->signature.sz);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("RsaSign",
                          "cmCtx, privKey, CM_RSASSA_PSS_SHA160, hash, SHA256_HASH_LEN, "
                          "signature.data, &signature.sz",
                          rc);
        return rc;
    }
    // Padding method, digest and digest length must be the same as in the signing call, or even a
    // matching pair would be rejected.
    rc = RsaVerify(cmCtx, pubKey, CM_RSASSA_PSS_SHA160, hash, SHA256_HASH_LEN, b->signature.data,
                   b->signature.sz);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("RsaVerify",
                          "cmCtx, pubKey, CM_RSASSA_PSS_SHA160, hash, SHA256_HASH_LEN, "
                          "signature.data, signature.sz",
                          rc);
        return rc;
    }
    // From here on encData.sz is the ciphertext length, no longer the size of the allocation.
    rc = RsaEncrypt(cmCtx, pubKey, CM_RSAES_PKCS15, b->plainData.data, b->plainData.sz,
                    b->encData.data, &b->encData.sz);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("RsaEncrypt",
                          "cmCtx, pubKey, CM_RSAES_PKCS15, plainData.data, plainData.sz, "
                          "encData.data, &encData.sz",
                          rc);
        return rc;
    }
    // decData.sz still holds the full buffer size at this point, which RsaDecrypt needs as the
    // capacity of its output. On success it becomes the plaintext length, 55 for the probe.
    rc = RsaDecrypt(cmCtx, privKey, CM_RSAES_PKCS15, b->encData.data, b->encData.sz,
                    b->decData.data, &b->decData.sz);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("RsaDecrypt",
                          "cmCtx, privKey, CM_RSAES_PKCS15, encData.data, encData.sz, "
                          "decData.data, &decData.sz",
                          rc);
        return rc;
    }
    // The probe is random bytes made for this check alone, so a plain
    // comparison reveals nothing worth timing.
    if (b->decData.data == nullptr || b->plainData.data == nullptr ||
        b->decData.sz != b->plainData.sz ||
        memcmp(b->decData.data, b->plainData.data, b->plainData.sz) != 0) {
        // Reached although every RSA call reported success: the decrypted bytes are not the probe.
        // In the condition above, the pointers and then the sizes are tested before memcmp, so it
        // reads no further than either buffer's content.
        return CM_ERROR_FAILED;
    }
    return 0;
}

}  // namespace

int RsaSetKey(CryptoManagerContext* cmCtx, uint32_t* key, const unsigned char* rsaN,
              uint32_t rsaNLen, const unsigned char* rsaE, uint32_t rsaELen,
              const unsigned char* rsaD, uint32_t rsaDLen, const unsigned char* rsaP,
              uint32_t rsaPLen, const unsigned char* rsaQ, uint32_t rsaQLen,
              const unsigned char* rsaDmodP1_Data, uint32_t rsaDmodP1_Len,
              const unsigned char* rsaDmodQ1_Data, uint32_t rsaDmodQ1_Len,
              const unsigned char* rsaiQmodP_Data, uint32_t rsaiQmodP_Len)
{
    const WrRsaKeyParts parts = {
        {rsaN, rsaE, rsaD, rsaP, rsaQ, rsaDmodP1_Data, rsaDmodQ1_Data, rsaiQmodP_Data},
        {rsaNLen, rsaELen, rsaDLen, rsaPLen, rsaQLen, rsaDmodP1_Len, rsaDmodQ1_Len, rsaiQmodP_Len}};
    return createRsaKey(
        cmCtx, key, "wrRsaSetKeypair",
        "&cmCtx->wrapper, cmCtx->vector[*key].value.rsa, rsaN, rsaNLen, rsaE, "
        "rsaELen, rsaD, rsaDLen, rsaP, rsaPLen, rsaQ, rsaQLen, rsaDmodP1_Data, "
        "rsaDmodP1_Len, rsaDmodQ1_Data, rsaDmodQ1_Len, rsaiQmodP_Data, "
        "rsaiQmodP_Len",
        [&](WrapperContext* w, WrRsaKey* rsa) { return wrRsaSetKeypair(w, rsa, &parts); });
}

int RsaGenerateKey(CryptoManagerContext* cmCtx, uint32_t* key)
{
    return createRsaKey(cmCtx, key, "wrRsaGenerateKey",
                        "&cmCtx->wrapper, cmCtx->vector[*key].value.rsa", wrRsaGenerateKey);
}

int RsaGenerateKeyWithE(CryptoManagerContext* cmCtx, uint32_t* key, const unsigned char* E_Data,
                        uint32_t E_Len)
{
    return createRsaKey(cmCtx, key, "wrRsaGenerateKeyWithE",
                        "&cmCtx->wrapper, cmCtx->vector[*key].value.rsa, E_Data, E_Len",
                        [&](WrapperContext* w, WrRsaKey* rsa) {
                            return wrRsaGenerateKeyWithE(w, rsa, E_Data, E_Len);
                        });
}

int RsaSetPublicPart(CryptoManagerContext* cmCtx, uint32_t* key, const unsigned char* pubKey,
                     uint32_t pubKeyLen)
{
    return createRsaKey(cmCtx, key, "wrRsaSetPublicKey",
                        "&cmCtx->wrapper, cmCtx->vector[*key].value.rsa, pubKey, pubKeyLen",
                        [&](WrapperContext* w, WrRsaKey* rsa) {
                            return wrRsaSetPublicKey(w, rsa, pubKey, pubKeyLen);
                        });
}

int RsaGetPublicPart(CryptoManagerContext* cmCtx, uint32_t key, unsigned char* pubKey,
                     uint32_t* pubKeyLen)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    // Compares with the fixed id CM_RSA, whereas checkRsaKey uses the context's m_RsaAlgId.
    // Replacing one by the other may change which keys can be exported.
    int rc = checkKey(cmCtx, key, CM_RSA);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("checkKey", "cmCtx, key, CM_RSA", rc);
        return rc;
    }
    rc = wrRsaGetPublicKey(&cmCtx->wrapper, cmCtx->vector[key].value.rsa, pubKey, pubKeyLen);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrRsaGetPublicKey",
                          "&cmCtx->wrapper, cmCtx->vector[key].value.rsa, pubKey, pubKeyLen", rc);
    }
    return rc;
}

int RsaEncrypt(CryptoManagerContext* cmCtx, uint32_t key, int32_t paddingMethod,
               const unsigned char* input, uint32_t inputLength, unsigned char* output,
               uint32_t* outputLength)
{
    return runRsaOperation(cmCtx, wrRsaEncrypt, "wrRsaEncrypt", "input", key, paddingMethod, input,
                           inputLength, output, outputLength);
}

int RsaDecrypt(CryptoManagerContext* cmCtx, uint32_t key, int32_t paddingMethod,
               const unsigned char* input, uint32_t inputLength, unsigned char* output,
               uint32_t* outputLength)
{
    return runRsaOperation(cmCtx, wrRsaDecrypt, "wrRsaDecrypt", "input", key, paddingMethod, input,
                           inputLength, output, outputLength);
}

// Expects a finished digest; nothing is hashed here, so the caller runs Hash or HashWithAlg first,
// as runSelfTest does.
int RsaSign(CryptoManagerContext* cmCtx, uint32_t key, int32_t paddingMethod,
            const unsigned char* hash, uint32_t hashLength, unsigned char* sign,
            uint32_t* signLength)
{
    return runRsaOperation(cmCtx, wrRsaSign, "wrRsaSign", "hash", key, paddingMethod, hash,
                           hashLength, sign, signLength);
}

// Returns 0 only if the wrapper accepted the signature. A bad handle, a null argument and a
// rejected signature all give nonzero codes, so callers must treat anything but 0 as not verified.
int RsaVerify(CryptoManagerContext* cmCtx, uint32_t key, int32_t paddingMethod,
              const unsigned char* hash, uint32_t hashLength, const unsigned char* sign,
              uint32_t signLength)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    CM_CHECK_NULL(hash, "hash");
    CM_CHECK_NULL(sign, "sign");
    int rc = checkRsaKey(cmCtx, key);
    if (rc != 0) return rc;
    rc = wrRsaVerify(&cmCtx->wrapper, cmCtx->vector[key].value.rsa, paddingMethod, hash, hashLength,
                     sign, signLength);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrRsaVerify",
                          "&cmCtx->wrapper, cmCtx->vector[key].value.rsa, paddingMethod, hash, "
                          "hashLength, sign, signLength",
                          rc);
    }
    return rc;
}

int RsaCheckKey(CryptoManagerContext* cmCtx, uint32_t privKey, uint32_t pubKey)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    // The work buffers hold a whole signature or ciphertext of the context's
    // modulus (256 bytes for RSA-2048, more for RSA-3072).
    uint32_t k = rsaModulusBytesOf(cmCtx->m_RsaAlgId);
    uint32_t size = k > 256 ? k : 256;
    SelfTestBuffers b = {};
    QorScopeExit release([&] {
        // The whole allocations: a decryption leaves sz below them.
        QorWipeAndFree(b.encData.data, size);
        QorWipeAndFree(b.decData.data, size);
        QorWipeAndFree(b.signature.data, size);
        free(b.plainData.data);
    });
    b.plainData.data = (unsigned char*)malloc(sizeof kSelfTestText - 1);
    if (b.plainData.data != nullptr) {
        memcpy(b.plainData.data, kSelfTestText, sizeof kSelfTestText - 1);
        b.plainData.sz = sizeof kSelfTestText - 1;
    }
    allocZeroed(&b.encData, size);
    allocZeroed(&b.decData, size);
    allocZeroed(&b.signature, size);
    if (b.plainData.data == nullptr) return CM_ERROR_FAILED;
    return runSelfTest(cmCtx, privKey, pubKey, &b);
}

// First of the three DH steps. It stores prime and generator under a new handle; DhGeneratePrivate
// then makes a value pair for them, and DhGenerateAuthKey combines the private value with the
// other side's public value.
int DhSetParam(CryptoManagerContext* cmCtx, uint32_t* key, const unsigned char* pPrime,
               uint32_t nPrimeLen, const unsigned char* pGenerator, uint32_t nGeneratorLen)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    CM_CHECK_NULL(key, "key");
    CM_CHECK_NULL(pPrime, "pPrime");
    CM_CHECK_NULL(pGenerator, "pGenerator");
    // A context created without DH has no DH container to give keys to.
    if (cmCtx->m_DhAlgId != CM_DH) {
        QOR_LOGE("[ERROR] DH is not configured on this context");
        *key = 0;
        // No entry has been taken yet, so there is nothing to release; *key is 0 so that the
        // caller holds no stale handle.
        return CM_ERROR_NOT_SUPPORTED;
    }
    *key = getNewHandle(cmCtx, cmCtx->m_DhAlgId);
    // The same rule as in takeRsaHandle, which cannot be used here because it is tied to the RSA
    // algorithm id.
    if (*key == 0) return QOR_ERROR_MEMORY_ALLOCATION_FAILED;
    int rc = wrDhSetParam(&cmCtx->wrapper, cmCtx->vector[*key].value.dh, pPrime, nPrimeLen,
                          pGenerator, nGeneratorLen);
    if (rc != 0) {
        return failCreation(cmCtx, *key, "wrDhSetParam",
                            "&cmCtx->wrapper, cmCtx->vector[*key].value.dh, pPrime, nPrimeLen, "
                            "pGenerator, nGeneratorLen",
                            rc);
    }
    return 0;
}

// Both results go to the caller, who must keep pPrivate and hand it back to DhGenerateAuthKey.
// There are no length arguments: each buffer must hold as many bytes as the prime, for instance
// 256 for a 2048-bit one.
int DhGeneratePrivate(CryptoManagerContext* cmCtx, uint32_t key, unsigned char* pPublic,
                      unsigned char* pPrivate)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    int rc = checkDhKey(cmCtx, key);
    if (rc != 0) return rc;
    rc = wrDhGeneratePrivate(&cmCtx->wrapper, cmCtx->vector[key].value.dh, pPublic, pPrivate);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrDhGeneratePrivate",
                          "&cmCtx->wrapper, cmCtx->vector[key].value.dh, pPublic, pPrivate", rc);
    }
    return rc;
}

// pPublic is the value received from the other side, pPrivate the caller's own from
// DhGeneratePrivate. Both sides reach the same pAuthKey only if they set the same prime and
// generator.
int DhGenerateAuthKey(CryptoManagerContext* cmCtx, uint32_t key, const unsigned char* pPublic,
                      const unsigned char* pPrivate, unsigned char* pAuthKey)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    CM_CHECK_NULL(pPublic, "pPublic");
    CM_CHECK_NULL(pPrivate, "pPrivate");
    int rc = checkDhKey(cmCtx, key);
    if (rc != 0) return rc;
    // pAuthKey receives as many bytes as the prime has, so its buffer must be sized from the prime
    // given to DhSetParam.
    rc = wrDhGenerateAuthKey(&cmCtx->wrapper, cmCtx->vector[key].value.dh, pPublic, pPrivate,
                             pAuthKey);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrDhGenerateAuthKey",
                          "&cmCtx->wrapper, cmCtx->vector[key].value.dh, pPublic, pPrivate, "
                          "pAuthKey",
                          rc);
    }
    return rc;
}

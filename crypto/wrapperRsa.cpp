// wrapperRsa: RSA key records, import, generation, public key block,
// serialisation and the RSA operations of the wrapper. Every operation binds
// the record's platform context into the RSA container's key slot for one
// platform call and clears the slot again, whatever the result.
#include <stdlib.h>
#include <string.h>

#include "orvane.h"
#include "qor_wipe.h"
#include "wrapperCheck.h"
#include "wrapperContext.h"

namespace {

const int kComponents = WR_RSA_PARTS;
// When set, a 4-byte length and that many extension bytes follow the flags; wrRsaDeserialize skips
// them and wrRsaSerialize never sets the bit.
const uint32_t kFlagExtension = 0x10;
// Component i has the flag 0x20 << i, so n is 0x20, e is 0x40 and iqmp, the eighth, is 0x1000.
const uint32_t kFlagFirstComponent = 0x20;

// Fills parts with pointers into the context, not copies. This order fixes both the flag bits and
// the layout of serialised keys, and wrRsaDeserialize relies on the same order, so changing it
// would make stored keys unreadable.
void componentsOf(ORVN_RSAContext* ctx, ORVN_BigNum* parts[kComponents])
{
    ORVN_BigNum* all[kComponents] = {&ctx->n, &ctx->e,    &ctx->d,    &ctx->p,
                                     &ctx->q, &ctx->dmp1, &ctx->dmq1, &ctx->iqmp};
    memcpy(parts, all, sizeof all);
}

// Turns modulus bytes into the size code in the low 3 bits of the flags, for example 256 bytes
// (2048 bits) into 3. Any other size gives 0, which wrRsaDeserialize does not compare.
uint32_t sizeCode(uint32_t k)
{
    switch (k) {
        case 64:
            return 1;
        case 128:
            return 2;
        case 256:
            return 3;
        case 384:
            return 4;
        default:
            return 0;
    }
}

// Each pointer is tested before the next line reads through it, so callers may use rsaKey and
// RsaContainer freely once this returns 0.
int checkRsaArgs(WrapperContext* wrapper, WrRsaKey* vectorKey)
{
    CM_CHECK_NULL(wrapper, "wrapper");
    CM_CHECK_NULL(vectorKey, "vectorKey");
    CM_CHECK_NULL(vectorKey->rsaKey, "vectorKey->rsaKey");
    CM_CHECK_NULL(wrapper->RsaContainer, "wrapper->RsaContainer");
    return 0;
}

// Moves a short result to the end of a k-byte field behind zero bytes.
void normaliseToK(unsigned char* out, uint32_t produced, uint32_t k)
{
    if (produced >= k) return;
    // With k = 256 and 254 bytes produced, the result moves up by 2 and bytes 0 and 1 become zero.
    // The two ranges overlap, so memmove is required, and the move must precede the memset.
    memmove(out + (k - produced), out, produced);
    memset(out, 0, k - produced);
}

// The common signature of DS_sign and AE_encrypt, which lets runFullLength serve both.
typedef int (*RsaLibraryOperation)(OrvaneContainer*, const unsigned char*, uint32_t, unsigned char*,
                                   uint32_t*);

// Signing and encryption: one bound library call whose result always takes
// exactly k bytes (the caller's buffer holds k), a short one behind zeros.
int runFullLength(WrapperContext* wrapper, WrRsaKey* vectorKey, int32_t padding,
                  RsaLibraryOperation operation, const char* callText, const unsigned char* in,
                  uint32_t inLength, unsigned char* out, uint32_t* outLength)
{
    uint32_t k = vectorKey->rsaKey->k;
    // Goes in as the room available, k bytes, and comes back as the length the platform wrote.
    uint32_t produced = k;
    OrvaneContainer* c = wrapper->RsaContainer;
    c->rsaSlot = vectorKey->rsaKey;
    // The padding travels in the key context rather than as an argument. It stays there after the
    // call, so each operation sets its own before calling the platform.
    vectorKey->rsaKey->padding = (uint32_t)ConvertPadding(padding);
    int rc = operation(c, in, inLength, out, &produced);
    c->rsaSlot = nullptr;
    if (rc != 0) {
        QOR_LOG_CALL_FAIL(callText, "container, in, inLength, out, &produced", rc);
        // On failure *outLength keeps the caller's value.
        return rc;
    }
    normaliseToK(out, produced, k);
    *outLength = k;
    return 0;
}

}  // namespace

// Creates the record and the platform context for a modulus of k bytes. Both exist or neither
// does: if the context cannot be made, the record is freed and null is returned.
WrRsaKey* wrAllocateRsaKey(uint32_t k)
{
    WrRsaKey* rsa = (WrRsaKey*)calloc(1, sizeof *rsa);
    if (rsa == nullptr) {
        QOR_LOGD("[+] %s is NULL", "rsa");
        return nullptr;
    }
    rsa->rsaKey = ORVN_RSA_InitCrt(k);
    if (rsa->rsaKey == nullptr) {
        QOR_LOGD("[+] %s is NULL", "rsa->rsaKey");
        free(rsa);
        return nullptr;
    }
    return rsa;
}

uint32_t wrRsaModulusBytes(const WrRsaKey* rsa)
{
    return rsa != nullptr && rsa->rsaKey != nullptr ? rsa->rsaKey->k : 0;
}

// Overwrites the six private components with random bytes and marks them absent, while n and e
// stay, so the record still works as a public key.
void eraseRsaPrivatePart(WrapperContext* wrapper, WrRsaKey* rsa)
{
    CM_CHECK_NULL_VOID(wrapper, "wrapper");
    CM_CHECK_NULL_VOID(rsa, "rsa");
    CM_CHECK_NULL_VOID(rsa->rsaKey, "rsa->rsaKey");
    ORVN_RSAContext* ctx = rsa->rsaKey;
    ORVN_BigNum* secrets[6] = {&ctx->d, &ctx->p, &ctx->q, &ctx->dmp1, &ctx->dmq1, &ctx->iqmp};
    for (ORVN_BigNum* bn : secrets) {
        // The length is about to size a write into digits, so it is first limited to the words the
        // buffer holds.
        if (bn->length > ctx->capacityWords) bn->length = ctx->capacityWords;
        if (bn->length > 0) {
            // Lengths count 32-bit words and wrPrng takes bits: 64 words give 2048 bits, that is
            // 256 bytes.
            int rc = wrPrng(wrapper, bn->length * 32, (unsigned char*)bn->digits);
            if (rc != 0) {
                QOR_LOG_CALL_FAIL("wrPrng", "wrapper, bn->length * 32, bn->digits", rc);
                // Never leave the digits in place.
                QorWipe(bn->digits, bn->length * sizeof(uint32_t));
            }
        }
        // Reset last, because the length says how much to overwrite. Zero means absent to
        // wrRsaSerialize.
        bn->length = 0;
    }
}

// Brings a record to its empty state. Afterwards wrRsaGetPublicKey fails with CM_ERROR_FAILED and
// wrRsaSerialize writes no components until a key is set or generated.
void wrFillRsaKey(WrapperContext* wrapper, WrRsaKey* rsa)
{
    CM_CHECK_NULL_VOID(wrapper, "wrapper");
    CM_CHECK_NULL_VOID(rsa, "rsa");
    CM_CHECK_NULL_VOID(rsa->rsaKey, "rsa->rsaKey");
    ORVN_RSAContext* ctx = rsa->rsaKey;
    ctx->crt = 0xFFFFFFFFu;
    ctx->padding = 0;
    ctx->spare = 0;
    eraseRsaPrivatePart(wrapper, rsa);
    // The public components are not secret, so dropping their lengths is enough.
    ctx->n.length = 0;
    ctx->e.length = 0;
}

void wrRsaKeyFree(WrRsaKey* rsa)
{
    if (rsa == nullptr) return;
    // The context is a separate allocation of the platform and must go first, while the record
    // still holds the pointer to it.
    ORVN_RSA_Free(rsa->rsaKey);
    free(rsa);
}

int wrRsaSetKeypair(WrapperContext* wrapper, WrRsaKey* vectorKey, const WrRsaKeyParts* parts)
{
    int rc = checkRsaArgs(wrapper, vectorKey);
    if (rc != 0) return rc;
    CM_CHECK_NULL(parts, "parts");
    CM_CHECK_NULL(parts->data[WR_RSA_N], "rsaN");
    for (uint32_t len : parts->len) {
        if (len > vectorKey->rsaKey->k) return CM_ERROR_FAILED;
    }
    const unsigned char* const* d = parts->data;
    const uint32_t* l = parts->len;
    OrvaneContainer* c = wrapper->RsaContainer;
    c->rsaSlot = vectorKey->rsaKey;
    // The platform's own interface takes the parts one by one.
    rc = c->RSA_setKeypairForCRT(c, 0, d[WR_RSA_N], l[WR_RSA_N], d[WR_RSA_E], l[WR_RSA_E],
                                 d[WR_RSA_D], l[WR_RSA_D], d[WR_RSA_P], l[WR_RSA_P], d[WR_RSA_Q],
                                 l[WR_RSA_Q], d[WR_RSA_DMP1], l[WR_RSA_DMP1], d[WR_RSA_DMQ1],
                                 l[WR_RSA_DMQ1], d[WR_RSA_IQMP], l[WR_RSA_IQMP]);
    c->rsaSlot = nullptr;
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrapper->RsaContainer->RSA_setKeypairForCRT",
                          "container, 0, rsaN, rsaNLen, rsaE, rsaELen, rsaD, rsaDLen, rsaP, "
                          "rsaPLen, rsaQ, rsaQLen, rsaDmodP1_Data, rsaDmodP1_Len, rsaDmodQ1_Data, "
                          "rsaDmodQ1_Len, rsaiQmodP_Data, rsaiQmodP_Len",
                          rc);
    }
    return rc;
}

// Generates the pair straight into the bound record. The platform chooses the public exponent
// here; wrRsaGenerateKeyWithE takes it from the caller.
int wrRsaGenerateKey(WrapperContext* wrapper, WrRsaKey* vectorKey)
{
    int rc = checkRsaArgs(wrapper, vectorKey);
    if (rc != 0) return rc;
    OrvaneContainer* c = wrapper->RsaContainer;
    c->rsaSlot = vectorKey->rsaKey;
    rc = c->RSA_genKeypairForCRT(c, 0);
    c->rsaSlot = nullptr;
    if (rc != 0)
        QOR_LOG_CALL_FAIL("wrapper->RsaContainer->RSA_genKeypairForCRT", "container, 0", rc);
    return rc;
}

int wrRsaGenerateKeyWithE(WrapperContext* wrapper, WrRsaKey* vectorKey, const unsigned char* E_Data,
                          uint32_t E_Len)
{
    int rc = checkRsaArgs(wrapper, vectorKey);
    if (rc != 0) return rc;
    CM_CHECK_NULL(E_Data, "E_Data");
    OrvaneContainer* c = wrapper->RsaContainer;
    c->rsaSlot = vectorKey->rsaKey;
    rc = c->RSA_genKeypairWithE(c, 0, E_Data, E_Len);
    c->rsaSlot = nullptr;
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrapper->RsaContainer->RSA_genKeypairWithE",
                          "container, 0, E_Data, E_Len", rc);
    }
    return rc;
}

int wrRsaSetPublicKey(WrapperContext* wrapper, WrRsaKey* vectorKey, const unsigned char* pubKey,
                      uint32_t pubKeyLen)
{
    int rc = checkRsaArgs(wrapper, vectorKey);
    if (rc != 0) return rc;
    CM_CHECK_NULL(pubKey, "pubKey");
    uint32_t half = pubKeyLen / 2;
    WrRsaKeyParts parts = {};
    parts.data[WR_RSA_N] = pubKey + half;
    parts.len[WR_RSA_N] = half;
    parts.data[WR_RSA_E] = pubKey;
    parts.len[WR_RSA_E] = half;
    return wrRsaSetKeypair(wrapper, vectorKey, &parts);
}

// Writes the block that wrRsaSetPublicKey reads. pubKey must have room for 2 * k bytes, since
// *pubKeyLen is only an output and is not checked as a capacity.
int wrRsaGetPublicKey(WrapperContext* wrapper, WrRsaKey* vectorKey, unsigned char* pubKey,
                      uint32_t* pubKeyLen)
{
    int rc = checkRsaArgs(wrapper, vectorKey);
    if (rc != 0) return rc;
    CM_CHECK_NULL(pubKey, "pubKey");
    CM_CHECK_NULL(pubKeyLen, "pubKeyLen");
    ORVN_RSAContext* ctx = vectorKey->rsaKey;
    // A key without its public exponent has no public key block to give.
    if (ctx->n.length == 0 || ctx->e.length == 0) return CM_ERROR_FAILED;
    uint32_t k = ctx->k;
    // Each half is padded to k bytes, so an exponent of 65537 with k = 256 becomes 253 zero bytes
    // and then 01 00 01.
    rc = ORVN_I2OSP(&ctx->n, k, pubKey + k);
    if (rc == 0) rc = ORVN_I2OSP(&ctx->e, k, pubKey);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("ORVN_I2OSP", "component, k, pubKey", rc);
        return rc;
    }
    *pubKeyLen = 2 * k;
    return 0;
}

int wrRsaSerialize(WrapperContext* wrapper, WrRsaKey* key, unsigned char** out, uint32_t* outLen)
{
    CM_CHECK_NULL(wrapper, "wrapper");
    CM_CHECK_NULL(key, "key");
    CM_CHECK_NULL(key->rsaKey, "key->rsaKey");
    if (out == nullptr || outLen == nullptr) return CM_ERROR_NO_OUTPUT;
    ORVN_RSAContext* ctx = key->rsaKey;
    uint32_t k = ctx->k;
    size_t capacity = 16 * (size_t)k + 164;
    unsigned char* buf = (unsigned char*)calloc(1, capacity);
    CM_CHECK_NULL(buf, "buf");
    ORVN_BigNum* parts[kComponents];
    componentsOf(ctx, parts);
    uint32_t flags = sizeCode(k);
    uint32_t pos = 4;
    for (int i = 0; i < kComponents; i++) {
        if (parts[i]->length == 0) continue;
        flags |= kFlagFirstComponent << i;
        int rc = ORVN_I2OSP(parts[i], k, buf + pos);
        if (rc != 0) {
            QOR_LOG_CALL_FAIL("ORVN_I2OSP", "component, k, buf + pos", rc);
            QorWipeAndFree(buf, capacity);
            return rc;
        }
        pos += k;
    }
    memcpy(buf, &flags, 4);
    *out = buf;
    *outLen = pos;
    return 0;
}

int wrRsaDeserialize(WrapperContext* wrapper, WrRsaKey* key, const unsigned char* buf,
                     uint32_t length)
{
    CM_CHECK_NULL(wrapper, "wrapper");
    CM_CHECK_NULL(key, "key");
    CM_CHECK_NULL(buf, "buf");
    CM_CHECK_NULL(key->rsaKey, "key->rsaKey");
    uint32_t k = key->rsaKey->k;
    if (length < 4) return CM_ERROR_FAILED;
    uint32_t flags;
    memcpy(&flags, buf, 4);
    uint32_t code = flags & 7;
    if (code >= 1 && code <= 4 && code != sizeCode(k)) return CM_ERROR_FAILED;
    uint32_t pos = 4;
    if (flags & kFlagExtension) {
        if (length < 8) return CM_ERROR_FAILED;
        uint32_t extLen;
        memcpy(&extLen, buf + 4, 4);
        if (extLen > length - 8) return CM_ERROR_FAILED;
        pos = 8 + extLen;
    }
    WrRsaKeyParts parts = {};
    for (int i = 0; i < kComponents; i++) {
        if (!(flags & (kFlagFirstComponent << i))) continue;
        if (pos > length || k > length - pos) return CM_ERROR_FAILED;
        parts.data[i] = buf + pos;
        parts.len[i] = k;
        pos += k;
    }
    return wrRsaSetKeypair(wrapper, key, &parts);
}

// hash is the finished digest, not the message. sign must hold k bytes whatever *signLength says
// on entry, because runFullLength does not read it.
int wrRsaSign(WrapperContext* wrapper, WrRsaKey* vectorKey, int32_t padding,
              const unsigned char* hash, uint32_t hashLength, unsigned char* sign,
              uint32_t* signLength)
{
    int rc = checkRsaArgs(wrapper, vectorKey);
    if (rc != 0) return rc;
    CM_CHECK_NULL(hash, "hash");
    CM_CHECK_NULL(sign, "sign");
    CM_CHECK_NULL(signLength, "signLength");
    return runFullLength(wrapper, vectorKey, padding, wrapper->RsaContainer->DS_sign,
                         "wrapper->RsaContainer->DS_sign", hash, hashLength, sign, signLength);
}

int wrRsaVerify(WrapperContext* wrapper, WrRsaKey* vectorKey, int32_t padding,
                const unsigned char* hash, uint32_t hashLength, const unsigned char* sign,
                uint32_t signLength)
{
    int rc = checkRsaArgs(wrapper, vectorKey);
    if (rc != 0) return rc;
    CM_CHECK_NULL(hash, "hash");
    CM_CHECK_NULL(sign, "sign");
    int32_t verdict = 0;
    OrvaneContainer* c = wrapper->RsaContainer;
    c->rsaSlot = vectorKey->rsaKey;
    vectorKey->rsaKey->padding = (uint32_t)ConvertPadding(padding);
    rc = c->DS_verify(c, hash, hashLength, sign, signLength, &verdict);
    c->rsaSlot = nullptr;
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrapper->RsaContainer->DS_verify",
                          "container, hash, hashLength, sign, signLength, &verdict", rc);
        return rc;
    }
    // The platform's return code says whether the check ran, the verdict how it ended. A non-zero
    // verdict is therefore returned without a log line.
    return verdict;
}

// output must hold k bytes, and *outputLength is set to k on success.
int wrRsaEncrypt(WrapperContext* wrapper, WrRsaKey* vectorKey, int32_t padding,
                 const unsigned char* input, uint32_t inputLength, unsigned char* output,
                 uint32_t* outputLength)
{
    int rc = checkRsaArgs(wrapper, vectorKey);
    if (rc != 0) return rc;
    CM_CHECK_NULL(input, "input");
    CM_CHECK_NULL(output, "output");
    CM_CHECK_NULL(outputLength, "outputLength");
    return runFullLength(wrapper, vectorKey, padding, wrapper->RsaContainer->AE_encrypt,
                         "wrapper->RsaContainer->AE_encrypt", input, inputLength, output,
                         outputLength);
}

int wrRsaDecrypt(WrapperContext* wrapper, WrRsaKey* vectorKey, int32_t padding,
                 const unsigned char* input, uint32_t inputLength, unsigned char* output,
                 uint32_t* outputLength)
{
    int rc = checkRsaArgs(wrapper, vectorKey);
    if (rc != 0) return rc;
    CM_CHECK_NULL(input, "input");
    CM_CHECK_NULL(output, "output");
    CM_CHECK_NULL(outputLength, "outputLength");
    OrvaneContainer* c = wrapper->RsaContainer;
    // Read before the call, so that the operation and the name in the log come from the same
    // value. Any non-zero crt selects the CRT path, including the 0xFFFFFFFF set by wrFillRsaKey.
    bool byCrt = vectorKey->rsaKey->crt != 0;
    c->rsaSlot = vectorKey->rsaKey;
    vectorKey->rsaKey->padding = (uint32_t)ConvertPadding(padding);
    // Unlike runFullLength, this passes the caller's length straight through and does not pad the
    // result, since a plaintext may be shorter than k and its real length matters.
    rc = byCrt ? c->AE_decryptByCRT(c, input, inputLength, output, outputLength)
               : c->AE_decrypt(c, input, inputLength, output, outputLength);
    c->rsaSlot = nullptr;
    if (rc != 0) {
        QOR_LOG_CALL_FAIL(
            byCrt ? "wrapper->RsaContainer->AE_decryptByCRT" : "wrapper->RsaContainer->AE_decrypt",
            "container, input, inputLength, output, outputLength", rc);
    }
    return rc;
}

// wrapperWrap: wrapping an AES key record under another key, by the wrapping
// key's algorithm: AES-ECB without padding under the context's AES size, or
// RSA-OAEP with SHA-1 under the context's RSA size.
#include <string.h>

#include "orvane.h"
#include "wrapperCheck.h"
#include "wrapperContext.h"

// ECB uses no IV; the operations still take one.
static const unsigned char kWrapIv[AES_BLOCK_LEN] = {0};

// Shared by wrWrap and wrUnWrap, so both directions choose the cipher by the same test; WRAP_NONE
// falls to the default case of their switches.
enum WrapKind { WRAP_NONE, WRAP_AES, WRAP_RSA };

// Compares the key's converted algorithm id with the algorithm of each container the context
// holds. A wrapping key is therefore accepted only when the context is set up for exactly that
// algorithm; any other gets WRAP_NONE and a log line.
static WrapKind wrapKindOf(const WrapperContext* wrapper, const KeyVectorEntry* wrappingKey)
{
    int32_t libAlg = ConvertAlgId(wrappingKey->algId);
    // Zero is ruled out first so that it cannot match a container whose algorithm field is 0 as
    // well. Either container may be absent, hence the null test before its field is read.
    if (libAlg != 0 && wrapper->AesContainer != nullptr &&
        libAlg == wrapper->AesContainer->algorithm) {
        return WRAP_AES;
    }
    if (libAlg != 0 && wrapper->RsaContainer != nullptr &&
        libAlg == wrapper->RsaContainer->algorithm) {
        return WRAP_RSA;
    }
    QOR_LOGE("Do not suport wrapping keys with algId: %d", wrappingKey->algId);
    return WRAP_NONE;
}

int wrWrap(WrapperContext* wrapper, const KeyVectorEntry* wrappingKey, WrAesKey* key,
           unsigned char* wrappedKey, uint32_t* wrappedKeyLen)
{
    CM_CHECK_NULL(wrapper, "wrapper");
    CM_CHECK_NULL(wrappingKey, "wrappingKey");
    CM_CHECK_NULL(key, "key");
    CM_CHECK_NULL(wrappedKey, "wrappedKey");
    CM_CHECK_NULL(wrappedKeyLen, "wrappedKeyLen");
    unsigned char* bytes = nullptr;
    uint32_t length = 0;
    // The key bytes are fetched before the wrapping algorithm is looked at, so an error here is
    // returned even when the wrapping key is unsupported too.
    int rc = wrAesGetKey(wrapper, key, &bytes, &length);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrAesGetKey", "wrapper, key, &bytes, &length", rc);
        return rc;
    }
    switch (wrapKindOf(wrapper, wrappingKey)) {
        case WRAP_AES:
            // ECB without padding takes whole blocks only: a 24-byte key is refused.
            if (length % AES_BLOCK_LEN != 0) return CM_ERROR_BAD_SIZE;
            rc = wrAesEncrypt(wrapper, CM_ECB | CM_ENCRYPT, CM_NO_PADDING, wrappingKey->value.aes,
                              kWrapIv, bytes, length, wrappedKey, wrappedKeyLen);
            if (rc != 0) {
                QOR_LOG_CALL_FAIL(
                    "wrAesEncrypt",
                    "wrapper, CM_ECB | CM_ENCRYPT, CM_NO_PADDING, wrappingKey->value.aes, "
                    "iv, bytes, length, wrappedKey, wrappedKeyLen",
                    rc);
            }
            return rc;
        case WRAP_RSA:
            // OAEP pads by itself, so no block-size test is needed and a 24-byte key can pass
            // here. The modulus sets the limit: with SHA-1, a 2048-bit one takes at most 256 - 2 *
            // 20 - 2 = 214 bytes.
            rc = wrRsaEncrypt(wrapper, wrappingKey->value.rsa, CM_RSAES_OAEP_SHA160, bytes, length,
                              wrappedKey, wrappedKeyLen);
            if (rc != 0) {
                QOR_LOG_CALL_FAIL("wrRsaEncrypt",
                                  "wrapper, wrappingKey->value.rsa, CM_RSAES_OAEP_SHA160, bytes, "
                                  "length, wrappedKey, wrappedKeyLen",
                                  rc);
            }
            return rc;
        default:
            return QOR_ERROR;
    }
}

// Reverses wrWrap; an RSA wrapping key must hold its private part here. Set *aesKeyLen to the
// capacity of aesKey before the call, since the AES case reads it as the limit.
int wrUnWrap(WrapperContext* wrapper, const KeyVectorEntry* wrappingKey,
             const unsigned char* wrappedKey, uint32_t wrappedKeyLen, unsigned char* aesKey,
             uint32_t* aesKeyLen)
{
    CM_CHECK_NULL(wrapper, "wrapper");
    CM_CHECK_NULL(wrappingKey, "wrappingKey");
    CM_CHECK_NULL(wrappedKey, "wrappedKey");
    CM_CHECK_NULL(aesKey, "aesKey");
    CM_CHECK_NULL(aesKeyLen, "aesKeyLen");
    int rc;
    switch (wrapKindOf(wrapper, wrappingKey)) {
        case WRAP_AES:
            // The AES form is as long as the key it holds: 16 or 32 bytes, and it
            // must fit the caller's buffer.
            if ((wrappedKeyLen != 16 && wrappedKeyLen != 32) || wrappedKeyLen > *aesKeyLen) {
                // With *aesKeyLen at 16, a 32-byte wrapped key ends here before aesKey is written.
                return CM_ERROR_BAD_SIZE;
            }
            rc = wrAesDecrypt(wrapper, CM_ECB | CM_DECRYPT, CM_NO_PADDING, wrappingKey->value.aes,
                              kWrapIv, wrappedKey, wrappedKeyLen, aesKey, aesKeyLen);
            if (rc != 0) {
                QOR_LOG_CALL_FAIL(
                    "wrAesDecrypt",
                    "wrapper, CM_ECB | CM_DECRYPT, CM_NO_PADDING, wrappingKey->value.aes, "
                    "iv, wrappedKey, wrappedKeyLen, aesKey, aesKeyLen",
                    rc);
            }
            return rc;
        case WRAP_RSA:
            // The AES length test cannot serve here: RSA output is as long as the modulus, 256
            // bytes for 2048 bits, even when the key inside has 16.
            rc = wrRsaDecrypt(wrapper, wrappingKey->value.rsa, CM_RSAES_OAEP_SHA160, wrappedKey,
                              wrappedKeyLen, aesKey, aesKeyLen);
            if (rc != 0) {
                QOR_LOG_CALL_FAIL(
                    "wrRsaDecrypt",
                    "wrapper, wrappingKey->value.rsa, CM_RSAES_OAEP_SHA160, wrappedKey, "
                    "wrappedKeyLen, aesKey, aesKeyLen",
                    rc);
            }
            return rc;
        default:
            return QOR_ERROR;
    }
}

// wrapperAes: AES key records and the AES operations of the wrapper.
#include <stdlib.h>
#include <string.h>

#include "orvane.h"
#include "qor_wipe.h"
#include "wrapperCheck.h"
#include "wrapperContext.h"

// Keeps AES keys in heap records of fixed length and runs AES through the wrapper's platform
// containers. A record gets its length here; setting or generating a key right-aligns it in that
// length, and wrAesGetKey hands out the buffer itself. Longer data goes through wrapperAesCrypt,
// which takes the shared AesContainer through init, process and final, so two operations on one
// wrapper must not interleave. The single-block calls use Aes128Container with raw key bytes
// instead of records. Records are released with wrAesKeyFree.
WrAesKey* wrAllocateAesKey(uint32_t size)
{
    WrAesKey* key = (WrAesKey*)calloc(1, sizeof *key);
    if (key == nullptr) {
        QOR_LOGD("[+] %s is NULL", "key");
        return nullptr;
    }
    key->aesKeyTag = 0;
    key->aesKey = (unsigned char*)calloc(size > 0 ? size : 1, 1);
    if (key->aesKey == nullptr) {
        QOR_LOGD("[+] %s is NULL", "key->aesKey");
        free(key);
        return nullptr;
    }
    key->aesKeyLen = size;
    return key;
}

void wrFillAesKey(WrapperContext* wrapper, WrAesKey* aes)
{
    CM_CHECK_NULL_VOID(wrapper, "wrapper");
    CM_CHECK_NULL_VOID(aes, "aes");
    CM_CHECK_NULL_VOID(aes->aesKey, "aes->aesKey");
    // wrPrng counts in bits, so a 32-byte record asks for 256. The old key is overwritten by
    // random bytes while buffer and length stay, which keeps the record usable.
    int rc = wrPrng(wrapper, aes->aesKeyLen * 8, aes->aesKey);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrPrng", "wrapper, aes->aesKeyLen * 8, aes->aesKey", rc);
        // Never leave the key in a record that is about to be marked free.
        QorWipe(aes->aesKey, aes->aesKeyLen);
    }
}

void wrAesKeyFree(WrAesKey* aes)
{
    if (aes == nullptr) return;
    QorWipeAndFree(aes->aesKey, aes->aesKeyLen);
    free(aes);
}

int wrAesSetKey(WrapperContext* wrapper, WrAesKey* vectorKey, const unsigned char* data,
                uint32_t length)
{
    CM_CHECK_NULL(wrapper, "wrapper");
    CM_CHECK_NULL(vectorKey, "vectorKey");
    CM_CHECK_NULL(vectorKey->aesKey, "vectorKey->aesKey");
    // The buffer was sized once in wrAllocateAesKey, and a longer key would overrun it.
    if (length > vectorKey->aesKeyLen) return CM_ERROR_BAD_SIZE;
    if (length > 0 && data == nullptr) {
        QOR_LOGD("[+] %s is NULL", "data");
        return QOR_ERROR_NULL_PARAMETER;
    }
    // A shorter key is right-aligned behind zeros: 16 bytes in a 32-byte record give lead 16,
    // zeros in bytes 0 to 15 and the key in 16 to 31. aesKeyLen stays 32, so later operations use
    // all 32 bytes. Length 0 clears the whole record.
    uint32_t lead = vectorKey->aesKeyLen - length;
    memset(vectorKey->aesKey, 0, lead);
    if (length > 0) memcpy(vectorKey->aesKey + lead, data, length);
    return 0;
}

int wrAesGenerateKey(WrapperContext* wrapper, WrAesKey* vectorKey, uint32_t inputKeySize)
{
    CM_CHECK_NULL(wrapper, "wrapper");
    CM_CHECK_NULL(vectorKey, "vectorKey");
    CM_CHECK_NULL(vectorKey->aesKey, "vectorKey->aesKey");
    if (inputKeySize > vectorKey->aesKeyLen) return CM_ERROR_BAD_SIZE;
    uint32_t lead = vectorKey->aesKeyLen - inputKeySize;
    memset(vectorKey->aesKey, 0, lead);
    // The memset has then cleared the full record, and there are no bits to ask wrPrng for.
    if (inputKeySize == 0) return 0;
    // The random part goes behind the zero lead, the same layout as in wrAesSetKey. A failure here
    // does not bring back the key the record held before.
    int rc = wrPrng(wrapper, inputKeySize * 8, vectorKey->aesKey + lead);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrPrng", "wrapper, inputKeySize * 8, vectorKey->aesKey + lead", rc);
    }
    return rc;
}

// Lends out the record's own buffer. The pointer is good until wrAesKeyFree, and writing through
// it changes the key.
int wrAesGetKey(WrapperContext* wrapper, WrAesKey* vectorKey, unsigned char** data,
                uint32_t* length)
{
    CM_CHECK_NULL(wrapper, "wrapper");
    CM_CHECK_NULL(vectorKey, "vectorKey");
    CM_CHECK_NULL(data, "data");
    CM_CHECK_NULL(length, "length");
    *data = vectorKey->aesKey;
    *length = vectorKey->aesKeyLen;
    return 0;
}

static int wrapperAesCrypt(WrapperContext* wrapper, int32_t direction, int32_t mode,
                           int32_t padding, const WrAesKey* key, const unsigned char* iv,
                           const unsigned char* input, uint32_t inputLength, unsigned char* output,
                           uint32_t* outputLength)
{
    CM_CHECK_NULL(wrapper, "wrapper");
    CM_CHECK_NULL(key, "key");
    CM_CHECK_NULL(input, "input");
    // Required in each mode, ECB included, so a caller without an IV still has to pass a buffer.
    CM_CHECK_NULL(iv, "iv");
    CM_CHECK_NULL(output, "output");
    CM_CHECK_NULL(outputLength, "outputLength");
    // Keeping the low three bits drops any direction bits from the caller's mode, so the direction
    // argument alone decides.
    int32_t libMode = ConvertAesMode((mode & 7) | direction);
    int32_t first = direction == CM_ENCRYPT ? ORVN_MODE_ENC_ECB : ORVN_MODE_DEC_ECB;
    int32_t last = direction == CM_ENCRYPT ? ORVN_MODE_ENC_CTR : ORVN_MODE_DEC_CTR;
    // An unknown mode, which ConvertAesMode turns into 0xFFFF, is refused here before the
    // container is touched.
    if (libMode < first || libMode > last) return CM_ERROR_BAD_SIZE;

    OrvaneContainer* c = wrapper->AesContainer;
    CM_CHECK_NULL(c, "wrapper->AesContainer");
    // The full record length is passed, so zeros in front of a short key count as part of the key.
    int rc = c->SE_init(c, libMode, ConvertPadding(padding), key->aesKey, key->aesKeyLen, iv);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrapper->AesContainer->SE_init",
                          "container, libMode, libPadding, key->aesKey, key->aesKeyLen, iv", rc);
        return rc;
    }
    rc = c->SE_process(c, input, inputLength, output, outputLength);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrapper->AesContainer->SE_process",
                          "container, input, inputLength, output, outputLength", rc);
        return rc;
    }
    uint32_t tail = 0;
    // The final step brings no new data, as its length is 0: encryption passes null, decryption
    // the end of the input.
    const unsigned char* finalInput = direction == CM_ENCRYPT ? nullptr : input + inputLength;
    // The closing bytes go directly behind those from SE_process, so output needs room for both.
    // If processing gave 16 bytes and the tail is 16, the caller sees 32.
    rc = c->SE_final(c, finalInput, 0, output + *outputLength, &tail);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrapper->AesContainer->SE_final",
                          "container, finalInput, 0, output + *outputLength, &tail", rc);
        // *outputLength still leaves out the tail here, so the output must not be taken as
        // complete.
        return rc;
    }
    *outputLength += tail;
    return 0;
}

int wrAesEncrypt(WrapperContext* wrapper, int32_t mode, int32_t padding, const WrAesKey* key,
                 const unsigned char* iv, const unsigned char* input, uint32_t inputLength,
                 unsigned char* output, uint32_t* outputLength)
{
    return wrapperAesCrypt(wrapper, CM_ENCRYPT, mode, padding, key, iv, input, inputLength, output,
                           outputLength);
}

int wrAesDecrypt(WrapperContext* wrapper, int32_t mode, int32_t padding, const WrAesKey* key,
                 const unsigned char* iv, const unsigned char* input, uint32_t inputLength,
                 unsigned char* output, uint32_t* outputLength)
{
    return wrapperAesCrypt(wrapper, CM_DECRYPT, mode, padding, key, iv, input, inputLength, output,
                           outputLength);
}

int wrAesEncryptOneBlock(WrapperContext* wrapper, unsigned char* cipherText,
                         const unsigned char* plainText, const unsigned char* userKey)
{
    CM_CHECK_NULL(wrapper, "wrapper");
    CM_CHECK_NULL(cipherText, "cipherText");
    CM_CHECK_NULL(plainText, "plainText");
    CM_CHECK_NULL(userKey, "userKey");
    CM_CHECK_NULL(wrapper->Aes128Container, "wrapper->Aes128Container");
    // Runs on the AES-128 container even if the wrapper was set up for a longer AES key. No length
    // goes with userKey, so it must point to 16 bytes, and both blocks are 16 bytes as well.
    int rc = wrapper->Aes128Container->SE_EncryptOneBlock(cipherText, plainText, userKey);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrapper->Aes128Container->SE_EncryptOneBlock",
                          "cipherText, plainText, userKey", rc);
    }
    return rc;
}

int wrAesDecryptOneBlock(WrapperContext* wrapper, unsigned char* plainText,
                         const unsigned char* cipherText, const unsigned char* userKey)
{
    CM_CHECK_NULL(wrapper, "wrapper");
    CM_CHECK_NULL(cipherText, "cipherText");
    CM_CHECK_NULL(plainText, "plainText");
    CM_CHECK_NULL(userKey, "userKey");
    CM_CHECK_NULL(wrapper->Aes128Container, "wrapper->Aes128Container");
    // Counterpart of wrAesEncryptOneBlock, with the same 16-byte key and blocks.
    int rc = wrapper->Aes128Container->SE_DecryptOneBlock(plainText, cipherText, userKey);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrapper->Aes128Container->SE_DecryptOneBlock",
                          "plainText, cipherText, userKey", rc);
    }
    return rc;
}

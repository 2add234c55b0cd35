// ssm: key wrapping and key derivation of the crypto manager: wrapped keys
// in and out, the one-block constructions KDF16/KGF16/CGF16, the domain
// level key chain and the MAC key of a content key.
#include <stdlib.h>
#include <string.h>

#include "qor_wipe.h"

#include "byte_buf.h"
#include "cryptoPrivateFunctions.h"
#include "cryptomanagerApi.h"
#include "wrapperCheck.h"
#include "wrapperContext.h"

namespace {

// Wraps and unwraps AES keys held in the crypto manager's key table, and derives new keys from
// existing ones. Keys travel as table handles: checkKey validates a handle, liveAesKeyBytes
// borrows the record's bytes, and results go back in through AesSetKey or out to the caller's
// buffer. The one-block functions share encryptUnderTemporaryKey, which puts raw key bytes into
// the table just long enough for one encryption. getDomainLevelKeyImpl chains KDF16 over a 32-byte
// value, and cmGenerateMackey hashes a key with a fixed suffix.
const unsigned char kZero[AES128_LEN] = {0};
// The number 1 as a big-endian block. CGF16 encrypts it where KGF16 encrypts kZero, so equal key
// bytes still give two different results.
const unsigned char kOne[AES128_LEN] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// out = E_K(in), K the 16 bytes at keyBytes, through a temporary AES-128
// key that is deleted again whatever happens.
int encryptUnderTemporaryKey(CryptoManagerContext* ctx, const unsigned char* keyBytes,
                             const char* setKeyText, unsigned char* out, const unsigned char* in,
                             const char* encryptText)
{
    // Starts at 0, which isRsaEntry also treats as no key, so the delete below gets a defined
    // value even if AesSetKey fails before storing a handle.
    uint32_t key1 = 0;
    int rc = AesSetKey(ctx, &key1, keyBytes, AES128_LEN);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("AesSetKey", setKeyText, rc);
    } else {
        rc = AesEncryptOneBlock(ctx, CM_DYNAMIC_WB_AES, out, in, key1);
        if (rc != 0) QOR_LOG_CALL_FAIL("AesEncryptOneBlock", encryptText, rc);
    }
    // Runs after success and failure alike, since a key left behind would keep its slot and its
    // bytes in the table. The delete's own result is not looked at, so rc still reports the set or
    // encrypt step.
    CryptoManagerDeleteKey(ctx, key1);
    return rc;
}

// True for n == 0 as well; getDomainLevelKeyImpl relies on that to turn away an empty level.
bool allZero(const unsigned char* bytes, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

void incrementBigEndian(unsigned char* counter, uint32_t n)
{
    // The test comes before the decrement, so i runs from n - 1 down to 0 and the unsigned index
    // never goes below zero inside the body.
    for (uint32_t i = n; i-- > 0;) {
        // A byte that becomes 0 was 0xFF and carries into the byte on its left; any other value
        // ends the carry. {0x00, 0xFF} becomes {0x01, 0x00}.
        if (++counter[i] != 0) break;
    }
}

bool isRsaEntry(const CryptoManagerContext* cmCtx, uint32_t key)
{
    // The handle is bounded before it indexes the vector. A bad or unused handle gives the same
    // false as a live key of another kind, so callers still need checkKey.
    if (key == 0 || key >= cmCtx->vectorSize || !cmCtx->vector[key].inUse) return false;
    int32_t algId = cmCtx->vector[key].algId;
    return algId >= CM_RSA512 && algId <= CM_RSA3072;
}

// The bytes of a live AES key's record (checked with CM_AES first).
int liveAesKeyBytes(CryptoManagerContext* cmCtx, uint32_t key, const char* checkText,
                    unsigned char** keyVal, uint32_t* keyValLen)
{
    int rc = checkKey(cmCtx, key, CM_AES);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("checkKey", checkText, rc);
        return rc;
    }
    // The caller receives a pointer into the key record, not a copy: it must not be freed, nor
    // used once the key is deleted.
    rc = wrAesGetKey(&cmCtx->wrapper, cmCtx->vector[key].value.aes, keyVal, keyValLen);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrAesGetKey",
                          "&cmCtx->wrapper, cmCtx->vector[key].value.aes, &keyVal, &keyValLen", rc);
    }
    return rc;
}

}  // namespace

int WrapKey(CryptoManagerContext* cmCtx, uint32_t wrappingKey, uint32_t key,
            unsigned char* wrappedKey, uint32_t* wrappedKeyLen)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    CM_CHECK_NULL(wrappedKey, "wrappedKey");
    CM_CHECK_NULL(wrappedKeyLen, "wrappedKeyLen");
    // Both handles must pass before they index the vector below. The key to be wrapped has to be
    // AES, while the wrapping key is not tied to AES and may be an RSA entry. checkKey's own codes
    // are folded into CM_ERROR_INVALID_KEY.
    if (checkKey(cmCtx, key, CM_AES) != 0 || checkKey(cmCtx, wrappingKey, CM_NOALGID) != 0) {
        QOR_LOGE("Failed check key\n");
        return CM_ERROR_INVALID_KEY;
    }
    // No buffer size is passed along, so wrappedKey must have room for the longest form the
    // wrapping key can give; a 2048-bit RSA key gives 256 bytes.
    int rc = wrWrap(&cmCtx->wrapper, &cmCtx->vector[wrappingKey], cmCtx->vector[key].value.aes,
                    wrappedKey, wrappedKeyLen);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrWrap",
                          "&cmCtx->wrapper, &cmCtx->vector[wrappingKey], "
                          "cmCtx->vector[key].value.aes, wrappedKey, wrappedKeyLen",
                          rc);
    }
    return rc;
}

int UnWrapKey(CryptoManagerContext* cmCtx, uint32_t wrappingKey, const unsigned char* wrappedKey,
              uint32_t wrappedKeyLen, uint32_t* key)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    CM_CHECK_NULL(wrappedKey, "wrappedKey");
    int rc = checkKey(cmCtx, wrappingKey, CM_NOALGID);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("checkKey", "cmCtx, wrappingKey, CM_NOALGID", rc);
        return rc;
    }
    unsigned char aesKey[32];
    uint32_t aesKeyLen = sizeof aesKey;  // capacity in, key length out
    rc = wrUnWrap(&cmCtx->wrapper, &cmCtx->vector[wrappingKey], wrappedKey, wrappedKeyLen, aesKey,
                  &aesKeyLen);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrUnWrap",
                          "&cmCtx->wrapper, &cmCtx->vector[wrappingKey], wrappedKey, "
                          "wrappedKeyLen, aesKey, &aesKeyLen",
                          rc);
    } else if (aesKeyLen != 16 && aesKeyLen != 24 && aesKeyLen != 32) {
        // Wrapped forms are made from whole AES key records only.
        rc = CM_ERROR_BAD_SIZE;
    } else {
        // Reached only with a 16, 24 or 32 byte result. A form that unwraps to 20 bytes, say, adds
        // nothing to the table.
        rc = AesSetKey(cmCtx, key, aesKey, aesKeyLen);
        if (rc != 0) QOR_LOG_CALL_FAIL("AesSetKey", "cmCtx, key, aesKey, aesKeyLen", rc);
    }
    // Done on failure too, because key bytes may already have been written before a later step
    // failed.
    QorWipe(aesKey, sizeof aesKey);
    return rc;
}

int WrapKeyToNewKey(CryptoManagerContext* cmCtx, uint32_t wrappingKey, uint32_t key,
                    uint32_t* wrappedKey)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    // An RSA wrapped form is a modulus long and does not fit an AES key.
    if (isRsaEntry(cmCtx, wrappingKey)) {
        QOR_LOGE("[ERROR] RSA wrapped keys do not fit an AES key");
        return CM_ERROR_BAD_SIZE;
    }
    unsigned char buf[32];
    uint32_t bufLen = 0;
    // Bad handles, for which isRsaEntry just says false, are caught in here by checkKey.
    int rc = WrapKey(cmCtx, wrappingKey, key, buf, &bufLen);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("WrapKey", "cmCtx, wrappingKey, key, buf, &bufLen", rc);
    } else {
        // The wrapped bytes are stored as though they were an AES key, which lets
        // UnWrapKeyToNewKey find them again by handle.
        rc = AesSetKey(cmCtx, wrappedKey, buf, bufLen);
        if (rc != 0) QOR_LOG_CALL_FAIL("AesSetKey", "cmCtx, wrappedKey, buf, bufLen", rc);
    }
    QorWipe(buf, sizeof buf);
    return rc;
}

int UnWrapKeyToNewKey(CryptoManagerContext* cmCtx, uint32_t wrappingKey, uint32_t wrappedKey,
                      uint32_t* key)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    unsigned char* keyVal = nullptr;
    uint32_t keyValLen = 0;
    // The wrapped form sits in an AES record, as WrapKeyToNewKey left it, so it is fetched like
    // any AES key and its raw bytes are given to UnWrapKey.
    int rc = liveAesKeyBytes(cmCtx, wrappedKey, "cmCtx, wrappedKey, CM_AES", &keyVal, &keyValLen);
    if (rc != 0) return rc;
    // keyVal points into the record, which stays put when the table grows.
    rc = UnWrapKey(cmCtx, wrappingKey, keyVal, keyValLen, key);
    if (rc != 0) QOR_LOG_CALL_FAIL("UnWrapKey", "cmCtx, wrappingKey, keyVal, keyValLen, key", rc);
    return rc;
}

int generateAesKeyEncrypted(CryptoManagerContext* cmCtx, uint32_t encryptionKey,
                            uint32_t* generatedKeyHandle, unsigned char* encryptedKey,
                            uint32_t* encryptedKeyLen)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    CM_CHECK_NULL(generatedKeyHandle, "generatedKeyHandle");
    CM_CHECK_NULL(encryptedKey, "encryptedKey");
    CM_CHECK_NULL(encryptedKeyLen, "encryptedKeyLen");
    int rc = AesGenerateKey(cmCtx, generatedKeyHandle, AES128_LEN);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("AesGenerateKey", "ctx, generatedKeyHandle, AES128_LEN", rc);
        return rc;
    }
    // The handle is already set at this point. If wrapping fails, the new key is not deleted here
    // and stays the caller's to delete.
    rc = WrapKey(cmCtx, encryptionKey, *generatedKeyHandle, encryptedKey, encryptedKeyLen);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("WrapKey",
                          "ctx, encryptionKey, *generatedKeyHandle, encryptedKey, encryptedKeyLen",
                          rc);
    }
    return rc;
}

int KGF16(CryptoManagerContext* cmCtx, const unsigned char* pMsg, unsigned char* pOut)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    CM_CHECK_NULL(pMsg, "pMsg");
    CM_CHECK_NULL(pOut, "pOut");
    // The message serves as the key and the zero block as the plaintext, so only pMsg bytes 0 to
    // 15 are read.
    return encryptUnderTemporaryKey(cmCtx, pMsg, "ctx, &key1, pMsg, AES128_LEN", pOut, kZero,
                                    "ctx, CM_DYNAMIC_WB_AES, pOut, Zero, key1");
}

int CGF16(CryptoManagerContext* cmCtx, const unsigned char* pMsg, unsigned char* pOut)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    CM_CHECK_NULL(pMsg, "pMsg");
    CM_CHECK_NULL(pOut, "pOut");
    // The key is the second half of the message: pMsg must be 32 bytes long, though bytes 0 to 15
    // play no part.
    return encryptUnderTemporaryKey(cmCtx, pMsg + AES128_LEN,
                                    "ctx, &key1, pMsg + AES128_LEN, AES128_LEN", pOut, kOne,
                                    "ctx, CM_DYNAMIC_WB_AES, pOut, One, key1");
}

// Used in place on a 32-byte value A|B, this gives C|D with C = E_A(B) and D = E_B(C). The order
// is fixed, because D is made from the finished C.
int KDF16(CryptoManagerContext* cmCtx, const unsigned char* pMsg, unsigned char* pOut)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    CM_CHECK_NULL(pMsg, "pMsg");
    CM_CHECK_NULL(pOut, "pOut");
    // pMsg and pOut may be the same 32 bytes: the second key is taken from
    // pOut after the first half was written.
    int rc = encryptUnderTemporaryKey(cmCtx, pMsg, "ctx, &key1, pMsg, AES128_LEN", pOut,
                                      pMsg + AES128_LEN,
                                      "ctx, CM_DYNAMIC_WB_AES, pOut, pMsg + AES128_LEN, key1");
    if (rc != 0) return rc;
    unsigned char key2[AES128_LEN];
    // The copy is needed because the second encryption writes its result over these same bytes.
    memcpy(key2, pOut + AES128_LEN, AES128_LEN);
    rc = encryptUnderTemporaryKey(cmCtx, key2, "ctx, &key2, pOut + AES128_LEN, AES128_LEN",
                                  pOut + AES128_LEN, pOut,
                                  "ctx, CM_DYNAMIC_WB_AES, pOut + AES128_LEN, pOut, key2");
    QorWipe(key2, sizeof key2);
    return rc;
}

int CGF16_key(CryptoManagerContext* cmCtx, uint32_t key, unsigned char* pOut)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    unsigned char* keyVal = nullptr;
    uint32_t keyValLen = 0;
    int rc = liveAesKeyBytes(cmCtx, key, "cmCtx, key, CM_AES", &keyVal, &keyValLen);
    if (rc != 0) return rc;
    // CGF16 reads bytes 16 to 31: only a 32-byte key has them.
    if (keyValLen < 2 * AES128_LEN) {
        QOR_LOGE("[ERROR] Wrong AES key length\n");
        return CM_ERROR_NOT_SUPPORTED;
    }
    // pOut has not been checked up to here; CGF16 does that.
    rc = CGF16(cmCtx, keyVal, pOut);
    if (rc != 0) QOR_LOG_CALL_FAIL("CGF16", "cmCtx, keyVal, pOut", rc);
    return rc;
}

// Steps a 32-byte domain key forward from level 1 to the given level, an n-byte big-endian number.
// source is the level 1 value: level 1 returns it unchanged, while level {0, 3} passes counters 1
// and 2 and so applies KDF16 twice. The work grows with the level number.
int getDomainLevelKeyImpl(CryptoManagerContext* cmCtx, const unsigned char* level, uint32_t n,
                          const unsigned char* source, unsigned char* pDomLK)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    CM_CHECK_NULL(level, "level");
    CM_CHECK_NULL(source, "source");
    CM_CHECK_NULL(pDomLK, "pDomLK");
    // At least one byte is requested, since calloc may return null for size 0 and that would be
    // reported as lack of memory.
    unsigned char* counter = (unsigned char*)calloc(n > 0 ? n : 1, 1);
    if (counter == nullptr) return QOR_ERROR_MEMORY_ALLOCATION_FAILED;
    // The chain starts at 1 and runs forward only, so level 0 cannot be reached. An empty level
    // ends here too, which keeps n - 1 below from wrapping around.
    if (allZero(level, n)) {
        free(counter);
        return QOR_ERROR_INVALID_ARGUMENT;
    }
    counter[n - 1] = 1;
    // memmove allows source and pDomLK to overlap or be the same buffer; both must span 32 bytes.
    memmove(pDomLK, source, 2 * AES128_LEN);
    int rc = 0;
    // Big-endian byte strings of one length compare like their numbers.
    while (memcmp(counter, level, n) < 0) {
        rc = KDF16(cmCtx, pDomLK, pDomLK);
        // After a failure pDomLK no longer holds the source value or the wanted level, so callers
        // must discard it.
        if (rc != 0) {
            QOR_LOG_CALL_FAIL("KDF16", "ctx, pDomLK, pDomLK, 0", rc);
            break;
        }
        // Cannot wrap to zero: the counter was just found smaller than level, so it is not all
        // 0xFF.
        incrementBigEndian(counter, n);
    }
    free(counter);
    return rc;
}

int calculateKekImpl(CryptoManagerContext* cmCtx, const unsigned char* pLevelId,
                     uint32_t nLevelIdLen, const unsigned char* domainKey,
                     const unsigned char* pContentLevId, uint32_t nContentLevIdLen,
                     unsigned char* out)
{
    // No key-encryption-key derivation is defined for this system; the entry
    // point exists so that callers get a clear failure.
    (void)cmCtx;
    (void)pLevelId;
    (void)nLevelIdLen;
    (void)domainKey;
    (void)pContentLevId;
    (void)nContentLevIdLen;
    (void)out;
    return QOR_ERROR;
}

int calculateKek(CryptoManagerContext* cmCtx, const unsigned char* pLevelId, uint32_t nLevelIdLen,
                 uint32_t pDomLK, const unsigned char* pContentLevId, uint32_t nContentLevIdLen,
                 uint32_t* pKek)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    unsigned char* keyVal = nullptr;
    uint32_t keyValLen = 0;
    int rc = liveAesKeyBytes(cmCtx, pDomLK, "cmCtx, pDomLK, CM_AES", &keyVal, &keyValLen);
    if (rc != 0) return rc;
    unsigned char buf[AES128_LEN] = {0};
    rc = calculateKekImpl(cmCtx, pLevelId, nLevelIdLen, keyVal, pContentLevId, nContentLevIdLen,
                          buf);
    // calculateKekImpl returns QOR_ERROR for whatever it is given, so the failure is logged
    // without a test and *pKek is left untouched.
    QOR_LOG_CALL_FAIL("calculateKekImpl",
                      "cmCtx, pLevelId, nLevelIdLen, keyVal, pContentLevId, nContentLevIdLen, buf",
                      rc);
    (void)pKek;
    return rc;
}

// The MAC key is the first 16 bytes of the hash of the content key followed by 00 00 00 01; a
// 16-byte content key thus hashes 20 bytes. The same content key gives the same MAC key bytes,
// stored under a handle of their own.
int cmGenerateMackey(CryptoManagerContext* cmCtx, uint32_t cek, uint32_t* mac)
{
    CM_CHECK_NULL(cmCtx, "ctx");
    CM_CHECK_NULL(mac, "mac");
    unsigned char* keyVal = nullptr;
    uint32_t keyValLen = 0;
    int rc = liveAesKeyBytes(cmCtx, cek, "cmCtx, cek, CM_AES", &keyVal, &keyValLen);
    if (rc != 0) return rc;
    ByteBuf tmpBuf = {(unsigned char*)malloc(keyValLen + 4), keyValLen + 4};
    ByteBuf hash = {(unsigned char*)calloc(SHA256_HASH_LEN, 1), SHA256_HASH_LEN};
    // Either allocation may have succeeded alone. free does nothing for null, so both are
    // released, and no key bytes have been copied yet that would need wiping.
    if (tmpBuf.data == nullptr || hash.data == nullptr) {
        QOR_LOGE("[ERROR] Failed to allocate memory for hash\n");
        free(tmpBuf.data);
        free(hash.data);
        return QOR_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    memcpy(tmpBuf.data, keyVal, keyValLen);
    const unsigned char suffix[4] = {0, 0, 0, 1};
    memcpy(tmpBuf.data + keyValLen, suffix, 4);
    rc = Hash(cmCtx, tmpBuf.data, tmpBuf.sz, hash.data);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("Hash", "cmCtx,tmpBuf.data, tmpBuf.sz, hash.data", rc);
    } else {
        rc = AesSetKey(cmCtx, mac, hash.data, AES128_LEN);
        if (rc != 0) QOR_LOG_CALL_FAIL("AesSetKey", "cmCtx, mac, hash.data, AES128_LEN", rc);
    }
    // tmpBuf holds a full copy of the content key, and hash begins with the MAC key, so both are
    // wiped whether or not the steps above worked.
    ByteBufWipe(&tmpBuf);
    ByteBufWipe(&hash);
    return rc;
}

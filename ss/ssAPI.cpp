// ssAPI: see ssAPI.h.
#include "ssAPI.h"

#include <stdlib.h>
#include <string.h>

#include "cryptomanagerApi.h"
#include "qor_log.h"
#include "qor_wipe.h"
#include "ssUtilWB.h"
#include "ss_device_id.h"
#include "ss_verified.h"

// Keeps named values encrypted inside one caller-supplied buffer: a header, then records laid end
// to end, each with its lengths, an IV and a name and value encrypted as one stream. Opening
// checks or creates the header and hangs an SSContext on the crypto context, and the other entry
// points get at the image through that handle. A lookup verifies the header, then walks the
// records and decrypts names until one matches; a change edits the record area first and rewrites
// the header after it. The "Verified" variants skip the first check and rely on counters the
// caller obtained from an earlier one. ssDeviceIdProvider supplies the identifier that stored
// images are bound to, so a replacement must be set before a storage is opened.
DeviceIdProvider ssDeviceIdProvider = getDeviceId;

namespace {

// Argument lists as plain text for the failure log. Nothing ties them to the real calls at compile
// time, so some name variables that do not exist in this code.
const char kGetMasterKeyArgs[] = "ssCryptoCtx, ctx, ssMasterKey, &ssMasterKeyLen";
const char kAesSetKeyArgs[] =
    "ssCryptoCtx->cryptoContext, &(ssCryptoCtx->masterKey), ssMasterKey, 16";
const char kAnalysisHeaderArgs[] = "ssCryptoCtx, ctx, &ssBufLen, &propertyCnt";
const char kFindDecryptArgs[] =
    "ssCryptoCtx->cryptoContext, ssCryptoCtx->masterKey, CM_CTR, CM_NO_PADDING, iv, nameptr, "
    "propertySize, output, &outputLen";
const char kReadDecryptArgs[] =
    "ssCryptoCtx->cryptoContext, ssCryptoCtx->masterKey, CM_CTR, CM_NO_PADDING, iv, dataptr, "
    "dataSize, output, &outputLen";
const char kByPosDecryptArgs[] =
    "ssCryptoCtx->cryptoContext, ssCryptoCtx->masterKey, CM_CTR, CM_NO_PADDING, iv, input, "
    "dataSize, output, &outputLen";
const char kWriteEncryptArgs[] =
    "ssCryptoCtx->cryptoContext, ssCryptoCtx->masterKey, CM_CTR, CM_NO_PADDING, iv, pData, "
    "nDataLen, writePoint, &encLen";
const char kMakeHeaderArgs[] = "ssCryptoCtx, ctx, ssBufLen, propertyCnt";

// The open storage of a tool crypto context, or null when there is none.
SSContext* storageOf(SSCryptoContext* ssCryptoCtx)
{
    if (ssCryptoCtx == nullptr || ssCryptoCtx->ssHandle == nullptr) return nullptr;
    if (ssCryptoCtx->ssHandle->ssBuf == nullptr) return nullptr;
    return ssCryptoCtx->ssHandle;
}

// Prepares ssCryptoCtx->masterKey, the key handle that cryptBody's callers pass on, so it has to
// succeed before a record body is encrypted or decrypted.
int loadMasterKey(SSCryptoContext* ssCryptoCtx, SSContext* ctx)
{
    return ssLoadMasterKey(ssCryptoCtx, ctx, kGetMasterKeyArgs, kAesSetKeyArgs);
}

int verifyHeader(SSCryptoContext* ssCryptoCtx, SSContext* ctx, uint32_t* ssBufLen,
                 uint32_t* propertyCnt)
{
    int rc = analysisHeader(ssCryptoCtx, ctx, ssBufLen, propertyCnt);
    if (rc != 0) QOR_LOG_CALL_FAIL("analysisHeader", kAnalysisHeaderArgs, rc);
    return rc;
}

// Record offsets and ssBufLen both count from this point, not from the start of the image.
unsigned char* recordArea(SSContext* ctx) { return ctx->ssBuf + HEADER_SIZE; }

// One counter-mode operation over len bytes of a record's body (name, then
// value: one key stream) under key and the record's IV.
int cryptBody(SSCryptoContext* ssCryptoCtx, uint32_t key, bool encrypt, const unsigned char* iv,
              const unsigned char* in, uint32_t len, unsigned char* out, const char* argText)
{
    // The key stream depends on key and IV together, so a body can be decrypted only with the IV
    // that was in the record when it was encrypted.
    uint32_t outLen = 0;
    int rc = encrypt ? AesEncrypt(ssCryptoCtx->cryptoContext, key, CM_CTR, CM_NO_PADDING, iv, in,
                                  len, out, &outLen)
                     : AesDecrypt(ssCryptoCtx->cryptoContext, key, CM_CTR, CM_NO_PADDING, iv, in,
                                  len, out, &outLen);
    if (rc != 0) QOR_LOG_CALL_FAIL(encrypt ? "AesEncrypt" : "AesDecrypt", argText, rc);
    return rc;
}

// Both helpers point into the live image: writing through them changes the stored record, which
// reencryptRecords uses to replace IV and body in place.
unsigned char* recordIv(const SSRecord& rec) { return rec.start + SS_RECORD_IV_OFFSET; }
unsigned char* recordBody(const SSRecord& rec) { return rec.start + SS_RECORD_HEADER_SIZE; }

// Decrypts the first len bytes of a record's body into a new buffer
// (at least one byte, so an empty value still has an address).
int decryptBodyPrefix(SSCryptoContext* ssCryptoCtx, const SSRecord& rec, uint32_t len,
                      const char* argText, unsigned char** out)
{
    *out = nullptr;
    unsigned char* plain = static_cast<unsigned char*>(malloc(len > 0 ? len : 1));
    if (plain == nullptr) {
        QOR_LOGE("Fail to memory allocation.");
        return SS_ERROR_OUT_OF_MEMORY;
    }
    if (len > 0) {
        int rc = cryptBody(ssCryptoCtx, ssCryptoCtx->masterKey, false, recordIv(rec),
                           recordBody(rec), len, plain, argText);
        if (rc != 0) {
            QorWipeAndFree(plain, len);
            return rc;
        }
    }
    *out = plain;
    return 0;
}

// A new buffer holding len bytes copied from src (at least one byte).
unsigned char* copyOut(const unsigned char* src, uint32_t len)
{
    unsigned char* out = static_cast<unsigned char*>(malloc(len > 0 ? len : 1));
    if (out != nullptr && len > 0) memcpy(out, src, len);
    return out;
}

// Clears both counters first, so numbers from an earlier header are not carried into a failed
// check.
int verifyInto(SSCryptoContext* ssCryptoCtx, SSContext* ctx, SSVerifiedHeader* hdr)
{
    *hdr = SSVerifiedHeader{0, 0};
    return verifyHeader(ssCryptoCtx, ctx, &hdr->ssBufLen, &hdr->propertyCnt);
}

// Finds the record named name in a record area whose header has just been
// verified: 0 and *found, SS_ERROR_NOT_FOUND, or the code of a failing step.
int findVerified(SSCryptoContext* ssCryptoCtx, SSContext* ctx, const SSVerifiedHeader& hdr,
                 const unsigned char* name, uint32_t nameLen, SSRecord* found)
{
    SSRecordCursor cur;
    ssRecordCursorInit(&cur, recordArea(ctx), hdr.ssBufLen, hdr.propertyCnt);
    SSRecord rec;
    int rc;
    while ((rc = ssNextRecord(&cur, &rec)) == 1) {
        if (rec.nameLen != nameLen) continue;
        rc = loadMasterKey(ssCryptoCtx, ctx);
        if (rc != 0) return rc;
        unsigned char* plain = nullptr;
        rc = decryptBodyPrefix(ssCryptoCtx, rec, nameLen, kFindDecryptArgs, &plain);
        if (rc != 0) return rc;
        const bool same = memcmp(plain, name, nameLen) == 0;
        QorWipeAndFree(plain, nameLen);
        if (same) {
            *found = rec;
            return 0;
        }
    }
    return rc == 0 ? SS_ERROR_NOT_FOUND : rc;
}

// Verifies the header, then finds the record named name.
int locateRecord(SSCryptoContext* ssCryptoCtx, SSContext* ctx, const unsigned char* name,
                 uint32_t nameLen, SSRecord* found)
{
    SSVerifiedHeader hdr;
    int rc = verifyInto(ssCryptoCtx, ctx, &hdr);
    if (rc != 0) return rc;
    return findVerified(ssCryptoCtx, ctx, hdr, name, nameLen, found);
}

// Removes the record named name from a verified image and rewrites the
// header; *hdr follows the change. *changed says whether there was one.
int deleteVerified(SSCryptoContext* ssCryptoCtx, SSContext* ctx, SSVerifiedHeader* hdr,
                   const unsigned char* name, uint32_t nameLen, bool* changed)
{
    *changed = false;
    SSRecord rec;
    int rc = findVerified(ssCryptoCtx, ctx, *hdr, name, nameLen, &rec);
    // An absent name counts as success with *changed still false, which lets ssWriteVerified use
    // the same path for new and existing names.
    if (rc == SS_ERROR_NOT_FOUND) return 0;
    if (rc != 0) return rc;

    // Close the gap and zero the freed bytes at the end of the area.
    unsigned char* area = recordArea(ctx);
    // With 300 bytes of records and a 50-byte record at offset 100, tail is 150: bytes 150 to 299
    // move to 100 to 249, and 250 to 299 are zeroed.
    const uint32_t tail = hdr->ssBufLen - (rec.offset + rec.size);
    // Source and destination overlap whenever the tail is longer than the removed record, so
    // memcpy would not do here.
    memmove(area + rec.offset, area + rec.offset + rec.size, tail);
    memset(area + hdr->ssBufLen - rec.size, 0, rec.size);
    *changed = true;

    rc = makeHeader(ssCryptoCtx, ctx, hdr->ssBufLen - rec.size, hdr->propertyCnt - 1);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("makeHeader", kMakeHeaderArgs, rc);
        return rc;
    }
    // The caller's counters change only after the new header has been written, so on success they
    // match the image and can be used for the next step.
    hdr->ssBufLen -= rec.size;
    hdr->propertyCnt--;
    // The copy adds the terminator that the log's %s needs. It fits because both callers have
    // passed the name through checkNameForChange, which limits it to SS_MAX_NAME_LEN bytes.
    char text[SS_MAX_NAME_LEN + 1];
    memcpy(text, name, nameLen);
    text[nameLen] = '\0';
    QOR_LOGD("Property %s s deleted", text);
    return 0;
}

// Names that a change accepts: present, 1 to SS_MAX_NAME_LEN bytes.
int checkNameForChange(const unsigned char* name, uint32_t nameLen)
{
    if (name == nullptr) return SS_ERROR_NULL_PARAMETER;
    if (nameLen == 0 || nameLen > SS_MAX_NAME_LEN) return SS_ERROR_INVALID_PARAMETER;
    return 0;
}

// Re-encrypts every record under masterKey with a fresh IV each (used when
// a storage made for the default identifier is opened on a device with an
// identifier of its own). The master key depends on provisioned material
// only, so the old records are under the same key: the handle derived once
// for this open serves both directions.
int reencryptRecords(SSCryptoContext* ssCryptoCtx, SSContext* pctx, uint32_t ssbufsz,
                     uint32_t sspropcount)
{
    SSRecordCursor cur;
    ssRecordCursorInit(&cur, recordArea(pctx), ssbufsz, sspropcount);
    SSRecord rec;
    int rc;
    while ((rc = ssNextRecord(&cur, &rec)) == 1) {
        const uint32_t bodyLen = rec.nameLen + rec.dataLen;
        unsigned char* tmpout = static_cast<unsigned char*>(malloc(bodyLen > 0 ? bodyLen : 1));
        if (tmpout == nullptr) return SS_ERROR_OUT_OF_MEMORY;
        rc = cryptBody(ssCryptoCtx, ssCryptoCtx->masterKey, false, recordIv(rec), recordBody(rec),
                       bodyLen, tmpout,
                       "ssCryptoCtx->cryptoContext, keyHandle, CM_CTR, CM_NO_PADDING, iv, nmptr, "
                       "nmsz, tmpout, &ntmp");
        if (rc == 0) {
            rc = Prng(ssCryptoCtx->cryptoContext, SS_RECORD_IV_SIZE * 8, recordIv(rec));
            if (rc != 0) QOR_LOG_CALL_FAIL("Prng", "ssCryptoCtx->cryptoContext, 128, iv", rc);
        }
        if (rc == 0)
            rc = cryptBody(ssCryptoCtx, ssCryptoCtx->masterKey, true, recordIv(rec), tmpout,
                           bodyLen, recordBody(rec),
                           "ssCryptoCtx->cryptoContext, ssCryptoCtx->masterKey, CM_CTR, "
                           "CM_NO_PADDING, iv, tmpout, nmsz,ptr, &ntmp");
        QorWipeAndFree(tmpout, bodyLen);
        if (rc != 0) return rc;
    }
    return rc;
}

}  // namespace

namespace {

// initContextFromBuf, reporting the counters of the header it verified or
// wrote.
int openStoredImage(SSCryptoContext* ssCryptoCtx, SSContext* pctx, unsigned char* pBuf,
                    uint32_t nBufLen, SSVerifiedHeader* hdr);

}  // namespace

// Opens the storage for callers that do not need the counters; ssOpenVerified does the work.
int ssInitSecureStorage(SSCryptoContext* ssCryptoCtx, unsigned char* buf, uint32_t bufLen,
                        uint32_t maxSize)
{
    SSVerifiedHeader hdr;
    return ssOpenVerified(ssCryptoCtx, buf, bufLen, maxSize, &hdr);
}

int ssOpenVerified(SSCryptoContext* ssCryptoCtx, unsigned char* buf, uint32_t bufLen,
                   uint32_t maxSize, SSVerifiedHeader* hdr)
{
    *hdr = SSVerifiedHeader{0, 0};
    if (buf == nullptr || maxSize == 0 || ssCryptoCtx == nullptr) return SS_ERROR_INVALID_PARAMETER;
    ssCryptoCtx->ssHandle = nullptr;
    if (maxSize < HEADER_SIZE || bufLen > maxSize) return SS_ERROR_INVALID_PARAMETER;

    SSContext* pctx = static_cast<SSContext*>(calloc(1, sizeof(SSContext)));
    if (pctx == nullptr) return SS_ERROR_OUT_OF_MEMORY;
    pctx->maxSize = maxSize;

    int rc = getHASH(ssCryptoCtx, CM_SHA1, pctx->ival, getDefaultDeviceId);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("getHASH", "ssCryptoCtx, CM_SHA1, pctx->ival, getDefaultDeviceId", rc);
    } else if ((rc = getCmacKey(ssCryptoCtx)) != 0) {
        QOR_LOG_CALL_FAIL("getCmacKey", "ssCryptoCtx", rc);
    } else if (bufLen != 0) {
        rc = openStoredImage(ssCryptoCtx, pctx, buf, bufLen, hdr);
        if (rc != 0)
            QOR_LOG_CALL_FAIL("initContextFromBuf", "ssCryptoCtx, pctx, pBuf, nBufLen", rc);
    } else {
        pctx->ssBuf = buf;
        rc = makeHeader(ssCryptoCtx, pctx, 0, 0);
        if (rc != 0) QOR_LOG_CALL_FAIL("makeHeader", "ssCryptoCtx, *ctx, 0, 0", rc);
    }
    if (rc != 0) {
        QorWipeAndFree(pctx, sizeof *pctx);
        return rc;
    }
    pctx->ssBuf = buf;
    ssCryptoCtx->ssHandle = pctx;
    return 0;
}

// Same as openStoredImage, with the counters dropped. pctx stays with the caller, which has to
// free it on failure too.
int initContextFromBuf(SSCryptoContext* ssCryptoCtx, SSContext* pctx, unsigned char* pBuf,
                       uint32_t nBufLen)
{
    SSVerifiedHeader hdr;
    return openStoredImage(ssCryptoCtx, pctx, pBuf, nBufLen, &hdr);
}

namespace {

// Tells from the first SS_IV_SIZE bytes of the image which identifier it was made for. An image of
// this device is just checked; one made for the default identifier is checked, re-encrypted and
// given a new header, all inside pBuf, so the caller's buffer differs from what was stored.
int openStoredImage(SSCryptoContext* ssCryptoCtx, SSContext* pctx, unsigned char* pBuf,
                    uint32_t nBufLen, SSVerifiedHeader* hdr)
{
    if (pctx == nullptr || pBuf == nullptr) return SS_ERROR_INVALID_PARAMETER;

    unsigned char dfltHash[SS_IV_SIZE] = {0};
    unsigned char devHash[SS_IV_SIZE] = {0};
    (void)getHASH(ssCryptoCtx, CM_SHA1, dfltHash, getDefaultDeviceId);
    (void)getHASH(ssCryptoCtx, CM_SHA1, devHash, ssDeviceIdProvider);
    const bool isDevice = memcmp(pBuf, devHash, SS_IV_SIZE) == 0;
    const bool isDefault = memcmp(pBuf, dfltHash, SS_IV_SIZE) == 0;

    pctx->ssBuf = pBuf;
    pctx->usedSize = nBufLen;
    // An image that matches neither hash is also checked as this device's, leaving the verdict to
    // analysisHeader. When both identifiers hash alike, isDevice wins and nothing is re-encrypted.
    if (isDevice || !isDefault) {
        memcpy(pctx->ival, devHash, SS_IV_SIZE);
        return analysisHeader(ssCryptoCtx, pctx, &hdr->ssBufLen, &hdr->propertyCnt);
    }

    QOR_LOGD("SS will be reencrypted");
    // The old header has to be checked under the identifier it was made for, so ival holds the
    // default hash until that check has passed.
    memcpy(pctx->ival, dfltHash, SS_IV_SIZE);
    uint32_t ssbufsz = 0, sspropcount = 0;
    int rc = analysisHeader(ssCryptoCtx, pctx, &ssbufsz, &sspropcount);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("analysisHeader", "ssCryptoCtx, pctx, &ssbufsz, &sspropcount", rc);
        return rc;
    }
    // Without records there is nothing to re-encrypt, so no key is loaded and only the header is
    // rewritten.
    if (sspropcount != 0) {
        rc = ssLoadMasterKey(ssCryptoCtx, pctx, "ssCryptoCtx, pctx, devKey, &ntmp",
                             "ssCryptoCtx->cryptoContext, &(ssCryptoCtx->masterKey), devKey, 16");
        if (rc == 0) rc = reencryptRecords(ssCryptoCtx, pctx, ssbufsz, sspropcount);
        if (rc != 0) return rc;
    }
    // From here the context belongs to this device. The switch comes after the records are
    // converted and before makeHeader writes the new header.
    rc = getHASH(ssCryptoCtx, CM_SHA1, pctx->ival, ssDeviceIdProvider);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("getHASH", "ssCryptoCtx, CM_SHA1, pctx->ival, getDeviceId", rc);
        return rc;
    }
    rc = makeHeader(ssCryptoCtx, pctx, ssbufsz, sspropcount);
    if (rc != 0) QOR_LOG_CALL_FAIL("makeHeader", "ssCryptoCtx, pctx, ssbufsz, sspropcount", rc);
    if (rc == 0) *hdr = SSVerifiedHeader{ssbufsz, sspropcount};
    return rc;
}

}  // namespace

// Checks the header and gives the caller the counters that ssReadVerified and ssWriteVerified
// expect. They describe the image as it is now, so a change made through another call, such as
// ssDeleteProperty, makes them stale.
int ssVerifyHeader(SSCryptoContext* ssCryptoCtx, SSVerifiedHeader* hdr)
{
    SSContext* ctx = storageOf(ssCryptoCtx);
    if (ctx == nullptr) return SS_ERROR_INVALID_PARAMETER;
    return verifyInto(ssCryptoCtx, ctx, hdr);
}

// Returns the start of the record's header inside the image, not a copy: the caller must not free
// it, and a later change may move other data there. Null stands for an absent name and for every
// failure alike.
unsigned char* ssFindRecord(SSCryptoContext* ssCryptoCtx, SSContext* ctx, const unsigned char* name,
                            uint32_t nameLen)
{
    if (ssCryptoCtx == nullptr || ctx == nullptr || ctx->ssBuf == nullptr || name == nullptr ||
        nameLen == 0)
        return nullptr;
    SSRecord rec;
    return locateRecord(ssCryptoCtx, ctx, name, nameLen, &rec) == 0 ? rec.start : nullptr;
}

int ssReadProperty(SSCryptoContext* ssCryptoCtx, const unsigned char* name, uint32_t nameLen,
                   unsigned char** value, uint32_t* valueLen)
{
    // The outputs are cleared before the first check, so an early return leaves no stale pointer
    // for the caller to free.
    if (value != nullptr) *value = nullptr;
    if (valueLen != nullptr) *valueLen = 0;
    SSContext* ctx = storageOf(ssCryptoCtx);
    if (ctx == nullptr) return SS_ERROR_INVALID_PARAMETER;
    if (value == nullptr || valueLen == nullptr) return SS_ERROR_NULL_PARAMETER;
    if (name == nullptr || nameLen == 0) return SS_ERROR_NOT_FOUND;

    // Loading the key ahead of the header check means a key failure is the code returned even if
    // the header would fail as well.
    int rc = loadMasterKey(ssCryptoCtx, ctx);
    if (rc != 0) return rc;
    SSVerifiedHeader hdr;
    if ((rc = verifyInto(ssCryptoCtx, ctx, &hdr)) != 0) return rc;
    return ssReadVerified(ssCryptoCtx, &hdr, name, nameLen, value, valueLen);
}

int ssReadVerified(SSCryptoContext* ssCryptoCtx, const SSVerifiedHeader* hdr,
                   const unsigned char* name, uint32_t nameLen, unsigned char** value,
                   uint32_t* valueLen)
{
    *value = nullptr;
    *valueLen = 0;
    SSContext* ctx = storageOf(ssCryptoCtx);
    if (ctx == nullptr) return SS_ERROR_INVALID_PARAMETER;
    SSRecord rec;
    int rc = findVerified(ssCryptoCtx, ctx, *hdr, name, nameLen, &rec);
    if (rc == SS_ERROR_NOT_FOUND) {
        QOR_LOGD("Property %.*s is not found", static_cast<int>(nameLen),
                 reinterpret_cast<const char*>(name));
    }
    if (rc != 0) return rc;

    const uint32_t bodyLen = rec.nameLen + rec.dataLen;
    unsigned char* plain = nullptr;
    rc = decryptBodyPrefix(ssCryptoCtx, rec, bodyLen, kReadDecryptArgs, &plain);
    if (rc != 0) return rc;
    unsigned char* out = copyOut(plain + rec.nameLen, rec.dataLen);
    QorWipeAndFree(plain, bodyLen);
    if (out == nullptr) return SS_ERROR_OUT_OF_MEMORY;
    *value = out;
    *valueLen = rec.dataLen;
    return 0;
}

int ssWriteProperty(SSCryptoContext* ssCryptoCtx, const unsigned char* name, uint32_t nameLen,
                    const unsigned char* value, uint32_t valueLen)
{
    SSContext* ctx = storageOf(ssCryptoCtx);
    if (ctx == nullptr) return SS_ERROR_INVALID_PARAMETER;
    SSVerifiedHeader hdr = {0, 0};
    // Decides which error wins. With a non-zero usedSize a bad header is reported before bad
    // arguments; with zero the arguments are checked first. Either way the header has been checked
    // once before ssWriteVerified runs.
    const bool checkedFirst = ctx->usedSize != 0;
    int rc;
    if (checkedFirst && (rc = verifyInto(ssCryptoCtx, ctx, &hdr)) != 0) return rc;
    if (value == nullptr || valueLen == 0 || name == nullptr) return SS_ERROR_NULL_PARAMETER;
    if ((rc = checkNameForChange(name, nameLen)) != 0) return rc;
    if (!checkedFirst && (rc = verifyInto(ssCryptoCtx, ctx, &hdr)) != 0) {
        QOR_LOG_CALL_FAIL("ssDeleteProperty", "ssCryptoCtx, pProperty, nPropertyLen", rc);
        return rc;
    }
    return ssWriteVerified(ssCryptoCtx, &hdr, name, nameLen, value, valueLen);
}

// Adds or replaces one value: the old record is removed, the new one is appended behind the last
// record, and the header is rewritten. *hdr must match the image on entry and matches the new
// image on success, so further writes can use it directly. A replaced property ends up last in the
// order that ssReadPropertyByPos sees.
int ssWriteVerified(SSCryptoContext* ssCryptoCtx, SSVerifiedHeader* hdr, const unsigned char* name,
                    uint32_t nameLen, const unsigned char* value, uint32_t valueLen)
{
    SSContext* ctx = storageOf(ssCryptoCtx);
    if (ctx == nullptr) return SS_ERROR_INVALID_PARAMETER;
    if (value == nullptr || valueLen == 0 || name == nullptr) return SS_ERROR_NULL_PARAMETER;
    int rc = checkNameForChange(name, nameLen);
    if (rc != 0) return rc;

    // The old record goes first.
    bool changed = false;
    rc = deleteVerified(ssCryptoCtx, ctx, hdr, name, nameLen, &changed);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("ssDeleteProperty", "ssCryptoCtx, pProperty, nPropertyLen", rc);
        return rc;
    }
    // In 64 bits: lengths near 2^32 must not wrap into a sum that fits.
    const uint64_t recordSize64 =
        static_cast<uint64_t>(SS_RECORD_HEADER_SIZE) + nameLen + static_cast<uint64_t>(valueLen);
    if (ctx->usedSize + recordSize64 > ctx->maxSize) return SS_ERROR_NO_SPACE;

    // The removal above loads the key only if it meets a name of the same length, so the key has
    // to be ensured here before the new body is encrypted.
    if ((rc = loadMasterKey(ssCryptoCtx, ctx)) != 0) return rc;
    // A removal rewrote the header: it is checked again after that change
    // before the new record goes behind it.
    if (changed && (rc = verifyInto(ssCryptoCtx, ctx, hdr)) != 0) return rc;
    // These counters no longer include a removed record, so the exact space check below lets the
    // new record take over its room.
    const uint32_t ssBufLen = hdr->ssBufLen, propertyCnt = hdr->propertyCnt;
    if (HEADER_SIZE + static_cast<uint64_t>(ssBufLen) + recordSize64 > ctx->maxSize)
        return SS_ERROR_NO_SPACE;
    // The cast loses nothing: the sum just checked is no larger than maxSize, which was given as a
    // 32-bit size.
    const uint32_t recordSize = static_cast<uint32_t>(recordSize64);

    unsigned char* writePoint = recordArea(ctx) + ssBufLen;
    // A record is the name length, the value length 4 bytes later, the IV, then the body. A 3-byte
    // name with a 10-byte value takes SS_RECORD_HEADER_SIZE + 13 bytes.
    put_uint32(writePoint, nameLen);
    put_uint32(writePoint + 4, valueLen);
    unsigned char* iv = writePoint + SS_RECORD_IV_OFFSET;
    // Prng takes its length in bits, hence the factor 8. The IV must be in the record before the
    // body is encrypted with it.
    rc = Prng(ssCryptoCtx->cryptoContext, SS_RECORD_IV_SIZE * 8, iv);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("Prng", "ssCryptoCtx->cryptoContext, 128, iv", rc);
        // The header still ends before this place, so the started record is not counted; zeroing
        // its lengths and IV leaves no trace of it behind the last record.
        memset(writePoint, 0, SS_RECORD_HEADER_SIZE);
        return rc;
    }
    // Name and value go in place and are encrypted as one stream, so the
    // value never reuses the key stream of the (public) name.
    unsigned char* body = writePoint + SS_RECORD_HEADER_SIZE;
    memcpy(body, name, nameLen);
    memcpy(body + nameLen, value, valueLen);
    // Encrypts in place, input and output being the same buffer. Until this succeeds the image
    // holds the name and value in plain form, which is why a failure wipes the whole record.
    rc = cryptBody(ssCryptoCtx, ssCryptoCtx->masterKey, true, iv, body, nameLen + valueLen, body,
                   kWriteEncryptArgs);
    if (rc != 0) {
        QorWipe(writePoint, recordSize);
        return rc;
    }
    // The header is written last, so the record is not counted before its body is complete.
    rc = makeHeader(ssCryptoCtx, ctx, ssBufLen + recordSize, propertyCnt + 1);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("makeHeader", kMakeHeaderArgs, rc);
        return rc;
    }
    *hdr = SSVerifiedHeader{ssBufLen + recordSize, propertyCnt + 1};
    return 0;
}

// Deleting a name that is not there returns 0 too, because deleteVerified treats it as success and
// its changed flag is not passed on.
int ssDeleteProperty(SSCryptoContext* ssCryptoCtx, const unsigned char* name, uint32_t nameLen)
{
    SSContext* ctx = storageOf(ssCryptoCtx);
    if (ctx == nullptr) return SS_ERROR_INVALID_PARAMETER;
    int rc = checkNameForChange(name, nameLen);
    if (rc != 0) return rc;

    if ((rc = loadMasterKey(ssCryptoCtx, ctx)) != 0) return rc;
    SSVerifiedHeader hdr;
    if ((rc = verifyInto(ssCryptoCtx, ctx, &hdr)) != 0) return rc;
    bool changed = false;
    return deleteVerified(ssCryptoCtx, ctx, &hdr, name, nameLen, &changed);
}

int ssIsExistProperty(SSCryptoContext* ssCryptoCtx, const unsigned char* name, uint32_t nameLen)
{
    if (name == nullptr || nameLen == 0 || ssCryptoCtx == nullptr) return SS_ERROR_NULL_PARAMETER;
    SSContext* ctx = storageOf(ssCryptoCtx);
    if (ctx == nullptr) return SS_ERROR_INVALID_PARAMETER;
    // ssFindRecord gives null for any failure, so a header that does not verify also reads as
    // SS_ERROR_NOT_EXIST.
    return ssFindRecord(ssCryptoCtx, ctx, name, nameLen) != nullptr ? 0 : SS_ERROR_NOT_EXIST;
}

// ssBufLen receives the bytes used by records, without the header, while maxSize is the limit for
// the whole image, header included. maxSize is filled in before the header check, so it is set
// even when that check fails.
int getSSInfo(SSCryptoContext* ssCryptoCtx, uint32_t* ssBufLen, uint32_t* maxSize,
              uint32_t* propertyCnt)
{
    if (ssCryptoCtx == nullptr || ssBufLen == nullptr || maxSize == nullptr ||
        propertyCnt == nullptr)
        return SS_ERROR_INVALID_PARAMETER;
    *ssBufLen = 0;
    *propertyCnt = 0;
    SSContext* ctx = storageOf(ssCryptoCtx);
    if (ctx == nullptr) return SS_ERROR_INVALID_PARAMETER;
    *maxSize = ctx->maxSize;
    return verifyHeader(ssCryptoCtx, ctx, ssBufLen, propertyCnt);
}

int ssReadPropertyByPos(SSCryptoContext* ssCryptoCtx, uint32_t pos, unsigned char** name,
                        uint32_t* nameLen, unsigned char** value, uint32_t* valueLen)
{
    SSContext* ctx = storageOf(ssCryptoCtx);
    if (ctx == nullptr) return SS_ERROR_INVALID_PARAMETER;
    if (name == nullptr || nameLen == nullptr || value == nullptr || valueLen == nullptr)
        return SS_ERROR_NULL_PARAMETER;
    *name = nullptr;
    *value = nullptr;
    *nameLen = 0;
    *valueLen = 0;

    int rc = loadMasterKey(ssCryptoCtx, ctx);
    if (rc != 0) return rc;
    uint32_t ssBufLen = 0, propertyCnt = 0;
    if (verifyHeader(ssCryptoCtx, ctx, &ssBufLen, &propertyCnt) != 0) return SS_ERROR_NOT_FOUND;
    if (pos > propertyCnt) return SS_ERROR_INVALID_PARAMETER;

    SSRecordCursor cur;
    ssRecordCursorInit(&cur, recordArea(ctx), ssBufLen, propertyCnt);
    SSRecord rec;
    for (uint32_t i = 0;; i++) {
        rc = ssNextRecord(&cur, &rec);
        if (rc != 1) return rc == 0 ? SS_ERROR_NOT_FOUND : rc;
        if (i == pos) break;
    }
    const uint32_t bodyLen = rec.nameLen + rec.dataLen;
    unsigned char* plain = nullptr;
    // A failed decryption reads as "not found", as the walk's other failures
    // do; a failed allocation keeps its own code.
    rc = decryptBodyPrefix(ssCryptoCtx, rec, bodyLen, kByPosDecryptArgs, &plain);
    if (rc != 0) return rc == SS_ERROR_OUT_OF_MEMORY ? rc : SS_ERROR_NOT_FOUND;
    unsigned char* nameCopy = copyOut(plain, rec.nameLen);
    unsigned char* valueCopy = copyOut(plain + rec.nameLen, rec.dataLen);
    QorWipeAndFree(plain, bodyLen);
    if (nameCopy == nullptr || valueCopy == nullptr) {
        free(nameCopy);
        QorWipeAndFree(valueCopy, rec.dataLen);
        return SS_ERROR_OUT_OF_MEMORY;
    }
    *name = nameCopy;
    *nameLen = rec.nameLen;
    *value = valueCopy;
    *valueLen = rec.dataLen;
    return 0;
}

// Copies out the whole image, header and encrypted records, without decrypting anything. dst needs
// room for usedSize bytes, as *len is an output and is not read.
int ssSaveSecureStorage(SSCryptoContext* ssCryptoCtx, unsigned char* dst, uint32_t* len)
{
    SSContext* ctx = ssCryptoCtx != nullptr ? ssCryptoCtx->ssHandle : nullptr;
    if (ctx == nullptr) return SS_ERROR_INVALID_PARAMETER;
    if (dst == nullptr || len == nullptr) return SS_ERROR_NULL_PARAMETER;
    // The counters are not needed, just the verdict. A header that fails leaves dst and *len
    // untouched.
    int rc = verifyHeader(ssCryptoCtx, ctx, nullptr, nullptr);
    if (rc != 0) return rc;
    memcpy(dst, ctx->ssBuf, ctx->usedSize);
    *len = ctx->usedSize;
    return 0;
}

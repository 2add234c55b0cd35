// ssFormat: see ssFormat.h.
#include "ssFormat.h"

#include <stdlib.h>
#include <string.h>

#include "cryptomanagerApi.h"
#include "qor_log.h"
#include "qor_wipe.h"
#include "ssUtilWB.h"
#include "ss_counters.h"

void put_uint32(unsigned char* dst, uint32_t value)
{
    dst[0] = static_cast<unsigned char>(value >> 24);
    dst[1] = static_cast<unsigned char>(value >> 16);
    dst[2] = static_cast<unsigned char>(value >> 8);
    dst[3] = static_cast<unsigned char>(value);
}

uint32_t get_uint32(const unsigned char* src)
{
    return (static_cast<uint32_t>(src[0]) << 24) | (static_cast<uint32_t>(src[1]) << 16) |
           (static_cast<uint32_t>(src[2]) << 8) | static_cast<uint32_t>(src[3]);
}

void ssGetRecordInfo(const unsigned char* record, const unsigned char** name, uint32_t* nameLen,
                     const unsigned char** data, uint32_t* dataLen, unsigned char* iv)
{
    if (record == nullptr) return;
    const uint32_t n = get_uint32(record);
    if (nameLen != nullptr) *nameLen = n;
    if (dataLen != nullptr) *dataLen = get_uint32(record + 4);
    if (name != nullptr) *name = record + SS_RECORD_HEADER_SIZE;
    if (data != nullptr) *data = record + SS_RECORD_HEADER_SIZE + n;
    if (iv != nullptr) memcpy(iv, record + SS_RECORD_IV_OFFSET, SS_RECORD_IV_SIZE);
}

void ssRecordCursorInit(SSRecordCursor* cur, unsigned char* area, uint32_t areaLen, uint32_t count)
{
    cur->area = area;
    cur->areaLen = areaLen;
    cur->offset = 0;
    cur->left = count;
}

int ssNextRecord(SSRecordCursor* cur, SSRecord* rec)
{
    const uint32_t room = cur->areaLen - cur->offset;  // offset never passes areaLen
    if (room == 0) return cur->left == 0 ? 0 : SS_ERROR_INVALID_PARAMETER;
    if (cur->left == 0 || room < SS_RECORD_HEADER_SIZE) return SS_ERROR_INVALID_PARAMETER;

    unsigned char* start = cur->area + cur->offset;
    uint32_t nameLen = 0, dataLen = 0;
    ssGetRecordInfo(start, nullptr, &nameLen, nullptr, &dataLen, nullptr);
    const uint32_t body = room - SS_RECORD_HEADER_SIZE;
    if (nameLen > body || dataLen > body - nameLen) return SS_ERROR_INVALID_PARAMETER;

    rec->start = start;
    rec->offset = cur->offset;
    rec->nameLen = nameLen;
    rec->dataLen = dataLen;
    rec->size = SS_RECORD_HEADER_SIZE + nameLen + dataLen;
    cur->offset += rec->size;
    cur->left--;
    return 1;
}

int ssCheckRecordArea(unsigned char* area, uint32_t areaLen, uint32_t count)
{
    SSRecordCursor cur;
    ssRecordCursorInit(&cur, area, areaLen, count);
    SSRecord rec;
    int rc;
    while ((rc = ssNextRecord(&cur, &rec)) == 1) {
    }
    return rc;
}

namespace {

// AES-CMAC under the CMAC key of the plain counters followed by the record
// area. The image itself is the MAC input: the counters' 8 bytes sit right
// before the record area, so they are put there in the clear for the MAC
// and the bytes that were there are put back, and the record area is never
// copied. calcCmac reports no failure, so a MAC counts only when its length
// came back; otherwise CM_ERROR_FAILED.
int headerMac(SSCryptoContext* ssCryptoCtx, SSContext* ctx,
              const unsigned char counters[SS_HEADER_COUNTERS_SIZE], uint32_t ssBufLen,
              unsigned char mac[HEADER_MAC_SIZE])
{
    unsigned char* macIn = ctx->ssBuf + SS_HEADER_COUNTERS_OFFSET;
    unsigned char stored[SS_HEADER_COUNTERS_SIZE];
    memcpy(stored, macIn, SS_HEADER_COUNTERS_SIZE);
    memcpy(macIn, counters, SS_HEADER_COUNTERS_SIZE);
    uint32_t macLen = 0;
    memset(mac, 0, HEADER_MAC_SIZE);
    calcCmac(ssCryptoCtx, macIn, ssBufLen + SS_HEADER_COUNTERS_SIZE, mac, &macLen);
    memcpy(macIn, stored, SS_HEADER_COUNTERS_SIZE);
    if (macLen != HEADER_MAC_SIZE) {
        QOR_LOGE("The header MAC could not be computed");
        return CM_ERROR_FAILED;
    }
    return 0;
}

bool macEqual(const unsigned char* a, const unsigned char* b)
{
    unsigned char diff = 0;
    for (int i = 0; i < HEADER_MAC_SIZE; i++) diff |= a[i] ^ b[i];
    return diff == 0;
}

// True when a record area of ssBufLen bytes fits behind the header.
bool areaFits(const SSContext* ctx, uint32_t ssBufLen)
{
    return static_cast<uint64_t>(ssBufLen) + HEADER_SIZE <= ctx->maxSize;
}

// The master key handle of the context, derived and loaded on first use and
// kept in the crypto manager's key table from then on: every later header
// check and record operation of the open storage reuses it.
int loadHeaderKey(SSCryptoContext* ssCryptoCtx, SSContext* ctx)
{
    return ssLoadMasterKey(ssCryptoCtx, ctx, "ssCryptoCtx, ctx, ssMasterKey, &ssMasterKeyLen",
                           "ssCryptoCtx->cryptoContext, &(ssCryptoCtx->masterKey), ssMasterKey, "
                           "16");
}

// Decrypts the two counters (counter mode: the same operation as the
// encryption) into hdr under the context's master key handle.
int decryptCounters(SSCryptoContext* ssCryptoCtx, SSContext* ctx,
                    unsigned char hdr[SS_HEADER_COUNTERS_SIZE])
{
    int rc = loadHeaderKey(ssCryptoCtx, ctx);
    if (rc != 0) return rc;
    uint32_t headerSize = 0;
    rc = AesEncrypt(ssCryptoCtx->cryptoContext, ssCryptoCtx->masterKey, CM_CTR, CM_NO_PADDING,
                    ctx->ival, ctx->ssBuf + SS_HEADER_COUNTERS_OFFSET, SS_HEADER_COUNTERS_SIZE, hdr,
                    &headerSize);
    if (rc != 0)
        QOR_LOG_CALL_FAIL("AesEncrypt",
                          "ssCryptoCtx->cryptoContext, ssCryptoCtx->masterKey, CM_CTR, "
                          "CM_NO_PADDING, iv, ctx->ssBuf + SS_IV_SIZE + HEADER_MAC_SIZE, "
                          "HEADER_SIZE - SS_IV_SIZE - HEADER_MAC_SIZE, hdr , &headerSize",
                          rc);
    return rc;
}

}  // namespace

int makeHeader(SSCryptoContext* ssCryptoCtx, SSContext* ctx, uint32_t ssBufLen,
               uint32_t propertyCnt)
{
    if (ssCryptoCtx == nullptr || ctx == nullptr || ctx->ssBuf == nullptr)
        return SS_ERROR_INVALID_PARAMETER;
    if (!areaFits(ctx, ssBufLen)) return SS_ERROR_INVALID_PARAMETER;

    unsigned char counters[SS_HEADER_COUNTERS_SIZE];
    put_uint32(counters, ssBufLen);
    put_uint32(counters + 4, propertyCnt);
    unsigned char mac[HEADER_MAC_SIZE];
    int rc = headerMac(ssCryptoCtx, ctx, counters, ssBufLen, mac);
    if (rc != 0) return rc;

    memcpy(ctx->ssBuf, ctx->ival, SS_IV_SIZE);
    memcpy(ctx->ssBuf + SS_IV_SIZE, mac, HEADER_MAC_SIZE);
    memcpy(ctx->ssBuf + SS_HEADER_COUNTERS_OFFSET, counters, SS_HEADER_COUNTERS_SIZE);

    rc = ssLoadMasterKey(ssCryptoCtx, ctx, "SSCryptoContext, ctx, ssMasterKey, &ssMasterKeyLen",
                         "SSCryptoContext->cryptoContext, &(SSCryptoContext->masterKey), "
                         "ssMasterKey, 16");
    if (rc != 0) return rc;
    ctx->usedSize = ssBufLen + HEADER_SIZE;

    uint32_t size = 0;
    unsigned char* at = ctx->ssBuf + SS_HEADER_COUNTERS_OFFSET;
    rc = AesEncrypt(ssCryptoCtx->cryptoContext, ssCryptoCtx->masterKey, CM_CTR, CM_NO_PADDING,
                    ctx->ival, at, SS_HEADER_COUNTERS_SIZE, at, &size);
    if (rc != 0)
        QOR_LOG_CALL_FAIL("AesEncrypt",
                          "SSCryptoContext->cryptoContext, SSCryptoContext->masterKey, CM_CTR, "
                          "CM_NO_PADDING, iv, ctx->ssBuf + SS_IV_SIZE + HEADER_MAC_SIZE, "
                          "HEADER_SIZE - SS_IV_SIZE - HEADER_MAC_SIZE, ctx->ssBuf + SS_IV_SIZE + "
                          "HEADER_MAC_SIZE, &size",
                          rc);
    return rc;
}

int analysisHeader(SSCryptoContext* ssCryptoCtx, SSContext* ctx, uint32_t* ssBufLen,
                   uint32_t* propertyCnt)
{
    ssCounters.headerChecks++;
    if (ssCryptoCtx == nullptr || ctx == nullptr || ctx->ssBuf == nullptr ||
        ctx->usedSize < HEADER_SIZE) {
        QOR_LOGE("Invalid arguments");
        return SS_ERROR_INVALID_PARAMETER;
    }
    if (memcmp(ctx->ssBuf, ctx->ival, SS_IV_SIZE) != 0) {
        QOR_LOGE("Secure storage was initialized for another dvice");
        return SS_ERROR_OTHER_DEVICE;
    }
    unsigned char hdr[SS_HEADER_COUNTERS_SIZE];
    int rc = decryptCounters(ssCryptoCtx, ctx, hdr);
    if (rc != 0) return rc;

    const uint32_t len = get_uint32(hdr);
    const uint32_t cnt = get_uint32(hdr + 4);
    if (len != ctx->usedSize - HEADER_SIZE) {
        QOR_LOGD("Sizes of buffer and context do not match!. Buffer %d, Context %d",
                 static_cast<int>(len), static_cast<int>(ctx->usedSize - HEADER_SIZE));
        if (areaFits(ctx, len)) ctx->usedSize = len + HEADER_SIZE;
    }
    // In 64 bits: a length near 2^32 must not wrap into a small one.
    if (!areaFits(ctx, len)) {
        QOR_LOGE("SS decrypt with wrong key. Please check WB Table and SS master key.");
        return SS_ERROR_INVALID_PARAMETER;
    }

    unsigned char mac[HEADER_MAC_SIZE];
    rc = headerMac(ssCryptoCtx, ctx, hdr, len, mac);
    if (rc != 0) return rc;
    if (!macEqual(mac, ctx->ssBuf + SS_IV_SIZE)) {
        QOR_LOGE("[ERROR] CMACs do not match");
        return SS_ERROR_MAC_MISMATCH;
    }
    // The MAC only proves who wrote the image; the white-box key is in every
    // copy of the program, so the records are checked against the area too.
    if (ssCheckRecordArea(ctx->ssBuf + HEADER_SIZE, len, cnt) != 0) {
        QOR_LOGE("Record area of %u bytes does not hold %u whole records", len, cnt);
        return SS_ERROR_INVALID_PARAMETER;
    }
    if (ssBufLen != nullptr) *ssBufLen = len;
    if (propertyCnt != nullptr) *propertyCnt = cnt;
    return 0;
}

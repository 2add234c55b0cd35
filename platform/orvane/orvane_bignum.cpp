// orvane_bignum: the layer's big numbers (32-bit words, least significant
// first) and the RSA context block that holds them.
#include <stdlib.h>
#include <string.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "orvane_internal.h"

namespace {

// Moves big numbers between big-endian bytes, OpenSSL BIGNUMs and the word arrays of an RSA
// context. A context is one zeroed block, the struct followed by eight equal digit arrays, so a
// single wipe and free releases it. Bytes enter through orvnBnFromBytes and leave through
// ORVN_I2OSP; both BIGNUM conversions pass through these by way of a temporary buffer that is
// wiped before release.
const int kComponents = 8;

size_t contextBlockSize(uint32_t capacityWords)
{
    return sizeof(ORVN_RSAContext) + (size_t)kComponents * capacityWords * sizeof(uint32_t);
}

// Bytes needed to write bn big-endian without leading zeros.
uint32_t significantBytes(const ORVN_BigNum* bn)
{
    uint32_t words = bn->length;
    while (words > 0 && bn->digits[words - 1] == 0) words--;
    if (words == 0) return 0;
    uint32_t top = bn->digits[words - 1];
    // For 65537 the only word is 0x00010001, above 0xFFFF, so the result is 0 * 4 + 3 = 3 bytes.
    uint32_t topBytes = top > 0xFFFFFF ? 4 : top > 0xFFFF ? 3 : top > 0xFF ? 2 : 1;
    return (words - 1) * 4 + topBytes;
}

}  // namespace

ORVN_RSAContext* ORVN_RSA_InitCrt(uint32_t k)
{
    if (k == 0 || k > ORVN_RSA_MAX_BYTES) return nullptr;
    // Rounds up to whole words: k = 129 gives 33 words, room for 132 bytes.
    uint32_t capacityWords = (k + 3) / 4;
    ORVN_RSAContext* ctx = (ORVN_RSAContext*)calloc(1, contextBlockSize(capacityWords));
    if (ctx == nullptr) return nullptr;
    ctx->k = k;
    ctx->capacityWords = capacityWords;
    uint32_t* words = (uint32_t*)(ctx + 1);
    ORVN_BigNum* parts[kComponents] = {&ctx->n, &ctx->e,    &ctx->d,    &ctx->p,
                                       &ctx->q, &ctx->dmp1, &ctx->dmq1, &ctx->iqmp};
    for (int i = 0; i < kComponents; i++) parts[i]->digits = words + (size_t)i * capacityWords;
    return ctx;
}

void ORVN_RSA_Free(ORVN_RSAContext* ctx)
{
    if (ctx == nullptr) return;
    // The wiped size comes from capacityWords, so that field must keep the value set at creation.
    OPENSSL_cleanse(ctx, contextBlockSize(ctx->capacityWords));
    free(ctx);
}

int ORVN_I2OSP(const ORVN_BigNum* bn, uint32_t len, unsigned char* out)
{
    if (bn == nullptr || (out == nullptr && len > 0)) return ORVN_ERR_PARAM;
    // Checked before any write, so a failure leaves out untouched.
    if (significantBytes(bn) > len) return ORVN_ERR_LENGTH;
    for (uint32_t i = 0; i < len; i++) {
        uint32_t word = i / 4;
        out[len - 1 - i] =
            word < bn->length ? (unsigned char)(bn->digits[word] >> (8 * (i % 4))) : 0;
    }
    return 0;
}

void orvnBnClear(ORVN_BigNum* bn, uint32_t capacityWords)
{
    OPENSSL_cleanse(bn->digits, (size_t)capacityWords * sizeof(uint32_t));
    bn->length = 0;
}

int orvnBnFromBytes(ORVN_BigNum* bn, uint32_t capacityWords, const unsigned char* bytes,
                    uint32_t len)
{
    // Leading zeros don't count against the capacity, so a zero-prefixed number still fits.
    uint32_t lead = 0;
    while (lead < len && bytes[lead] == 0) lead++;
    uint32_t sig = len - lead;
    uint32_t words = sig / 4 + (sig % 4 != 0);
    if (words > capacityWords) return ORVN_ERR_LENGTH;
    // The loop below ORs bytes in, so old digits must be zeroed first. Bytes 01 02 03 04 05 then
    // give digits[0] = 0x02030405 and digits[1] = 0x01.
    orvnBnClear(bn, capacityWords);
    for (uint32_t i = 0; i < sig; i++) {
        bn->digits[i / 4] |= (uint32_t)bytes[len - 1 - i] << (8 * (i % 4));
    }
    bn->length = words;
    return 0;
}

BIGNUM* orvnBnToBignum(const ORVN_BigNum* bn)
{
    // Null stands for an absent number as well as for a failure.
    if (bn->length == 0) return nullptr;
    uint32_t len = bn->length * 4;
    unsigned char* tmp = (unsigned char*)malloc(len);
    if (tmp == nullptr) return nullptr;
    BIGNUM* value = nullptr;
    if (ORVN_I2OSP(bn, len, tmp) == 0) value = BN_bin2bn(tmp, (int)len, nullptr);
    OPENSSL_cleanse(tmp, len);
    free(tmp);
    return value;
}

int orvnBnFromBignum(ORVN_BigNum* bn, uint32_t capacityWords, const BIGNUM* value)
{
    int len = BN_num_bytes(value);
    if (len < 0 || (uint32_t)len > capacityWords * 4) return ORVN_ERR_LENGTH;
    // Zero is stored as length 0, the same as absent.
    if (len == 0) {
        orvnBnClear(bn, capacityWords);
        return 0;
    }
    unsigned char* tmp = (unsigned char*)malloc((size_t)len);
    if (tmp == nullptr) return ORVN_ERR_MEMORY;
    int rc = BN_bn2bin(value, tmp) == len ? orvnBnFromBytes(bn, capacityWords, tmp, (uint32_t)len)
                                          : ORVN_ERR_CRYPTO;
    OPENSSL_cleanse(tmp, (size_t)len);
    free(tmp);
    return rc;
}

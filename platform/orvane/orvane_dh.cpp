// orvane_dh: the DH container: group parameters, key pair and shared secret
// over libcrypto's finite-field DH, on the DH context bound in the slot.
//
// Byte forms: the private value, the public value and the shared secret are
// big-endian integers, each padded with leading zeros to the prime's length
// (its significant bytes).
#include <stdlib.h>
#include <string.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/params.h>

#include "orvane_internal.h"

namespace {

// A DH context may have been overwritten with random bytes: its lengths are
// checked before they are used.
int boundGroup(OrvaneContainer* c, ORVN_DHContext** dh)
{
    if (c == nullptr) return ORVN_ERR_PARAM;
    ORVN_DHContext* ctx = c->dhSlot;
    // Zero lengths mean that no group has been stored, since dhSetParam stores two nonzero
    // lengths. The upper bounds limit how many bytes groupOf reads and how many the key functions
    // read and write through their callers' pointers.
    if (ctx == nullptr || ctx->primeLen == 0 || ctx->primeLen > ORVN_DH_MAX_BYTES ||
        ctx->generatorLen == 0 || ctx->generatorLen > ctx->primeLen) {
        return ORVN_ERR_STATE;
    }
    *dh = ctx;
    return 0;
}

// Owns one number in the machine's byte order. An OSSL_PARAM holds a pointer to buf and no copy,
// so the buffer has to outlive the use of the parameter array.
struct NativeParam {
    unsigned char* buf;
    size_t size;
};

int nativeOf(const BIGNUM* value, NativeParam* out)
{
    // BN_num_bytes gives 0 for the value zero, so the extra byte keeps the buffer from being
    // empty. A 256-byte prime gets 257 bytes, and the padding fills the spare one with zero.
    out->size = (size_t)BN_num_bytes(value) + 1;
    out->buf = (unsigned char*)malloc(out->size);
    if (out->buf == nullptr || BN_bn2nativepad(value, out->buf, (int)out->size) < 0) {
        return ORVN_ERR_MEMORY;
    }
    return 0;
}

// Accepts an entry that was never filled, as free ignores a null pointer. The wipe matters for the
// entry that held the private value.
void releaseNative(NativeParam* p)
{
    if (p->buf != nullptr) OPENSSL_cleanse(p->buf, p->size);
    free(p->buf);
    p->buf = nullptr;
}

// A libcrypto DH key over (p, g) with an optional public and private value.
int buildDhKey(const BIGNUM* p, const BIGNUM* g, const BIGNUM* pub, const BIGNUM* priv,
               EVP_PKEY** out)
{
    const BIGNUM* values[4] = {p, g, pub, priv};
    const char* names[4] = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PUB_KEY,
                            OSSL_PKEY_PARAM_PRIV_KEY};
    // Zero-initialised so that the release loop can run over all four entries, even when a value
    // was absent or a failed conversion ended the loop early.
    NativeParam native[4] = {};
    OSSL_PARAM params[5];
    int count = 0;
    int rc = 0;
    for (int i = 0; i < 4 && rc == 0; i++) {
        if (values[i] == nullptr) continue;
        rc = nativeOf(values[i], &native[i]);
        // count advances for present values alone, so the array has no gaps: p and g by themselves
        // fill entries 0 and 1, and the end marker goes into entry 2.
        if (rc == 0)
            params[count++] = OSSL_PARAM_construct_BN(names[i], native[i].buf, native[i].size);
    }
    params[count] = OSSL_PARAM_construct_end();
    if (rc == 0) {
        int selection = priv != nullptr  ? EVP_PKEY_KEYPAIR
                        : pub != nullptr ? EVP_PKEY_PUBLIC_KEY
                                         : EVP_PKEY_KEY_PARAMETERS;
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
        *out = nullptr;
        if (pctx == nullptr || EVP_PKEY_fromdata_init(pctx) != 1 ||
            EVP_PKEY_fromdata(pctx, out, selection, params) != 1) {
            rc = ORVN_ERR_CRYPTO;
        }
        EVP_PKEY_CTX_free(pctx);
    }
    for (NativeParam& n : native) releaseNative(&n);
    return rc;
}

// 1 < value < p - 1
bool inOpenRange(const BIGNUM* value, const BIGNUM* p)
{
    // With p = 23 the accepted values are 2 to 21; 1 and 22 are left out because their powers take
    // at most two values. A failed allocation counts as out of range.
    BIGNUM* pMinus1 = BN_dup(p);
    bool ok = pMinus1 != nullptr && BN_sub_word(pMinus1, 1) == 1 &&
              BN_cmp(value, BN_value_one()) > 0 && BN_cmp(value, pMinus1) < 0;
    BN_free(pMinus1);
    return ok;
}

int dhSetParam(OrvaneContainer* c, const unsigned char* prime, uint32_t primeLen,
               const unsigned char* generator, uint32_t generatorLen)
{
    if (c == nullptr || prime == nullptr || generator == nullptr) return ORVN_ERR_PARAM;
    ORVN_DHContext* dh = c->dhSlot;
    if (dh == nullptr) return ORVN_ERR_STATE;
    // Leading zeros are dropped first, so primeLen counts significant bytes: a 257-byte field with
    // one zero in front is stored as 256 bytes. The pointers move with the lengths, so the copies
    // below start at the first nonzero byte.
    while (primeLen > 0 && prime[0] == 0) {
        prime++;
        primeLen--;
    }
    while (generatorLen > 0 && generator[0] == 0) {
        generator++;
        generatorLen--;
    }
    // libcrypto's DH needs a prime of at least 512 bits.
    if (primeLen < 64 || primeLen > ORVN_DH_MAX_BYTES || generatorLen == 0 ||
        generatorLen > primeLen || (prime[primeLen - 1] & 1) == 0) {
        return ORVN_ERR_LENGTH;
    }
    BIGNUM* p = BN_bin2bn(prime, (int)primeLen, nullptr);
    BIGNUM* g = BN_bin2bn(generator, (int)generatorLen, nullptr);
    int rc = p == nullptr || g == nullptr ? ORVN_ERR_MEMORY
             : inOpenRange(g, p)          ? 0
                                          : ORVN_ERR_PARAM;
    BN_free(p);
    BN_free(g);
    if (rc != 0) return rc;
    // The context is written after all checks have passed, so a refused group leaves the former
    // one in place. Clearing it first removes the tail of a longer former prime.
    memset(dh, 0, sizeof *dh);
    memcpy(dh->prime, prime, primeLen);
    memcpy(dh->generator, generator, generatorLen);
    dh->primeLen = primeLen;
    dh->generatorLen = generatorLen;
    return 0;
}

// One number may be allocated when the other failed, so callers free both whatever the result.
int groupOf(const ORVN_DHContext* dh, BIGNUM** p, BIGNUM** g)
{
    *p = BN_bin2bn(dh->prime, (int)dh->primeLen, nullptr);
    *g = BN_bin2bn(dh->generator, (int)dh->generatorLen, nullptr);
    return *p != nullptr && *g != nullptr ? 0 : ORVN_ERR_MEMORY;
}

int dhGen1stPhaseKey(OrvaneContainer* c, unsigned char* priv, unsigned char* pub)
{
    ORVN_DHContext* dh = nullptr;
    int rc = boundGroup(c, &dh);
    if (rc != 0) return rc;
    if (priv == nullptr || pub == nullptr) return ORVN_ERR_PARAM;
    BIGNUM* p = nullptr;
    BIGNUM* g = nullptr;
    EVP_PKEY* params = nullptr;
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    BIGNUM* privValue = nullptr;
    BIGNUM* pubValue = nullptr;
    rc = groupOf(dh, &p, &g);
    if (rc == 0) rc = buildDhKey(p, g, nullptr, nullptr, &params);
    if (rc == 0) {
        ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
        // The two get calls allocate the numbers because the pointers are null. Padding moves a
        // short value to the end of its field: 255 significant bytes in a 256-byte field follow
        // one zero.
        if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1 ||
            EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &privValue) != 1 ||
            EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &pubValue) != 1 ||
            BN_bn2binpad(privValue, priv, (int)dh->primeLen) < 0 ||
            BN_bn2binpad(pubValue, pub, (int)dh->primeLen) < 0) {
            rc = ORVN_ERR_CRYPTO;
        }
    }
    BN_clear_free(privValue);
    BN_free(pubValue);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    EVP_PKEY_free(params);
    BN_free(p);
    BN_free(g);
    return rc;
}

// Reads exactly primeLen bytes from priv and from peerPub and writes primeLen bytes to secret, so
// shorter values must come with their leading zeros.
int dhGenAuthKey(OrvaneContainer* c, const unsigned char* priv, const unsigned char* peerPub,
                 unsigned char* secret)
{
    ORVN_DHContext* dh = nullptr;
    int rc = boundGroup(c, &dh);
    if (rc != 0) return rc;
    if (priv == nullptr || peerPub == nullptr || secret == nullptr) return ORVN_ERR_PARAM;
    BIGNUM* p = nullptr;
    BIGNUM* g = nullptr;
    BIGNUM* x = BN_bin2bn(priv, (int)dh->primeLen, nullptr);
    BIGNUM* y = BN_new();
    BIGNUM* peer = BN_bin2bn(peerPub, (int)dh->primeLen, nullptr);
    BN_CTX* bnCtx = BN_CTX_new();
    EVP_PKEY* own = nullptr;
    EVP_PKEY* other = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    rc = groupOf(dh, &p, &g);
    if (rc == 0 && (x == nullptr || y == nullptr || peer == nullptr || bnCtx == nullptr)) {
        rc = ORVN_ERR_MEMORY;
    }
    // The own public value is recomputed from the private one; a peer value
    // outside (1, p - 1) is refused.
    if (rc == 0 && (BN_is_zero(x) || BN_cmp(x, p) >= 0 || !inOpenRange(peer, p))) {
        rc = ORVN_ERR_PARAM;
    }
    // Computes y = g^x mod p in constant time, because x is secret: p = 23, g = 5 and x = 6 give y
    // = 8.
    if (rc == 0 && BN_mod_exp_mont_consttime(y, g, x, p, bnCtx, nullptr) != 1) rc = ORVN_ERR_CRYPTO;
    if (rc == 0) rc = buildDhKey(p, g, y, x, &own);
    if (rc == 0) rc = buildDhKey(p, g, peer, nullptr, &other);
    if (rc == 0) {
        size_t len = dh->primeLen;
        ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
        // Derivation strips leading zeros of the secret unless padding is set; about one secret in
        // 256 would then come out short and fail the length comparison. The final 1 in the peer
        // call asks libcrypto to validate the peer key too.
        if (ctx == nullptr || EVP_PKEY_derive_init(ctx) != 1 ||
            EVP_PKEY_CTX_set_dh_pad(ctx, 1) != 1 ||
            EVP_PKEY_derive_set_peer_ex(ctx, other, 1) != 1 ||
            EVP_PKEY_derive(ctx, secret, &len) != 1 || len != dh->primeLen) {
            rc = ORVN_ERR_CRYPTO;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(own);
    EVP_PKEY_free(other);
    BN_CTX_free(bnCtx);
    BN_clear_free(x);
    BN_clear_free(y);
    BN_free(peer);
    BN_free(p);
    BN_free(g);
    return rc;
}

}  // namespace

int orvnInstallDh(OrvaneContainer* c)
{
    c->DH_SetParam = dhSetParam;
    c->DH_Gen1stPhaseKey = dhGen1stPhaseKey;
    c->DH_GenAuthKey = dhGenAuthKey;
    return 0;
}

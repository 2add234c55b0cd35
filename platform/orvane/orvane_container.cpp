// orvane_container: creating and releasing containers, and the symmetric
// cipher, digest, CMAC and random generator operations over libcrypto.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include "orvane_internal.h"

namespace {

// libcrypto takes int lengths; large buffers go through in slices.
const uint32_t kSlice = 1u << 30;

const int kNoAesRow = -1;

// Row of the per-size tables for an AES key length, kNoAesRow for another
// length.
int aesRow(uint32_t keyLen)
{
    return keyLen == 16 ? 0 : keyLen == 24 ? 1 : keyLen == 32 ? 2 : kNoAesRow;
}

// The container's cipher for a key length and blockMode 1..5 (ECB, CBC,
// CFB-128, OFB, CTR), fetched on first use. Sets *rc to ORVN_ERR_LENGTH for a
// size or mode not offered, ORVN_ERR_CRYPTO when the fetch fails.
const EVP_CIPHER* aesCipher(OrvnState* state, uint32_t keyLen, int blockMode, int* rc)
{
    static const char* const names[3][5] = {
        {"AES-128-ECB", "AES-128-CBC", "AES-128-CFB", "AES-128-OFB", "AES-128-CTR"},
        {"AES-192-ECB", "AES-192-CBC", "AES-192-CFB", "AES-192-OFB", "AES-192-CTR"},
        {"AES-256-ECB", "AES-256-CBC", "AES-256-CFB", "AES-256-OFB", "AES-256-CTR"},
    };
    int row = aesRow(keyLen);
    if (row == kNoAesRow || blockMode < 1 || blockMode > 5) {
        *rc = ORVN_ERR_LENGTH;
        return nullptr;
    }
    EVP_CIPHER** slot = &state->ciphers[row][blockMode - 1];
    if (*slot == nullptr) *slot = EVP_CIPHER_fetch(nullptr, names[row][blockMode - 1], nullptr);
    if (*slot == nullptr) *rc = ORVN_ERR_CRYPTO;
    return *slot;
}

int seInit(OrvaneContainer* c, int32_t mode, int32_t padding, const unsigned char* key,
           uint32_t keyLen, const unsigned char* iv)
{
    if (c == nullptr || c->state == nullptr || key == nullptr) return ORVN_ERR_PARAM;
    int enc;
    if (mode >= ORVN_MODE_ENC_ECB && mode <= ORVN_MODE_ENC_CTR) {
        enc = 1;
    } else if (mode >= ORVN_MODE_DEC_ECB && mode <= ORVN_MODE_DEC_CTR) {
        enc = 0;
    } else {
        return ORVN_ERR_UNSUPPORTED;
    }
    int blockMode = enc ? mode - ORVN_MODE_ENC_ECB + 1 : mode - ORVN_MODE_DEC_ECB + 1;
    if (padding != ORVN_PAD_NONE) return ORVN_ERR_UNSUPPORTED;
    int rc = 0;
    const EVP_CIPHER* cipher = aesCipher(c->state, keyLen, blockMode, &rc);
    if (cipher == nullptr) return rc;
    if (blockMode != 1 && iv == nullptr) return ORVN_ERR_PARAM;

    EVP_CIPHER_CTX* ctx = c->state->cipher;
    EVP_CIPHER_CTX_reset(ctx);
    c->state->cipherReady = 0;
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, blockMode == 1 ? nullptr : iv, enc) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_reset(ctx);
        return ORVN_ERR_CRYPTO;
    }
    c->state->cipherReady = 1;
    return 0;
}

int cipherUpdate(OrvaneContainer* c, const unsigned char* in, uint32_t inLen, unsigned char* out,
                 uint32_t* outLen)
{
    uint32_t done = 0;
    uint32_t written = 0;
    while (done < inLen) {
        uint32_t part = inLen - done < kSlice ? inLen - done : kSlice;
        int got = 0;
        if (EVP_CipherUpdate(c->state->cipher, out + written, &got, in + done, (int)part) != 1) {
            return ORVN_ERR_CRYPTO;
        }
        done += part;
        written += (uint32_t)got;
    }
    *outLen = written;
    return 0;
}

void cipherAbandon(OrvaneContainer* c)
{
    EVP_CIPHER_CTX_reset(c->state->cipher);  // also clears the key schedule
    c->state->cipherReady = 0;
}

int seProcess(OrvaneContainer* c, const unsigned char* in, uint32_t inLen, unsigned char* out,
              uint32_t* outLen)
{
    if (c == nullptr || c->state == nullptr || outLen == nullptr) return ORVN_ERR_PARAM;
    if (!c->state->cipherReady) return ORVN_ERR_STATE;
    if (inLen > 0 && (in == nullptr || out == nullptr)) return ORVN_ERR_PARAM;
    int rc = cipherUpdate(c, in, inLen, out, outLen);
    if (rc != 0) cipherAbandon(c);
    return rc;
}

int seFinal(OrvaneContainer* c, const unsigned char* in, uint32_t inLen, unsigned char* out,
            uint32_t* outLen)
{
    if (c == nullptr || c->state == nullptr || outLen == nullptr || out == nullptr) {
        return ORVN_ERR_PARAM;
    }
    if (!c->state->cipherReady) return ORVN_ERR_STATE;
    uint32_t written = 0;
    if (inLen > 0) {
        int rc = in == nullptr ? ORVN_ERR_PARAM : cipherUpdate(c, in, inLen, out, &written);
        if (rc != 0) {
            cipherAbandon(c);
            return rc;
        }
    }
    int got = 0;
    // Without padding a block mode fails here on a partial last block.
    int ok = EVP_CipherFinal_ex(c->state->cipher, out + written, &got);
    cipherAbandon(c);
    if (ok != 1) return ORVN_ERR_LENGTH;
    *outLen = written + (uint32_t)got;
    return 0;
}

int oneBlock(unsigned char* out, const unsigned char* in, const unsigned char* key, int enc)
{
    if (out == nullptr || in == nullptr || key == nullptr) return ORVN_ERR_PARAM;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return ORVN_ERR_MEMORY;
    unsigned char block[16];
    int got = 0;
    int ok = EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, enc) == 1 &&
             EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
             EVP_CipherUpdate(ctx, block, &got, in, 16) == 1 && got == 16;
    EVP_CIPHER_CTX_free(ctx);
    if (ok) memcpy(out, block, 16);  // in and out may be the same block
    OPENSSL_cleanse(block, sizeof block);
    return ok ? 0 : ORVN_ERR_CRYPTO;
}

int seEncryptOneBlock(unsigned char* out, const unsigned char* in, const unsigned char* key)
{
    return oneBlock(out, in, key, 1);
}

int seDecryptOneBlock(unsigned char* out, const unsigned char* in, const unsigned char* key)
{
    return oneBlock(out, in, key, 0);
}

int mdGetHash(OrvaneContainer* c, const unsigned char* msg, uint32_t len, unsigned char* out)
{
    if (c == nullptr || c->state == nullptr || c->state->md == nullptr || out == nullptr ||
        (msg == nullptr && len > 0)) {
        return ORVN_ERR_PARAM;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return ORVN_ERR_MEMORY;
    int ok = EVP_DigestInit_ex(ctx, c->state->md, nullptr) == 1;
    for (uint32_t done = 0; ok && done < len;) {
        uint32_t part = len - done < kSlice ? len - done : kSlice;
        ok = EVP_DigestUpdate(ctx, msg + done, part) == 1;
        done += part;
    }
    ok = ok && EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? 0 : ORVN_ERR_CRYPTO;
}

// Multiplies a block by x in GF(2^128) (the CMAC subkey step), in constant
// time.
void doubleBlock(unsigned char b[16])
{
    const unsigned char carry = (unsigned char)(b[0] >> 7);
    for (int i = 0; i < 15; i++) b[i] = (unsigned char)((b[i] << 1) | (b[i + 1] >> 7));
    b[15] = (unsigned char)((b[15] << 1) ^ (0x87 & (0 - carry)));
}

// AES-CMAC (RFC 4493, NIST SP 800-38B) on an AES-CBC cipher under a zero IV:
// the chain runs over every block but the last, which is masked with subkey
// K1 when complete, else padded with 0x80 0.. and masked with K2. The MAC is
// the chain's last output. Computed here rather than through libcrypto's MAC
// interface, which fetches its cipher again on every call and adds a method
// table of its own to a short process's start-up.
bool cmacChain(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cbc, const unsigned char* key,
               const unsigned char* msg, uint32_t len, unsigned char* out, unsigned char* sub,
               unsigned char* last, unsigned char* scratch, uint32_t scratchLen)
{
    static const unsigned char zero[16] = {0};
    int got = 0;
    // L = E_K(0^128): one zero block chained from the zero IV.
    if (EVP_EncryptInit_ex(ctx, cbc, nullptr, key, zero) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_EncryptUpdate(ctx, sub, &got, zero, 16) != 1 || got != 16) {
        return false;
    }
    const bool complete = len > 0 && len % 16 == 0;
    doubleBlock(sub);                 // K1
    if (!complete) doubleBlock(sub);  // K2
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, zero) != 1) return false;

    const uint32_t head = len == 0 ? 0 : (len - 1) / 16 * 16;  // bytes before the last block
    for (uint32_t done = 0; done < head;) {
        uint32_t part = head - done < scratchLen ? head - done : scratchLen;
        if (EVP_EncryptUpdate(ctx, scratch, &got, msg + done, (int)part) != 1) return false;
        done += part;
    }
    const uint32_t rest = len - head;  // 1..16, or 0 for the empty message
    memset(last, 0, 16);
    if (rest > 0) memcpy(last, msg + head, rest);
    if (rest < 16) last[rest] = 0x80;
    for (int i = 0; i < 16; i++) last[i] ^= sub[i];
    return EVP_EncryptUpdate(ctx, out, &got, last, 16) == 1 && got == 16;
}

int macGetMac(OrvaneContainer* c, const unsigned char* key, uint32_t keyLen,
              const unsigned char* msg, uint32_t len, unsigned char* out, uint32_t* outLen)
{
    if (c == nullptr || c->state == nullptr || c->state->cipher == nullptr || key == nullptr ||
        out == nullptr || outLen == nullptr || (msg == nullptr && len > 0)) {
        return ORVN_ERR_PARAM;
    }
    int rc = 0;
    const EVP_CIPHER* cbc = aesCipher(c->state, keyLen, 2, &rc);
    if (cbc == nullptr) return rc;
    unsigned char sub[16], last[16], mac[16], scratch[4096];
    bool ok =
        cmacChain(c->state->cipher, cbc, key, msg, len, mac, sub, last, scratch, sizeof scratch);
    EVP_CIPHER_CTX_reset(c->state->cipher);  // also clears the key schedule
    if (ok) memcpy(out, mac, 16);
    OPENSSL_cleanse(sub, sizeof sub);
    OPENSSL_cleanse(last, sizeof last);
    OPENSSL_cleanse(mac, sizeof mac);
    OPENSSL_cleanse(scratch, sizeof scratch);
    if (!ok) return ORVN_ERR_CRYPTO;
    *outLen = 16;
    return 0;
}

int prngGet(OrvaneContainer* c, uint32_t bits, unsigned char* out)
{
    if (c == nullptr || c->state == nullptr || c->state->drbg == nullptr || out == nullptr) {
        return ORVN_ERR_PARAM;
    }
    uint32_t bytes = bits / 8 + (bits % 8 != 0);
    const uint32_t maxRequest = 4096;  // below every DRBG's request limit
    for (uint32_t done = 0; done < bytes;) {
        uint32_t part = bytes - done < maxRequest ? bytes - done : maxRequest;
        if (EVP_RAND_generate(c->state->drbg, out + done, part, 0, 0, nullptr, 0) != 1) {
            return ORVN_ERR_CRYPTO;
        }
        done += part;
    }
    return 0;
}

int prngSeed(OrvaneContainer* c, const unsigned char* seed)
{
    if (c == nullptr || c->state == nullptr || c->state->drbg == nullptr || seed == nullptr) {
        return ORVN_ERR_PARAM;
    }
    // A reseed draws fresh entropy from the operating system and takes the
    // caller's seed only as additional input: the output never becomes a
    // function of the seed alone.
    if (EVP_RAND_reseed(c->state->drbg, 0, nullptr, 0, seed, ORVN_PRNG_SEED_LEN) != 1) {
        return ORVN_ERR_CRYPTO;
    }
    return 0;
}

int installCipher(OrvaneContainer* c)
{
    c->state->cipher = EVP_CIPHER_CTX_new();
    if (c->state->cipher == nullptr) return ORVN_ERR_MEMORY;
    c->SE_init = seInit;
    c->SE_process = seProcess;
    c->SE_final = seFinal;
    c->SE_EncryptOneBlock = seEncryptOneBlock;
    c->SE_DecryptOneBlock = seDecryptOneBlock;
    return 0;
}

int installDigest(OrvaneContainer* c)
{
    c->state->md =
        EVP_MD_fetch(nullptr, c->algorithm == ORVN_ALG_SHA1 ? "SHA1" : "SHA256", nullptr);
    if (c->state->md == nullptr) return ORVN_ERR_CRYPTO;
    c->MD_getHASH = mdGetHash;
    return 0;
}

int installCmac(OrvaneContainer* c)
{
    c->state->cipher = EVP_CIPHER_CTX_new();
    if (c->state->cipher == nullptr) return ORVN_ERR_MEMORY;
    c->MAC_getMAC = macGetMac;
    return 0;
}

int installPrng(OrvaneContainer* c)
{
    EVP_RAND* rand = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
    if (rand == nullptr) return ORVN_ERR_CRYPTO;
    // No parent: the DRBG takes its entropy from the operating system.
    c->state->drbg = EVP_RAND_CTX_new(rand, nullptr);
    EVP_RAND_free(rand);
    if (c->state->drbg == nullptr) return ORVN_ERR_MEMORY;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, const_cast<char*>("AES-256-CTR"),
                                         0),
        OSSL_PARAM_construct_end(),
    };
    static const char personal[] = "orvane prng container";
    if (EVP_RAND_instantiate(c->state->drbg, 256, 0, (const unsigned char*)personal,
                             sizeof personal - 1, params) != 1) {
        return ORVN_ERR_CRYPTO;
    }
    c->PRNG_get = prngGet;
    c->PRNG_seed = prngSeed;
    return 0;
}

int installFamily(OrvaneContainer* c)
{
    switch (c->algorithm) {
        case ORVN_ALG_AES128:
        case ORVN_ALG_AES192:
        case ORVN_ALG_AES256:
            return installCipher(c);
        case ORVN_ALG_SHA1:
        case ORVN_ALG_SHA256:
            return installDigest(c);
        case ORVN_ALG_CMAC:
            return installCmac(c);
        case ORVN_ALG_PRNG:
            return installPrng(c);
        case ORVN_ALG_RSA:
        case ORVN_ALG_RSA512:
        case ORVN_ALG_RSA1024:
        case ORVN_ALG_RSA2048:
        case ORVN_ALG_RSA3072:
            return orvnInstallRsa(c);
        case ORVN_ALG_DH:
            return orvnInstallDh(c);
        default:
            // The further MAC ids have containers but no MAC operation here.
            if (c->algorithm >= ORVN_ALG_MAC_FIRST_OTHER && c->algorithm <= ORVN_ALG_MAC_LAST) {
                return 0;
            }
            return ORVN_ERR_UNSUPPORTED;
    }
}

}  // namespace

int orvane_Start(uint32_t options)
{
    uint64_t opts = 0;
    if (options & ORVN_START_NO_EXIT_CLEANUP) opts |= OPENSSL_INIT_NO_ATEXIT;
    if (options & ORVN_START_CURRENT_NAMES_ONLY)
        opts |= OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS;
    if (options & ORVN_START_NO_ERROR_TEXTS) opts |= OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS;
    return OPENSSL_init_crypto(opts, nullptr) == 1 ? 0 : ORVN_ERR_CRYPTO;
}

OrvaneContainer* create_OrvaneContainer(int32_t algorithm)
{
    OrvaneContainer* c = (OrvaneContainer*)calloc(1, sizeof *c);
    if (c == nullptr) return nullptr;
    c->state = (OrvnState*)calloc(1, sizeof *c->state);
    c->algorithm = algorithm;
    if (c->state == nullptr || installFamily(c) != 0) {
        destroy_OrvaneContainer(c);
        return nullptr;
    }
    return c;
}

void destroy_OrvaneContainer(OrvaneContainer* c)
{
    if (c == nullptr) return;
    if (c->state != nullptr) {
        EVP_CIPHER_CTX_free(c->state->cipher);
        for (auto& row : c->state->ciphers)
            for (EVP_CIPHER* cipher : row) EVP_CIPHER_free(cipher);
        EVP_MD_free(c->state->md);
        EVP_RAND_CTX_free(c->state->drbg);
        free(c->state);
    }
    free(c);
}

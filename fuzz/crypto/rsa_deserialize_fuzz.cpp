// Feeds arbitrary bytes to the RSA code that reads outside data: the
// serialised key reader (a key that is accepted is then used to sign,
// verify and serialise again), signature verification and decryption under
// a fixed RSA-512 key with every padding the wrapper offers. The first byte
// picks the path and the padding; the rest is the input. No input may read
// past its buffer or crash the wrapper or the platform layer.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cryptomanagerApi.h"
#include "wrapperContext.h"

namespace {

// A fixed RSA-512 key (made for this target only, protects nothing).
const char kN[] =
    "e260ceff4262aa8ec250365241ad700949d4676cb368dab1f632eda39fbfc0e736e16af7b29f37dbdd712fb8e362"
    "76342d6dbf569800e35af749badcd96792f5";
const char kD[] =
    "5cbb474fed03b9d62ce6eab99b49cea11f6b30caa85b856a6cedc3c6c903a5a2cbb861999c05e356dcf082c82b25"
    "c2c8bea63228af79409d3f3f386e641df5a9";
const char kP[] = "fc52a55294fa49416710fe0467bbdb9b0e06f011bb1f97210a2c255a9473ff6b";
const char kQ[] = "e5ad5e9e98cb98b75598ef6c9a2f71bddc38d1e95c2f3e3deec053863b252f1f";
const char kDmp1[] = "54941f769f198694b5c7ac5e2da77ae56ebe449aaceed9e9e94f02f669ecb821";
const char kDmq1[] = "02fc620285d1ffc642629e9a36d6ef0f9cd150494c5d80dda540f2d507e7cfd9";
const char kIqmp[] = "ace39625acfa953a5c736634952654ff8704f9385281b8156e1845c76d5e2fb8";
const unsigned char kE[] = {0x01, 0x00, 0x01};

const int32_t kPaddings[] = {CM_RSASSA_PSS_SHA160, CM_RSASSA_PSS_SHA256, CM_RSASSA_PSS,
                             CM_RSAES_OAEP_SHA160, CM_RSAES_OAEP_SHA256, CM_RSAES_OAEP,
                             CM_RSAES_PKCS15,      CM_NO_PADDING};

struct Hex {
    unsigned char bytes[64];
    uint32_t len;
};

Hex fromHex(const char* text)
{
    Hex h = {{0}, static_cast<uint32_t>(strlen(text) / 2)};
    for (uint32_t i = 0; i < h.len; i++) {
        unsigned v = 0;
        for (int k = 0; k < 2; k++) {
            const char c = text[2 * i + k];
            v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        h.bytes[i] = static_cast<unsigned char>(v);
    }
    return h;
}

struct FuzzState {
    CryptoManagerContext* ctx;
    uint32_t crtKey;    // the fixed key with its CRT components
    uint32_t plainKey;  // the same key as n, e, d only
};

FuzzState* fuzzState()
{
    static FuzzState state = {nullptr, 0, 0};
    if (state.ctx != nullptr) return &state;
    // RSA-512 records keep each run short; entry 1 is the deserialised key.
    if (CryptoManagerInit(&state.ctx, CM_AES128, CM_CMAC, CM_SHA256, CM_RNG, CM_RSA512, 0, 0, 3,
                          0) != 0)
        abort();
    const Hex n = fromHex(kN), d = fromHex(kD), p = fromHex(kP), q = fromHex(kQ);
    const Hex dmp1 = fromHex(kDmp1), dmq1 = fromHex(kDmq1), iqmp = fromHex(kIqmp);
    if (RsaSetKey(state.ctx, &state.crtKey, n.bytes, n.len, kE, sizeof kE, d.bytes, d.len, p.bytes,
                  p.len, q.bytes, q.len, dmp1.bytes, dmp1.len, dmq1.bytes, dmq1.len, iqmp.bytes,
                  iqmp.len) != 0 ||
        RsaSetKey(state.ctx, &state.plainKey, n.bytes, n.len, kE, sizeof kE, d.bytes, d.len,
                  nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0) != 0)
        abort();
    return &state;
}

void deserialiseAndUse(CryptoManagerContext* ctx, const unsigned char* buf, uint32_t len)
{
    WrRsaKey* record = ctx->vector[1].value.rsa;
    if (wrRsaDeserialize(&ctx->wrapper, record, buf, len) == 0) {
        const unsigned char digest[20] = {1, 2, 3};
        unsigned char sig[64];
        uint32_t sigLen = 0;
        if (wrRsaSign(&ctx->wrapper, record, CM_RSASSA_PSS_SHA160, digest, 20, sig, &sigLen) == 0)
            (void)wrRsaVerify(&ctx->wrapper, record, CM_RSASSA_PSS_SHA160, digest, 20, sig, sigLen);
        unsigned char* out = nullptr;
        uint32_t outLen = 0;
        if (wrRsaSerialize(&ctx->wrapper, record, &out, &outLen) == 0) free(out);
    }
    wrFillRsaKey(&ctx->wrapper, record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096) return 0;
    FuzzState* s = fuzzState();
    const unsigned selector = data[0];
    const uint32_t len = static_cast<uint32_t>(size - 1);
    // A buffer of exactly the input's size so that overreads show.
    unsigned char* buf = static_cast<unsigned char*>(malloc(len > 0 ? len : 1));
    if (buf == nullptr) return 0;
    if (len > 0) memcpy(buf, data + 1, len);

    const int32_t padding = kPaddings[(selector >> 2) % (sizeof kPaddings / sizeof kPaddings[0])];
    const uint32_t key = (selector & 0x80) != 0 ? s->plainKey : s->crtKey;
    switch (selector & 3) {
        case 0:
            deserialiseAndUse(s->ctx, buf, len);
            break;
        case 1: {
            const unsigned char digest[32] = {9, 8, 7};
            const uint32_t digestLen = (selector & 0x40) != 0 ? 32 : 20;
            (void)RsaVerify(s->ctx, key, padding, digest, digestLen, buf, len);
            break;
        }
        default: {
            unsigned char out[64];
            uint32_t outLen = sizeof out;
            (void)RsaDecrypt(s->ctx, key, padding, buf, len, out, &outLen);
            break;
        }
    }
    free(buf);
    return 0;
}

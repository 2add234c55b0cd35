// Feeds arbitrary bytes to the serialised RSA key reader and, when a key is
// accepted, signs, verifies and serialises it again: no input may read past
// its buffer or crash the platform layer.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cryptomanagerApi.h"
#include "wrapperContext.h"

static CryptoManagerContext* fuzzContext()
{
    static CryptoManagerContext* ctx = nullptr;
    if (ctx == nullptr) {
        // RSA-512 records keep each run short.
        if (CryptoManagerInit(&ctx, CM_AES128, CM_CMAC, CM_SHA256, CM_RNG, CM_RSA512, 0, 0, 1, 0) !=
            0) {
            abort();
        }
    }
    return ctx;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CryptoManagerContext* ctx = fuzzContext();
    WrRsaKey* record = ctx->vector[1].value.rsa;
    if (size > 4096) return 0;
    // Copy into a buffer of exactly the input's size so overreads show.
    unsigned char* buf = (unsigned char*)malloc(size > 0 ? size : 1);
    if (buf == nullptr) return 0;
    if (size > 0) memcpy(buf, data, size);
    if (wrRsaDeserialize(&ctx->wrapper, record, buf, (uint32_t)size) == 0) {
        const unsigned char digest[20] = {1, 2, 3};
        unsigned char sig[64];
        uint32_t sigLen = 0;
        if (wrRsaSign(&ctx->wrapper, record, CM_RSASSA_PSS_SHA160, digest, 20, sig, &sigLen) == 0) {
            (void)wrRsaVerify(&ctx->wrapper, record, CM_RSASSA_PSS_SHA160, digest, 20, sig, sigLen);
        }
        unsigned char* out = nullptr;
        uint32_t outLen = 0;
        if (wrRsaSerialize(&ctx->wrapper, record, &out, &outLen) == 0) free(out);
    }
    wrFillRsaKey(&ctx->wrapper, record);
    free(buf);
    return 0;
}

// Fuzzes the storage record walk: arbitrary bytes become the record area
// behind a header that makeHeader signs over them (so the MAC passes, as it
// does for anyone holding the program), then find, read, read by position,
// delete and write run on the image.
//
// Input: count (4 bytes, big-endian), position (1), name length (1), name,
// then the record area (at most the capacity less the header).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cryptomanagerApi.h"
#include "ssAPI.h"

namespace {

enum { CAPACITY = 4096 };

unsigned char image[CAPACITY];
SSCryptoContext ctx;

bool openOnce()
{
    static bool ready = false;
    if (ready) return true;
    if (CryptoManagerInit(&ctx.cryptoContext, CM_AES128, CM_CMAC, CM_SHA256, CM_RNG, CM_RSA2048, 0,
                          CRYPTO_KEYS_COUNT, CRYPTO_KEYS_COUNT, 0) != 0)
        return false;
    if (ssInitSecureStorage(&ctx, image, 0, CAPACITY) != 0) return false;
    ready = true;
    return true;
}

void freeBoth(unsigned char* a, unsigned char* b)
{
    free(a);
    free(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6 || !openOnce()) return 0;
    const uint32_t count = get_uint32(data);
    const uint32_t pos = data[4];
    const size_t nameLen = data[5];
    if (size - 6 < nameLen) return 0;
    const unsigned char* name = data + 6;
    const unsigned char* area = name + nameLen;
    size_t areaLen = size - 6 - nameLen;
    if (areaLen > CAPACITY - HEADER_SIZE) areaLen = CAPACITY - HEADER_SIZE;

    SSContext* sc = ctx.ssHandle;
    memset(image, 0, sizeof image);
    memcpy(image + HEADER_SIZE, area, areaLen);
    sc->usedSize = CAPACITY;
    if (makeHeader(&ctx, sc, static_cast<uint32_t>(areaLen), count) != 0) return 0;

    const uint32_t n = static_cast<uint32_t>(nameLen);
    (void)ssFindRecord(&ctx, sc, name, n);
    (void)ssIsExistProperty(&ctx, name, n);
    unsigned char *value = nullptr, *recName = nullptr;
    uint32_t valueLen = 0, recNameLen = 0;
    if (ssReadProperty(&ctx, name, n, &value, &valueLen) == 0) free(value);
    value = nullptr;
    if (ssReadPropertyByPos(&ctx, pos, &recName, &recNameLen, &value, &valueLen) == 0)
        freeBoth(recName, value);
    uint32_t len = 0, cap = 0, cnt = 0;
    (void)getSSInfo(&ctx, &len, &cap, &cnt);
    (void)ssDeleteProperty(&ctx, name, n);
    (void)ssWriteProperty(&ctx, name, n, area, static_cast<uint32_t>(areaLen > 64 ? 64 : areaLen));
    return 0;
}

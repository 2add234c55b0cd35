// ss_device_id: see ss_device_id.h.
#include "ss_device_id.h"

#include <stdlib.h>
#include <string.h>

#include "provisioned_set.h"
#include "qor_log.h"
#include "qor_scope.h"

// Supplies the device identifier and its hash, from which the master key is derived. getHASH asks
// the provider it is given for the identifier, hashes it and wipes it; getDeviceId cuts or
// stretches the default identifier to a requested size. The identifiers are handed out as new heap
// copies, which the receiver releases with ByteBufWipe.
static_assert(static_cast<int>(PROVISIONED_DEV_ID_SIZE) == static_cast<int>(DEFAULT_DEV_ID_SIZE),
              "the provisioned identifier has the default identifier's size");

enum { DEVICE_ID_BLOCK = 16 };

// size is ignored and DEFAULT_DEV_ID_SIZE bytes are returned. buf must be initialised, because its
// earlier contents are wiped first.
int getDefaultDeviceId(ByteBuf* buf, uint32_t size)
{
    (void)size;
    if (buf == nullptr) return SS_ERROR_NULL_PARAMETER;
    ByteBufWipe(buf);
    unsigned char* data = static_cast<unsigned char*>(malloc(DEFAULT_DEV_ID_SIZE));
    if (data == nullptr) return SS_ERROR_OUT_OF_MEMORY;
    memcpy(data, defaultDeviceId, DEFAULT_DEV_ID_SIZE);
    buf->data = data;
    buf->sz = DEFAULT_DEV_ID_SIZE;
    return SS_SUCCESS;
}

// size bytes made of whole copies of the identifier's first block and then
// the start of that block.
static void repeatFirstBlock(const unsigned char* id, unsigned char* out, uint32_t size)
{
    uint32_t off = 0;
    // For a size of 40 the loop fills offsets 0 and 16 and the last memcpy adds 8 bytes at 32; for
    // 32 it adds none.
    for (; size - off >= DEVICE_ID_BLOCK; off += DEVICE_ID_BLOCK)
        memcpy(out + off, id, DEVICE_ID_BLOCK);
    memcpy(out + off, id, size - off);
}

int getDeviceId(ByteBuf* buf, uint32_t size)
{
    if (buf == nullptr) return SS_ERROR_NULL_PARAMETER;
    ByteBuf id = {nullptr, 0};
    QorScopeExit wipeId([&] { ByteBufWipe(&id); });
    int rc = getDefaultDeviceId(&id, DEFAULT_DEV_ID_SIZE);
    if (rc != SS_SUCCESS) return rc;
    if (id.sz < DEVICE_ID_BLOCK) return SS_ERROR_SHORT_DEVICE_ID;

    ByteBufWipe(buf);
    if (size > 0) {
        unsigned char* data = static_cast<unsigned char*>(calloc(size, 1));
        if (data == nullptr) {
            rc = SS_ERROR_OUT_OF_MEMORY;
        } else {
            if (size > id.sz)
                repeatFirstBlock(id.data, data, size);
            else
                memcpy(data, id.data, size);
            buf->data = data;
            buf->sz = size;
        }
    }
    return rc;
}

int getHASH(SSCryptoContext* ssCryptoCtx, int hashAlg, unsigned char* outhash,
            DeviceIdProvider devidfn)
{
    if (outhash == nullptr || devidfn == nullptr || ssCryptoCtx == nullptr)
        return SS_ERROR_INVALID_PARAMETER;

    ByteBuf devId = {nullptr, 0};
    QorScopeExit wipeDevId([&] { ByteBufWipe(&devId); });
    int rc = devidfn(&devId, DEFAULT_DEV_ID_SIZE);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("devidfn", "&devId, DEFAULT_DEV_ID_SIZE", rc);
    } else {
        rc = HashWithAlg(ssCryptoCtx->cryptoContext, hashAlg, devId.data, devId.sz, outhash);
        if (rc != 0)
            QOR_LOG_CALL_FAIL("HashWithAlg",
                              "ssCryptoCtx->cryptoContext, hashAlg, devId.data, devId.sz, outhash",
                              rc);
    }
    return rc;
}

// wrapperDH: DH key records and the DH operations of the wrapper, each
// bound to the DH container's key slot for one platform call.
//
// Byte forms (the platform's): the private value, the public value and the
// shared key are big-endian, padded with leading zeros to the prime's length;
// the caller's buffers hold that many bytes each.
#include <stdlib.h>
#include <string.h>

#include "orvane.h"
#include "qor_wipe.h"
#include "wrapperCheck.h"
#include "wrapperContext.h"

// Only memory is reserved here. malloc leaves the record's bytes undefined, so nothing may read
// them until wrFillDhKey or wrDhSetParam has written the record.
WrDhKey* wrAllocateDhKey(void)
{
    WrDhKey* key = (WrDhKey*)malloc(sizeof(WrDhKey));
    if (key == nullptr) {
        QOR_LOGD("[+] %s is NULL", "key");
        return nullptr;
    }
    return key;
}

// Overwrites the whole record with random bytes, which destroys the key it held. Parameters have
// to be set again with wrDhSetParam before the next DH operation.
void wrFillDhKey(WrapperContext* wrapper, WrDhKey* vectorKey)
{
    CM_CHECK_NULL_VOID(wrapper, "wrapper");
    CM_CHECK_NULL_VOID(vectorKey, "vectorKey");
    // wrPrng counts in bits, hence the factor 8 on the byte size.
    int rc = wrPrng(wrapper, (uint32_t)sizeof(WrDhKey) * 8, (unsigned char*)vectorKey);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrPrng", "wrapper, sizeof(*vectorKey) * 8, vectorKey", rc);
        // Without random bytes the old key would survive, so the record is zeroed instead.
        QorWipe(vectorKey, sizeof(WrDhKey));
    }
}

void wrDhKeyFree(WrDhKey* dh) { QorWipeAndFree(dh, sizeof(WrDhKey)); }

// The wrapper is tested before its DhContainer is read. In a context set up without DH that
// pointer is null, so every DH operation ends here with -3.
static int checkDhArgs(WrapperContext* wrapper, WrDhKey* vectorKey)
{
    CM_CHECK_NULL(wrapper, "wrapper");
    CM_CHECK_NULL(vectorKey, "vectorKey");
    CM_CHECK_NULL(wrapper->DhContainer, "wrapper->DhContainer");
    return 0;
}

int wrDhSetParam(WrapperContext* wrapper, WrDhKey* vectorKey, const unsigned char* pPrime,
                 uint32_t nPrimeLen, const unsigned char* pGenerator, uint32_t nGeneratorLen)
{
    int rc = checkDhArgs(wrapper, vectorKey);
    if (rc != 0) return rc;
    CM_CHECK_NULL(pPrime, "pPrime");
    CM_CHECK_NULL(pGenerator, "pGenerator");
    OrvaneContainer* c = wrapper->DhContainer;
    // The platform call finds its key through dhSlot, not through an argument. The slot is shared
    // by all DH calls on this context, so two of them must not overlap.
    c->dhSlot = vectorKey;
    rc = c->DH_SetParam(c, pPrime, nPrimeLen, pGenerator, nGeneratorLen);
    // Cleared before rc is examined, so success and failure both leave no pointer to a record the
    // caller may free.
    c->dhSlot = nullptr;
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrapper->DhContainer->DH_SetParam",
                          "container, pPrime, nPrimeLen, pGenerator, nGeneratorLen", rc);
    }
    return rc;
}

// Works on the parameters set earlier with wrDhSetParam. The caller receives the private value and
// hands it back to wrDhGenerateAuthKey later.
int wrDhGeneratePrivate(WrapperContext* wrapper, WrDhKey* vectorKey, unsigned char* pPublic,
                        unsigned char* pPrivate)
{
    int rc = checkDhArgs(wrapper, vectorKey);
    if (rc != 0) return rc;
    CM_CHECK_NULL(pPublic, "pPublic");
    CM_CHECK_NULL(pPrivate, "pPrivate");
    OrvaneContainer* c = wrapper->DhContainer;
    c->dhSlot = vectorKey;
    // The platform takes the private buffer first, the reverse of this method's own parameter
    // order.
    rc = c->DH_Gen1stPhaseKey(c, pPrivate, pPublic);
    c->dhSlot = nullptr;
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrapper->DhContainer->DH_Gen1stPhaseKey", "container, pPrivate, pPublic",
                          rc);
    }
    return rc;
}

// Combines the other side's public value with the caller's own private value, under the same
// parameters that wrDhGeneratePrivate used.
int wrDhGenerateAuthKey(WrapperContext* wrapper, WrDhKey* vectorKey, const unsigned char* pPublic,
                        const unsigned char* pPrivate, unsigned char* pAuthKey)
{
    int rc = checkDhArgs(wrapper, vectorKey);
    if (rc != 0) return rc;
    CM_CHECK_NULL(pPublic, "pPublic");
    CM_CHECK_NULL(pPrivate, "pPrivate");
    CM_CHECK_NULL(pAuthKey, "pAuthKey");
    OrvaneContainer* c = wrapper->DhContainer;
    c->dhSlot = vectorKey;
    rc = c->DH_GenAuthKey(c, pPrivate, pPublic, pAuthKey);
    c->dhSlot = nullptr;
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrapper->DhContainer->DH_GenAuthKey",
                          "container, pPrivate, pPublic, pAuthKey", rc);
    }
    return rc;
}

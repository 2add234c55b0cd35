// wrapperPrng: the context's random generator.
#include "orvane.h"
#include "wrapperCheck.h"
#include "wrapperContext.h"

int wrPrngSeed(WrapperContext* wrapper, const unsigned char* seed)
{
    CM_CHECK_NULL(wrapper, "wrapper");
    CM_CHECK_NULL(seed, "seed");
    OrvaneContainer* c = wrapper->PrngContainer;
    // Seeding only adds input to a generator that is seeded already, so its
    // result is not examined.
    if (c != nullptr && c->PRNG_seed != nullptr) (void)c->PRNG_seed(c, seed);
    return 0;
}

int wrPrng(WrapperContext* wrapper, uint32_t bitLength, unsigned char* data)
{
    CM_CHECK_NULL(wrapper, "wrapper");
    CM_CHECK_NULL(data, "data");
    OrvaneContainer* c = wrapper->PrngContainer;
    CM_CHECK_NULL(c, "wrapper->PrngContainer");
    int rc = c->PRNG_get(c, bitLength, data);
    if (rc != 0)
        QOR_LOG_CALL_FAIL("wrapper->PrngContainer->PRNG_get", "container, bitLength, data", rc);
    return rc;
}

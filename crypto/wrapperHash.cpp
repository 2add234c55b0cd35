// wrapperHash: digests with the configured hash or a chosen one.
#include "orvane.h"
#include "wrapperCheck.h"
#include "wrapperContext.h"

// Shared last step of both hash methods. callText serves only the log line, so that it names the
// container really used. No output size is passed: the caller's buffer must fit the algorithm, 20
// bytes for SHA-1 or 32 for SHA-256.
static int digestOn(OrvaneContainer* c, const char* callText, const unsigned char* msg,
                    uint32_t msgLength, unsigned char* output)
{
    // A container may lack a digest entry, so the pointer is tested before the call.
    if (c->MD_getHASH == nullptr) return CM_ERROR_NOT_SUPPORTED;
    int rc = c->MD_getHASH(c, msg, msgLength, output);
    if (rc != 0) QOR_LOG_CALL_FAIL(callText, "container, msg, msgLength, output", rc);
    return rc;
}

// A null msg is refused even when msgLength is 0.
int wrHash(WrapperContext* wrapper, const unsigned char* msg, uint32_t msgLength,
           unsigned char* output)
{
    CM_CHECK_NULL(wrapper, "wrapper");
    CM_CHECK_NULL(msg, "msg");
    CM_CHECK_NULL(output, "output");
    CM_CHECK_NULL(wrapper->HashContainer, "wrapper->HashContainer");
    return digestOn(wrapper->HashContainer, "wrapper->HashContainer->MD_getHASH", msg, msgLength,
                    output);
}

int wrHashWithAlg(WrapperContext* wrapper, int32_t hashAlgId, const unsigned char* msg,
                  uint32_t msgLength, unsigned char* output)
{
    CM_CHECK_NULL(wrapper, "wrapper");
    CM_CHECK_NULL(msg, "msg");
    CM_CHECK_NULL(output, "output");
    // Converted first because containers record the platform's identifier, not the CM_* one, and
    // the comparisons below need like with like.
    int32_t libAlg = ConvertAlgId(hashAlgId);
    OrvaneContainer* sha160 = wrapper->Sha160Container;
    OrvaneContainer* hash = wrapper->HashContainer;
    if (sha160 != nullptr && libAlg == sha160->algorithm) {
        return digestOn(sha160, "wrapper->Sha160Container->MD_getHASH", msg, msgLength, output);
    }
    if (hash != nullptr && libAlg == hash->algorithm) {
        return digestOn(hash, "wrapper->HashContainer->MD_getHASH", msg, msgLength, output);
    }
    // Neither standing container has this algorithm, so one is created for this single digest.
    OrvaneContainer* crt = create_OrvaneContainer(libAlg);
    if (crt == nullptr) {
        QOR_LOGE("Orvane init fail (Hash Alg)");
        return CM_ERROR_CONTAINER;
    }
    int rc = digestOn(crt, "crt->MD_getHASH", msg, msgLength, output);
    // The result is kept in rc, so the temporary container is destroyed after a failed digest too.
    destroy_OrvaneContainer(crt);
    return rc;
}
